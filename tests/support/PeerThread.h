// The virtual device's peer, run in-process on a pty master for the life of
// the object: the same code as the tervane-virtual-device tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <thread>

#include "Peer.h"
#include "Sys.h"

namespace tervane::test {

class PeerThread {
public:
    PeerThread(int master, tools::PeerMode mode)
        : stop_(eventfd(0, EFD_CLOEXEC)), thread_([this, master, mode] {
              try {
                  tools::ServePeer(master, mode, stop_.get());
              } catch (const std::exception& error) {
                  ADD_FAILURE() << "virtual device: " << error.what();
              }
          }) {}
    ~PeerThread() {
        const uint64_t one = 1;
        if (write(stop_.get(), &one, sizeof one) != sizeof one) std::terminate();
        thread_.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

private:
    sys::UniqueFd stop_;
    std::thread thread_;
};

}  // namespace tervane::test
