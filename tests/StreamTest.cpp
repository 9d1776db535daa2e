// The memory and file streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "PtyPort.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/Stream.h"

namespace tervane {
namespace {

// Sizes the string to count, then shrinks it to the number Read reports. A read that meets the end
// therefore gives a shorter string: with 2 bytes left and count 10, the result is "ef".
std::string ReadUpTo(TStream& stream, int32_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    bytes.resize(static_cast<size_t>(stream.Read(bytes.data(), count)));
    return bytes;
}

// The position advances with each read. The second read asks for 10 but gets only the 2 remaining
// bytes; the third gets nothing and leaves the position at the end, 6.
TEST(MemoryStream, ReadsAndWritesAtItsPosition) {
    TMemoryStream stream("abcdef");
    EXPECT_EQ(ReadUpTo(stream, 4), "abcd");
    EXPECT_EQ(ReadUpTo(stream, 10), "ef");
    EXPECT_EQ(ReadUpTo(stream, 10), "");
    EXPECT_EQ(stream.Position(), 6);

    stream.SetPosition(2);
    // Writing at position 2 overwrites "cdef" in place rather than inserting, so the size stays 6
    // and the position moves to 6.
    EXPECT_EQ(stream.Write("XYZW", 4), 4);
    EXPECT_EQ(stream.Data(), "abXYZW");
    EXPECT_EQ(stream.Position(), 6);

    // Writing past the end fills the gap with zero bytes.
    stream.SetPosition(8);
    // A read at 8, beyond the size of 6, returns nothing. The write then lands at 8, so bytes 6
    // and 7 become zero and the size becomes 9.
    EXPECT_EQ(ReadUpTo(stream, 1), "");
    stream.Write("!", 1);
    EXPECT_EQ(stream.Data(), std::string("abXYZW\0\0!", 9));
    EXPECT_EQ(stream.Size(), 9);

    // Only negative positions are refused; a position past the end, such as 8 above, is accepted.
    EXPECT_THROW(stream.SetPosition(-1), std::out_of_range);
}

TEST(FileStream, WritesAndReadsBack) {
    test::TempDir dir;
    const std::string path = dir / "data";
    // The i % 253 pattern gives neighbouring offsets different bytes, so a read from the wrong
    // place shows as a mismatch.
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    {
        TFileStream file(path, TFileMode::Create);
        EXPECT_EQ(file.Write(data.data(), static_cast<int32_t>(data.size())), 20000);
        EXPECT_EQ(file.Size(), 20000);
        EXPECT_EQ(file.Position(), 20000);
        file.SetPosition(19998);
        // The same handle that wrote the file reads it back. From 19998 it gets only the last 2
        // bytes of the 10 asked.
        EXPECT_EQ(ReadUpTo(file, 10), data.substr(19998));
    }
    // The writing stream is destroyed at the end of its scope before the file is opened again for
    // reading.
    TFileStream file(path, TFileMode::Read);
    EXPECT_EQ(file.Size(), 20000);
    EXPECT_EQ(ReadUpTo(file, 20000), data);
    EXPECT_EQ(file.Position(), 20000);
}

TEST(FileStream, ReportsFailuresAsSystemErrors) {
    test::TempDir dir;
    // Returns the error value of a thrown std::system_error, or 0 when the action throws nothing.
    // Any other exception passes through.
    auto errorOf = [](auto&& action) {
        try {
            action();
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        return 0;
    };
    // Opening a missing file for reading throws during construction.
    EXPECT_EQ(errorOf([&] { TFileStream(dir / "missing", TFileMode::Read); }), ENOENT);
    { TFileStream(dir / "existing", TFileMode::Create).Write("abc", 3); }
    TFileStream readOnly(dir / "existing", TFileMode::Read);
    EXPECT_EQ(errorOf([&] { readOnly.Write("x", 1); }), EBADF);
    // Creating over an existing file empties it.
    EXPECT_EQ(TFileStream(dir / "existing", TFileMode::Create).Size(), 0);
}

// A file on a busy machine: signals interrupt reads and writes, and writes
// take a few bytes at a time. Nothing is lost or doubled.
TEST(FileStream, CarriesOnThroughSignalsAndShortWrites) {
    test::TempDir dir;
    sys::ScopedCalls guard;
    const sys::Calls real = sys::calls();
    int calls = 0;
    size_t pieces = 0;
    // The counter is shared by both hooks, so every odd-numbered call of either fails with EINTR.
    // Each successful write takes at most 3 bytes.
    sys::calls().write = [&](int fd, const void* buffer, size_t count) -> ssize_t {
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        ++pieces;
        return real.write(fd, buffer, std::min<size_t>(count, 3));
    };
    sys::calls().read = [&](int fd, void* buffer, size_t count) -> ssize_t {
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return real.read(fd, buffer, count);
    };
    const std::string data = "every byte arrives once";
    TFileStream file(dir / "data", TFileMode::Create);
    EXPECT_EQ(file.Write(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
    // The 23 bytes go out in pieces of at most 3, so (23 + 2) / 3 = 8 writes succeed, the last
    // carrying 2 bytes.
    EXPECT_EQ(pieces, (data.size() + 2) / 3);
    file.SetPosition(0);
    EXPECT_EQ(ReadUpTo(file, 100), data);
}

// Files of 2 GiB and more: on 32-bit targets only a 64-bit off_t reaches them.
// The file is sparse, so it takes a few kilobytes of disk.
class LargeFile : public test::PtyPort {};

TEST_F(LargeFile, SendsTheEndOfAFileOf3GiB) {
    // 3 << 30 bytes is 3 GiB, beyond what a signed 32-bit offset holds.
    constexpr int64_t size = int64_t{3} << 30;
    test::TempDir dir;
    const std::string path = dir / "large";
    {
        TFileStream file(path, TFileMode::Create);
        file.SetPosition(size - 10);
        file.Write("0123456789", 10);
    }
    TFileStream file(path, TFileMode::Read);
    ASSERT_EQ(file.Size(), size);
    file.SetPosition(size - 10);
    EXPECT_EQ(file.Position(), size - 10);

    // WriteStream sends from the current position to the end of the file. It sends a four-byte
    // length, 10 least significant byte first, then the ten bytes, and leaves the position at the
    // size.
    port.WriteStream(file);
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    EXPECT_EQ(pty.receive(14), std::string("\x0A\0\0\0", 4) + "0123456789");
    EXPECT_EQ(file.Position(), size);
}

}  // namespace
}  // namespace tervane
