// A device and clocks played through the system-call seam, for the tests
// that need time: bytes arrive at set instants of a fake monotonic clock.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Sys.h"

namespace tervane::test {

// A device and clocks played through the seam. Bytes arrive at set instants of
// a fake monotonic clock that moves only when the port waits or sleeps; the
// wall-clock tick is a function of it, so it can jump.
class ScriptedLine {
public:
    // Install while a sys::ScopedCalls guard is alive; the entries point here.
    void install() {
        sys::Calls& c = sys::calls();
        c.monotonicMs = [this] { return now; };
        c.localMsOfDay = [this] { return wall(now); };
        c.sleepMs = [this](int64_t ms) {
            slept.push_back(ms);
            now += ms;
        };
        c.inputPending = [this](int, int* count) {
            deliver();
            *count = static_cast<int>(pending.size());
            return 0;
        };
        c.read = [this](int, void* buffer, size_t count) {
            deliver();
            count = std::min(count, pending.size());
            std::memcpy(buffer, pending.data(), count);
            pending.erase(0, count);
            return static_cast<ssize_t>(count);
        };
        c.poll = [this](pollfd* fds, nfds_t, int timeoutMs) {
            ++polls;
            deliver();
            if (pending.empty() && !arrivals.empty()) {
                int64_t next = arrivals.front().first;
                if (timeoutMs < 0 || next <= now + timeoutMs) now = std::max(now, next);
                else now += timeoutMs;
                deliver();
            } else if (pending.empty() && timeoutMs > 0) {
                now += timeoutMs;
            }
            fds[0].revents = pending.empty() ? 0 : POLLIN;
            return pending.empty() ? 0 : 1;
        };
    }
    // Bytes that arrive `after` ms past the start.
    void arrive(int64_t after, std::string bytes) { arrivals.emplace_back(start + after, std::move(bytes)); }

    const int64_t start = 50000;
    int64_t now = start;
    std::function<uint32_t(int64_t)> wall = [](int64_t t) { return static_cast<uint32_t>(t); };
    std::vector<int64_t> slept;
    int polls = 0;

private:
    void deliver() {
        while (!arrivals.empty() && arrivals.front().first <= now) {
            pending += arrivals.front().second;
            arrivals.pop_front();
        }
    }
    std::deque<std::pair<int64_t, std::string>> arrivals;
    std::string pending;
};

}  // namespace tervane::test
