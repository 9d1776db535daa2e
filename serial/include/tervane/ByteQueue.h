// The store behind TBlockSerial::LineBuffer: received bytes not yet handed out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervane {

// A byte string read from the front and filled at the back. Taking bytes off
// the front only moves an offset, and appending compacts only once the
// consumed front outweighs the live bytes, so handing out one line of a large
// burst costs in proportion to that line and appending a chunk in proportion
// to that chunk, never to everything stored.
class TByteQueue {
public:
    // True when no byte is stored.
    bool empty() const { return start_ == data_.size(); }
    // The number of bytes stored.
    size_t size() const { return data_.size() - start_; }
    // The stored bytes, oldest first; valid until the next change.
    std::string_view view() const { return std::string_view(data_).substr(start_); }
    // A copy of the stored bytes.
    std::string str() const { return std::string(view()); }
    // Counts the changes to bytes already stored (replacing them, taking from
    // the front); adding at the back does not count. A reader that looked at
    // the bytes before can tell whether what it saw is still there.
    size_t changes() const { return changes_; }

    // Replaces everything stored with value.
    void assign(std::string value) {
        data_ = std::move(value);
        start_ = 0;
        ++changes_;
    }
    // Stores nothing and gives the memory back.
    void clear() { assign(std::string()); }
    // Adds bytes at the back.
    void append(std::string_view bytes) {
        compact();
        data_.append(bytes);
    }
    // Drops the first n bytes (n <= size()).
    void consume(size_t n) {
        start_ += n;
        ++changes_;
        if (empty()) reset();
    }
    // Room for n more bytes at the back, for a read to fill in place; valid
    // until the next change. Each reserve is followed by one commit.
    char* reserve(size_t n) {
        compact();
        size_t at = data_.size();
        data_.resize(at + n);
        return data_.data() + at;
    }
    // Keeps the first used of the n bytes reserve gave room for.
    void commit(size_t n, size_t used) { data_.resize(data_.size() - n + used); }
    // Hands out everything stored and leaves the queue empty.
    std::string take() {
        std::string out = start_ == 0 ? std::move(data_) : str();
        clear();
        return out;
    }

private:
    // Up to this much memory stays with an emptied queue, so that a stream of
    // bursts does not allocate once per burst; more is given back, so that a
    // long line does not keep its size once it has been handed out.
    static constexpr size_t KeptCapacity = 64 * 1024;

    // Empties the queue once its last byte is taken.
    void reset() {
        if (data_.capacity() > KeptCapacity) {
            clear();
            return;
        }
        data_.clear();
        start_ = 0;
    }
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
    size_t changes_ = 0;
};

}  // namespace tervane
