// A port opened on a pty slave, raw at 115200 8N1, with a journal of its
// status calls; the test plays the peer on the master.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "Pty.h"
#include "StatusJournal.h"
#include "tervane/BlockSerial.h"

namespace tervane::test {

// The port is open on a fresh pty, raw at 115200 8N1; the test plays the peer on the master.
class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        port.SetLinuxLock(false);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
        port.Configure(115200, 8, 'N', 0, false, false);
        ASSERT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        status.attach(port);
    }

    // The pty hands bytes to the slave asynchronously: wait until n are pending.
    void awaitPending(int32_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (port.InputCount() < n) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bytes never arrived";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void sendAndAwait(const std::string& bytes) {
        int32_t before = port.InputCount();
        pty.send(bytes);
        awaitPending(before + static_cast<int32_t>(bytes.size()));
    }

    // In this order: the port's Close still reports to the journal.
    Pty pty;
    StatusJournal status;
    TBlockSerial port;
};

}  // namespace tervane::test
