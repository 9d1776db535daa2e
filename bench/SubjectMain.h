// The workloads as every C++ subject runs them. A subject is a port type with
// these members, each throwing std::runtime_error when the port fails:
//   explicit Port(const std::string& device)   opens and configures 8N1, raw
//   void readBlock(char* to, size_t n)          a timed read of exactly n bytes
//   void writeBlock(const char* from, size_t n)
//   std::string_view readLine()                 one CR LF line without its end (optional)
//   std::string_view readChunk()                what has arrived, as a user reading chunk by
//                                               chunk takes it (optional: bulk receive then uses it)
// Protocol with bench/harness.py: arguments WORKLOAD DEVICE DATAFILE COUNT; the
// subject prints "ready" once the port is open, then one result line:
// "ok KEY=VALUE..." or "fail WHY" (exit 1), or "none WHY" for a workload it
// has no way to do. Every byte is compared with DATAFILE after the clock stops.
// Bulk receive also reports the CPU time the process spent (user and system).
// Each subject wraps its library's read call in Counted, for the instruction
// counts (tools/run-benchmarks --instructions).
#pragma once

#include <time.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tervane::bench {

constexpr int32_t TimeoutMs = 10000;
constexpr size_t Block = 64 * 1024;
constexpr size_t LineLength = 40;       // printable bytes of a W3 line, CR LF follows
constexpr size_t RoundTripLength = 16;  // a W4 line, CR LF included

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// CPU time of the whole process so far, user and system.
inline double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The instruction counts run a subject under callgrind with collection off:
// read() alone is counted, not the workload around it. Outside callgrind a
// toggle is a few instructions that do nothing.
template <class Read>
auto Counted(Read read) {
    struct Collecting {
        Collecting() { CALLGRIND_TOGGLE_COLLECT; }
        ~Collecting() { CALLGRIND_TOGGLE_COLLECT; }
    } collecting;
    return read();
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string data(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size())))
        throw std::runtime_error("cannot read " + path);
    return data;
}

template <class Port>
concept HasReadChunk = requires(Port& port) {
    port.readChunk();
};

template <class Port>
concept HasReadLine = requires(Port& port) {
    port.readLine();
};

// Where the first difference is, for the failure message.
inline std::string Mismatch(std::string_view got, std::string_view want) {
    auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "bytes differ at offset " + std::to_string(at.first - got.begin()) + " (got " + std::to_string(got.size()) +
           ", want " + std::to_string(want.size()) + ")";
}

template <class Port>
std::string RunWorkload(Port& port, const std::string& workload, const std::string& data, int64_t count) {
    std::printf("ready\n");
    std::fflush(stdout);
    if (workload == "empty") return "ok";

    if (workload == "bulk-receive") {
        std::string got(data.size(), '\0');
        auto start = Clock::now();
        double cpu = CpuSeconds();
        if constexpr (HasReadChunk<Port>) {
            for (size_t at = 0; at < got.size();) {
                std::string_view chunk = port.readChunk();
                if (chunk.size() > got.size() - at) throw std::runtime_error("more bytes came than were sent");
                std::copy(chunk.begin(), chunk.end(), got.begin() + static_cast<std::ptrdiff_t>(at));
                at += chunk.size();
            }
        } else {
            for (size_t at = 0; at < got.size(); at += Block)
                port.readBlock(got.data() + at, std::min(Block, got.size() - at));
        }
        cpu = CpuSeconds() - cpu;
        auto stop = Clock::now();
        if (got != data) throw std::runtime_error(Mismatch(got, data));
        return "ok seconds=" + std::to_string(Seconds(start, stop)) + " cpu_seconds=" + std::to_string(cpu);
    }
    if (workload == "bulk-send") {
        // The peer answers one byte once it has checked everything: the clock
        // stops when the last byte has crossed, not when it was queued.
        auto start = Clock::now();
        for (size_t at = 0; at < data.size(); at += Block)
            port.writeBlock(data.data() + at, std::min(Block, data.size() - at));
        char ack = 0;
        port.readBlock(&ack, 1);
        auto stop = Clock::now();
        if (ack != 'K') throw std::runtime_error("the peer found the bytes it received wrong");
        return "ok seconds=" + std::to_string(Seconds(start, stop));
    }

    if constexpr (HasReadLine<Port>) {
        if (workload == "lines") {
            const size_t stride = LineLength + 2;
            size_t bad = std::string::npos;
            auto start = Clock::now();
            for (int64_t i = 0; i < count; ++i) {
                std::string_view line = port.readLine();
                if (bad == std::string::npos && line != std::string_view(data).substr(i * stride, LineLength)) bad = i;
            }
            auto stop = Clock::now();
            if (bad != std::string::npos) throw std::runtime_error("line " + std::to_string(bad) + " differs");
            return "ok seconds=" + std::to_string(Seconds(start, stop));
        }
        if (workload == "long-line") {
            auto start = Clock::now();
            std::string_view line = port.readLine();
            auto stop = Clock::now();
            if (line != data) throw std::runtime_error(Mismatch(line, data));
            return "ok seconds=" + std::to_string(Seconds(start, stop));
        }
    } else if (workload == "lines" || workload == "long-line") {
        return "none no line read";
    }

    if (workload == "round-trip") {
        std::vector<double> micros;
        micros.reserve(static_cast<size_t>(count));
        std::string echo(RoundTripLength, '\0');
        for (int64_t i = 0; i < count; ++i) {
            std::string_view sent = std::string_view(data).substr(i * RoundTripLength, RoundTripLength);
            auto start = Clock::now();
            port.writeBlock(sent.data(), sent.size());
            std::string_view back;
            if constexpr (HasReadLine<Port>) {
                back = port.readLine();
                sent.remove_suffix(2);
            } else {
                // No line read: the echo has a known length.
                port.readBlock(echo.data(), echo.size());
                back = echo;
            }
            micros.push_back(Seconds(start, Clock::now()) * 1e6);
            if (back != sent) throw std::runtime_error("echo " + std::to_string(i) + " differs");
        }
        std::sort(micros.begin(), micros.end());
        auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
        return "ok median_us=" + std::to_string(at(0.5)) + " p99_us=" + std::to_string(at(0.99));
    }
    throw std::runtime_error("unknown workload " + workload);
}

template <class Port>
int SubjectMain(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WORKLOAD DEVICE DATAFILE COUNT\n", argv[0]);
        return 2;
    }
    try {
        const std::string data = ReadWholeFile(argv[3]);
        Port port(argv[2]);
        std::string result = RunWorkload(port, argv[1], data, std::stoll(argv[4]));
        std::printf("%s\n", result.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::printf("fail %s\n", error.what());
        return 1;
    }
}

}  // namespace tervane::bench
