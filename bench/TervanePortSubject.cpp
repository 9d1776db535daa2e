// Tervane's modern interface as a user calls it: Port::open, read_some into
// the caller's buffer for bulk, write for sending, read_line for lines. The
// forms taking a std::error_code are called and the code is checked after the
// call, as the Tervane subject checks LastError after TBlockSerial's calls, so
// that both count the same work.
#include <tervane/Port.h>

#include <chrono>
#include <span>

#include "SubjectMain.h"

namespace tervane::bench {
namespace {

constexpr std::chrono::milliseconds Timeout(TimeoutMs);

class ModernPort {
public:
    // The data path is measured, as raw measures it: no lock file, no flock.
    explicit ModernPort(const std::string& device)
        : port_(Port::open(device, port_settings{.baud = 115200}, open_options{.lock = false})) {}

    void readBlock(char* to, size_t n) {
        for (std::span<std::byte> rest(reinterpret_cast<std::byte*>(to), n); !rest.empty();) {
            size_t got = Counted([&] { return port_.read_some(rest, Timeout, error_); });
            check("read_some");
            rest = rest.subspan(got);
        }
    }
    void writeBlock(const char* from, size_t n) {
        port_.write(std::string_view(from, n), error_);
        check("write");
    }
    std::string_view readLine() {
        line_ = Counted([&] { return port_.read_line(Timeout, line_end::crlf, error_); });
        check("read_line");
        return line_;
    }

private:
    void check(const char* what) {
        if (error_) throw std::runtime_error(std::string(what) + ": " + error_.message());
    }

    Port port_;
    std::error_code error_;
    std::string line_;
};

}  // namespace
}  // namespace tervane::bench

int main(int argc, char** argv) { return tervane::bench::SubjectMain<tervane::bench::ModernPort>(argc, argv); }
