// The device side of every benchmark: works on the pty master whose
// descriptor number it is given, starts when a line arrives on its standard input, and prints
// "ok" or "fail WHY" when done.
//   send-bulk     writes DATAFILE in 64 KiB writes
//   send-lines    writes DATAFILE as fast as the pty takes it
//   send-lines-paced  writes DATAFILE a line (up to LF) per write, 0.5 ms apart
//   send-long     writes DATAFILE in 64-byte writes, then CR LF
//   receive       reads as many bytes as DATAFILE holds, checks them, answers "K"
//   echo          writes back every byte it reads until DATAFILE's length went by
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include "SubjectMain.h"

namespace {

int Master = -1;

void WriteAll(const char* from, size_t n, size_t piece) {
    for (size_t done = 0; done < n;) {
        ssize_t k = write(Master, from + done, std::min(piece, n - done));
        if (k == -1 && errno == EINTR) continue;
        if (k <= 0) throw std::system_error(errno, std::generic_category(), "write to the master");
        done += static_cast<size_t>(k);
    }
}

size_t ReadSome(char* to, size_t n) {
    ssize_t k;
    while ((k = read(Master, to, n)) == -1 && errno == EINTR) {
    }
    if (k <= 0) throw std::system_error(errno, std::generic_category(), "read from the master");
    return static_cast<size_t>(k);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODE DATAFILE MASTER_FD\n", argv[0]);
        return 2;
    }
    try {
        Master = std::stoi(argv[3]);
        const std::string mode = argv[1];
        const std::string data = tervane::bench::ReadWholeFile(argv[2]);
        std::string go;
        std::getline(std::cin, go);
        if (mode == "send-bulk") {
            WriteAll(data.data(), data.size(), tervane::bench::Block);
        } else if (mode == "send-lines") {
            WriteAll(data.data(), data.size(), data.size());
        } else if (mode == "send-lines-paced") {
            // Slower than any reader: the reader waits for every line, as one
            // that keeps up with a real serial line does.
            const timespec pause{0, 500'000};
            for (size_t at = 0; at < data.size();) {
                size_t end = data.find('\n', at);
                size_t n = (end == std::string::npos ? data.size() : end + 1) - at;
                WriteAll(data.data() + at, n, n);
                at += n;
                nanosleep(&pause, nullptr);
            }
        } else if (mode == "send-long") {
            WriteAll(data.data(), data.size(), 64);
            WriteAll("\r\n", 2, 2);
        } else if (mode == "receive") {
            std::string got(data.size(), '\0');
            for (size_t at = 0; at < got.size();) at += ReadSome(got.data() + at, got.size() - at);
            bool same = got == data;
            WriteAll(same ? "K" : "X", 1, 1);
            if (!same) throw std::runtime_error(tervane::bench::Mismatch(got, data));
        } else if (mode == "echo") {
            char buffer[4096];
            for (size_t echoed = 0; echoed < data.size();) {
                size_t n = ReadSome(buffer, sizeof buffer);
                WriteAll(buffer, n, n);
                echoed += n;
            }
        } else {
            throw std::runtime_error("unknown mode " + mode);
        }
        std::printf("ok\n");
        return 0;
    } catch (const std::exception& error) {
        std::printf("fail %s\n", error.what());
        return 1;
    }
}
