// The store behind TBlockSerial::LineBuffer: received bytes not yet handed out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervane {

// A byte string read from the front and filled at the back. Taking bytes off
// the front only moves an offset, so handing out one line of a large burst
// costs in proportion to that line, not to everything behind it.
class TByteQueue {
public:
    bool empty() const { return start_ == data_.size(); }
    size_t size() const { return data_.size() - start_; }
    std::string_view view() const { return std::string_view(data_).substr(start_); }
    std::string str() const { return std::string(view()); }

    void assign(std::string value) {
        data_ = std::move(value);
        start_ = 0;
    }
    void clear() { assign(std::string()); }
    void append(std::string_view bytes) {
        compact();
        data_.append(bytes);
    }
    // Drops the first n bytes (n <= size()).
    void consume(size_t n) {
        start_ += n;
        if (empty()) clear();
    }
    // Hands out everything stored and leaves the queue empty.
    std::string take() {
        std::string out = start_ == 0 ? std::move(data_) : str();
        clear();
        return out;
    }

private:
    // Reclaims the consumed front once it outweighs the live bytes, so the
    // store never grows much beyond what it holds.
    void compact() {
        if (start_ > 0 && start_ >= data_.size() - start_) {
            data_.erase(0, start_);
            start_ = 0;
        }
    }

    std::string data_;
    size_t start_ = 0;
};

}  // namespace tervane
