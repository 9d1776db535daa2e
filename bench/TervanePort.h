// Tervane as a user calls it, for the Tervane subjects: Open, Configure,
// ReadBufferTimed for bulk, WriteBuffer for sending, ReadLine for lines.
#pragma once

#include <tervane/BlockSerial.h>

#include "SubjectMain.h"

namespace tervane::bench {

class TervanePort {
public:
    explicit TervanePort(const std::string& device) {
        // The data path is measured, as raw measures it: no lock file, no flock.
        port_.SetLinuxLock(false);
        port_.Open(device);
        if (!port_.IsOpen()) fail("Open");
        port_.Configure(115200, 8, 'N', 0, false, false);
        check("Configure");
    }

    void readBlock(char* to, size_t n) {
        int32_t got = Counted([&] { return port_.ReadBufferTimed(to, static_cast<int32_t>(n), TimeoutMs); });
        check("ReadBufferTimed");
        if (static_cast<size_t>(got) != n) throw std::runtime_error("ReadBufferTimed came back short");
    }
    void writeBlock(const char* from, size_t n) {
        port_.WriteBuffer(from, static_cast<int32_t>(n));
        check("WriteBuffer");
    }
    std::string_view readLine() {
        line_ = Counted([&] { return port_.ReadLine(TimeoutMs); });
        check("ReadLine");
        return line_;
    }

protected:
    TBlockSerial& port() { return port_; }
    void check(const char* what) {
        if (port_.LastError() != ErrorNone) fail(what);
    }
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + port_.LastErrorText());
    }

private:
    TBlockSerial port_;
    std::string line_;
};

}  // namespace tervane::bench
