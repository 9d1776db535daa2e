// A tervane::Port opened on a fresh pty without locks (so that no lock
// directory is needed), at the default 115200 8N1; the test plays the peer on
// the master.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <thread>

#include "Pty.h"
#include "tervane/Port.h"

namespace tervane::test {

inline constexpr open_options NoLock{.lock = false};

struct OpenedPort {
    // Sends bytes from the peer and waits until the device has them all
    // pending, so that the port's next read from the device takes them whole.
    void deliver(const std::string& bytes) {
        const int before = pending();
        pty.send(bytes);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pending() < before + static_cast<int>(bytes.size())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bytes never arrived";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The bytes in the device's input queue, not those the port has gathered.
    int pending() const {
        int count = 0;
        if (ioctl(port.native_handle(), FIONREAD, &count) == -1) return -1;
        return count;
    }

    Pty pty;
    Port port = Port::open(pty.slavePath(), {}, NoLock);
};

}  // namespace tervane::test
