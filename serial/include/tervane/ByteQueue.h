// The store behind TBlockSerial::LineBuffer: received bytes not yet handed out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tervane {

// A byte string read from the front and filled at the back. Taking bytes off
// the front only moves an offset, and appending compacts only once the
// consumed front outweighs the live bytes, so handing out one line of a large
// burst costs in proportion to that line and appending a chunk in proportion
// to that chunk, never to everything stored. Its spare room is left
// uninitialised: a read fills it in place, so no byte is written twice.
class TByteQueue {
public:
    // True when no byte is stored.
    bool empty() const { return start_ == end_; }
    // The number of bytes stored.
    size_t size() const { return end_ - start_; }
    // The stored bytes, oldest first; valid until the next change.
    std::string_view view() const { return std::string_view(data_.get() + start_, size()); }
    // A copy of the stored bytes.
    std::string str() const { return std::string(view()); }
    // Counts the changes to bytes already stored (replacing them, taking from
    // the front); adding at the back does not count. A reader that looked at
    // the bytes before can tell whether what it saw is still there.
    size_t changes() const { return changes_; }

    // Replaces everything stored with value.
    void assign(std::string_view value) {
        consume(size());
        append(value);
    }
    // Stores nothing and gives the memory back.
    void clear() {
        data_.reset();
        capacity_ = start_ = end_ = 0;
        ++changes_;
    }
    // Adds bytes at the back.
    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
        end_ += bytes.size();
    }
    // Drops the first n bytes (n <= size()).
    void consume(size_t n) {
        start_ += n;
        ++changes_;
        if (empty()) reset();
    }
    // Room for n more bytes at the back, uninitialised, for a read to fill in
    // place; valid until the next change. Each reserve is followed by one
    // commit.
    char* reserve(size_t n) {
        compact();
        if (capacity_ - end_ < n) grow(end_ + n);
        return data_.get() + end_;
    }
    // Keeps the first used of the bytes the last reserve gave room for; the
    // rest of that room stays spare.
    void commit([[maybe_unused]] size_t reserved, size_t used) { end_ += used; }
    // Hands out everything stored and leaves the queue empty.
    std::string take() {
        std::string out = str();
        consume(size());
        return out;
    }

private:
    // Up to this much memory stays with an emptied queue, so that a stream of
    // bursts does not allocate once per burst; more is given back, so that a
    // long line does not keep its size once it has been handed out.
    static constexpr size_t KeptCapacity = 64 * 1024;

    // Empties the queue once its last byte is taken.
    void reset() {
        if (capacity_ > KeptCapacity) {
            clear();
            return;
        }
        start_ = end_ = 0;
    }
    // Reclaims the consumed front once it outweighs the live bytes, so the
    // store never grows much beyond what it holds.
    void compact() {
        if (start_ > 0 && start_ >= end_ - start_) {
            std::copy(data_.get() + start_, data_.get() + end_, data_.get());
            end_ -= start_;
            start_ = 0;
        }
    }
    // Moves the live bytes to a store of at least needed bytes, doubling so
    // that a long line gathered chunk by chunk is copied a bounded number of
    // times per byte.
    void grow(size_t needed) {
        size_t capacity = std::max(needed, 2 * capacity_);
        std::unique_ptr<char[]> data(new char[capacity]);
        std::copy(data_.get() + start_, data_.get() + end_, data.get());
        end_ -= start_;
        start_ = 0;
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
    size_t changes_ = 0;
};

}  // namespace tervane
