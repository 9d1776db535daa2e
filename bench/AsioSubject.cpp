// Boost.Asio's serial_port as a user calls it: read, write, read_until.
// Boost 1.74 uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>

#include "SubjectMain.h"

namespace tervane::bench {
namespace {

namespace asio = boost::asio;

// A subject for SubjectMain at 115200 8N1 without flow control; it has no readChunk, so bulk
// receive reads fixed blocks.
class AsioPort {
public:
    explicit AsioPort(const std::string& device) : port_(io_, device) {
        port_.set_option(asio::serial_port_base::baud_rate(115200));
        port_.set_option(asio::serial_port_base::character_size(8));
        port_.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none));
        port_.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one));
        port_.set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none));
    }

    // Asio's synchronous reads have no time-out of their own.
    void readBlock(char* to, size_t n) {
        // asio::read returns only once all n bytes are in, looping over short reads itself.
        Counted([&] { asio::read(port_, asio::buffer(to, n)); });
    }
    void writeBlock(const char* from, size_t n) { asio::write(port_, asio::buffer(from, n)); }
    std::string_view readLine() {
        // read_until may read past the CR LF; the surplus stays in buffer_ for the next call, and
        // n counts up to and including the delimiter.
        size_t n = Counted([&] { return asio::read_until(port_, asio::dynamic_buffer(buffer_), "\r\n"); });
        // The line is copied out before the erase, so the returned view stays valid until the next
        // readLine.
        line_.assign(buffer_, 0, n - 2);
        buffer_.erase(0, n);
        return line_;
    }

private:
    // Declared before port_, which the constructor builds from it.
    asio::io_context io_;
    asio::serial_port port_;
    std::string buffer_, line_;
};

}  // namespace
}  // namespace tervane::bench

int main(int argc, char** argv) {
    try {
        return tervane::bench::SubjectMain<tervane::bench::AsioPort>(argc, argv);
    } catch (const boost::system::system_error& error) {
        std::printf("fail %s\n", error.what());
        return 1;
    }
}
