// A byte stream: the source and sink of the stream transfers of TBlockSerial.
// Streams know nothing of a port's LastError: they report failures by throwing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tervane/Api.h"

namespace tervane {

class TERVANE_API TStream {
public:
    virtual ~TStream() = default;

    // The length in bytes.
    virtual int64_t Size() const = 0;
    // Where the next read or write starts, in bytes from the beginning.
    virtual int64_t Position() const = 0;
    // Reads up to count bytes at the position and advances it; returns the count read.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    // Writes count bytes at the position and advances it; returns the count written.
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
};

// A stream held in memory. Writing past the end extends it, filling any gap
// left by SetPosition with zero bytes.
class TERVANE_API TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    // Starts with data, positioned at its first byte.
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}

    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    int64_t Position() const override { return position_; }
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;

    // Moves to position, also past the end. Throws std::out_of_range for a negative position.
    void SetPosition(int64_t position);
    // Every byte held.
    const std::string& Data() const { return data_; }

private:
    std::string data_;
    int64_t position_ = 0;
};

enum class TFileMode {
    Read,    // an existing file, read only
    Create,  // created, or emptied when it exists; read and write
};

// A stream over a file. Failures of the system calls are thrown as
// std::system_error carrying the error number.
class TERVANE_API TFileStream : public TStream {
public:
    // Opens path as mode says, positioned at the start.
    TFileStream(const std::string& path, TFileMode mode);
    // Closes the file.
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Size() const override;
    int64_t Position() const override;
    int32_t Read(void* buffer, int32_t count) override;
    // Writes all count bytes, or throws.
    int32_t Write(const void* buffer, int32_t count) override;

    // Moves to position; a write past the end leaves a gap of zero bytes.
    void SetPosition(int64_t position);

private:
    int fd_;
    std::string path_;
};

}  // namespace tervane
