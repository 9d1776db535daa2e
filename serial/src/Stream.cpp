// The memory and file streams.
#include "tervane/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Sys.h"

namespace tervane {
namespace {

// Builds the exception from errno as the failed call left it, so each caller throws straight after
// that call, before anything else can change errno; the message is the action followed by the
// path.
[[noreturn]] void ThrowSystemError(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace

// Copies at most what lies between the position and the end; a position at or past the end, or a
// count of zero or less, reads nothing. With 10 bytes, position 8 and count 5, two bytes are
// copied and the position becomes 10.
int32_t TMemoryStream::Read(void* buffer, int32_t count) {
    const int64_t available = Size() - position_;
    if (count <= 0 || available <= 0) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, available));
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

// Overwrites from the position and grows the buffer when the write runs past its end; a position
// beyond the end leaves the gap as resize fills it. A positive count is taken whole.
int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    const auto end = static_cast<size_t>(position_) + static_cast<size_t>(count);
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
}

void TMemoryStream::SetPosition(int64_t position) {
    if (position < 0) throw std::out_of_range("negative stream position");
    position_ = position;
}

// Read opens for reading only; any other mode opens read-write, creating the file or emptying an
// existing one. O_CLOEXEC keeps the descriptor out of programs started by exec, and the umask
// narrows 0666.
TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
    const int flags = mode == TFileMode::Read ? O_RDONLY : O_RDWR | O_CREAT | O_TRUNC;
    fd_ = sys::calls().open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd_ == -1) ThrowSystemError("cannot open", path);
}

TFileStream::~TFileStream() {
    // Never retry close on EINTR: the descriptor is gone either way.
    sys::calls().close(fd_);
}

int64_t TFileStream::Size() const {
    struct stat status {};
    if (sys::calls().fstat(fd_, &status) == -1) ThrowSystemError("cannot get the size of", path_);
    return status.st_size;
}

int64_t TFileStream::Position() const {
    const int64_t position = sys::calls().seek(fd_, 0, SEEK_CUR);
    if (position == -1) ThrowSystemError("cannot get the position in", path_);
    return position;
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
    if (count <= 0) return 0;
    const ssize_t n = sys::RetryOnSignal([&] { return sys::calls().read(fd_, buffer, static_cast<size_t>(count)); });
    if (n == -1) ThrowSystemError("cannot read", path_);
    return static_cast<int32_t>(n);
}

// Repeats until the whole count is written, continuing a short write from where it stopped; a
// count of zero or less writes nothing and returns 0.
int32_t TFileStream::Write(const void* buffer, int32_t count) {
    const auto* bytes = static_cast<const char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = sys::RetryOnSignal(
            [&] { return sys::calls().write(fd_, bytes + done, static_cast<size_t>(count - done)); });
        if (n == -1) ThrowSystemError("cannot write", path_);
        done += static_cast<int32_t>(n);
    }
    return done;
}

void TFileStream::SetPosition(int64_t position) {
    if (sys::calls().seek(fd_, position, SEEK_SET) == -1) ThrowSystemError("cannot set the position in", path_);
}

}  // namespace tervane
