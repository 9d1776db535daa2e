// libserialport as a user calls it: sp_blocking_read / sp_blocking_write. It
// has no line read.
//
// Its open asks for the modem lines, which a pty does not have (ENOTTY), and
// gives up. This program stands in for those four requests alone; everything
// else goes to the kernel unchanged.
#include <libserialport.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

#include "SubjectMain.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    switch (request) {
        case TIOCMGET:
            *static_cast<int*>(argument) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
            return 0;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: return 0;
        default: return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    }
}

namespace tervane::bench {
namespace {

class SpPort {
public:
    explicit SpPort(const std::string& device) {
        check(sp_get_port_by_name(device.c_str(), &port_), "sp_get_port_by_name");
        check(sp_open(port_, SP_MODE_READ_WRITE), "sp_open");
        check(sp_set_baudrate(port_, 115200), "sp_set_baudrate");
        check(sp_set_bits(port_, 8), "sp_set_bits");
        check(sp_set_parity(port_, SP_PARITY_NONE), "sp_set_parity");
        check(sp_set_stopbits(port_, 1), "sp_set_stopbits");
        check(sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE), "sp_set_flowcontrol");
    }
    ~SpPort() {
        sp_close(port_);
        sp_free_port(port_);
    }

    void readBlock(char* to, size_t n) {
        int got = Counted([&] { return sp_blocking_read(port_, to, n, TimeoutMs); });
        if (check(got, "sp_blocking_read") != static_cast<int>(n))
            throw std::runtime_error("sp_blocking_read came back short");
    }
    void writeBlock(const char* from, size_t n) {
        if (check(sp_blocking_write(port_, from, n, TimeoutMs), "sp_blocking_write") != static_cast<int>(n))
            throw std::runtime_error("sp_blocking_write came back short");
    }

private:
    static int check(int result, const char* what) {
        if (result >= 0) return result;
        std::string why = "error " + std::to_string(result);
        if (result == SP_ERR_FAIL) {
            char* message = sp_last_error_message();
            why = message;
            sp_free_error_message(message);
        }
        throw std::runtime_error(std::string(what) + ": " + why);
    }

    sp_port* port_ = nullptr;
};

}  // namespace
}  // namespace tervane::bench

int main(int argc, char** argv) { return tervane::bench::SubjectMain<tervane::bench::SpPort>(argc, argv); }
