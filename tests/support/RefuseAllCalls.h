// A seam on which every system call fails the run, for code that must touch
// none but those a test gives a meaning.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Sys.h"

namespace tervane::test {

// A system call that no fake stands for: the run would reach the real system.
[[noreturn]] inline void Unexpected(const char* call) {
    std::fprintf(stderr, "unexpected system call: %s\n", call);
    std::abort();
}

// Call under a sys::ScopedCalls guard.
inline void RefuseAllCalls() {
    sys::Calls& c = sys::calls();
    c.open = [](const char*, int, mode_t) -> int { Unexpected("open"); };
    c.close = [](int) -> int { Unexpected("close"); };
    c.read = [](int, void*, size_t) -> ssize_t { Unexpected("read"); };
    c.write = [](int, const void*, size_t) -> ssize_t { Unexpected("write"); };
    c.poll = [](pollfd*, nfds_t, int) -> int { Unexpected("poll"); };
    c.clearNonBlocking = [](int) -> int { Unexpected("clearNonBlocking"); };
    c.flock = [](int, int) -> int { Unexpected("flock"); };
    c.getModemLines = [](int, int*) -> int { Unexpected("getModemLines"); };
    c.setModemLines = [](int, const int*) -> int { Unexpected("setModemLines"); };
    c.breakOrDrain = [](int, int) -> int { Unexpected("breakOrDrain"); };
    c.flush = [](int, int) -> int { Unexpected("flush"); };
    c.inputPending = [](int, int*) -> int { Unexpected("inputPending"); };
    c.getAttributes = [](int, TTermios*) -> int { Unexpected("getAttributes"); };
    c.setAttributes = [](int, const TTermios*) -> int { Unexpected("setAttributes"); };
    c.getExactAttributes = [](int, TTermios*) -> int { Unexpected("getExactAttributes"); };
    c.setExactAttributes = [](int, const TTermios*) -> int { Unexpected("setExactAttributes"); };
    c.stat = [](const char*, struct stat*) -> int { Unexpected("stat"); };
    c.lstat = [](const char*, struct stat*) -> int { Unexpected("lstat"); };
    c.fstat = [](int, struct stat*) -> int { Unexpected("fstat"); };
    c.seek = [](int, int64_t, int) -> int64_t { Unexpected("seek"); };
    c.mkdir = [](const char*, mode_t) -> int { Unexpected("mkdir"); };
    c.chmod = [](const char*, mode_t) -> int { Unexpected("chmod"); };
    c.fchmod = [](int, mode_t) -> int { Unexpected("fchmod"); };
    c.unlink = [](const char*) -> int { Unexpected("unlink"); };
    c.getpid = []() -> int32_t { Unexpected("getpid"); };
    c.kill = [](int32_t, int) -> int { Unexpected("kill"); };
    c.listDirectory = [](const char*, std::vector<std::string>&) -> int { Unexpected("listDirectory"); };
    c.readLink = [](const char*, std::string&) -> int { Unexpected("readLink"); };
    c.monotonicMs = []() -> int64_t { Unexpected("monotonicMs"); };
    c.monotonicNs = []() -> int64_t { Unexpected("monotonicNs"); };
    c.localMsOfDay = []() -> uint32_t { Unexpected("localMsOfDay"); };
    c.sleepNs = [](int64_t) { Unexpected("sleepNs"); };
}

}  // namespace tervane::test
