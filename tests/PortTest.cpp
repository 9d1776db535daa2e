// The modern interface on ptys: every operation in both forms (throwing and
// error_code), time-outs that keep what came, a hang-up, locks held elsewhere,
// settings, line reads, waits over several ports, the modem lines through the
// system-call seam, the error category and moves. The lock cases run in the
// private mount namespace of the lock sandbox and skip without root.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "FakeLines.h"
#include "Files.h"
#include "LockSandbox.h"
#include "OpenedPort.h"
#include "Pty.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"
#include "tervane/Port.h"

namespace tervane {

// Readable failure messages for the values the tests compare.
[[maybe_unused]] static void PrintTo(const port_settings& s, std::ostream* out) {
    *out << s.baud << " baud, " << int{s.data_bits} << " data bits, parity " << int(s.parity) << ", stop bits "
         << int(s.stop_bits) << ", flow " << int(s.flow);
}
// Googletest finds this through argument-dependent lookup in namespace tervane, so a failed
// comparison of two line_states names each line instead of dumping raw bytes; the port_settings
// overload above works the same way.
[[maybe_unused]] static void PrintTo(const line_states& s, std::ostream* out) {
    *out << "rts " << s.rts << " dtr " << s.dtr << " cts " << s.cts << " dsr " << s.dsr << " ring " << s.ring
         << " carrier " << s.carrier;
}

namespace {

using namespace std::chrono_literals;
using test::NoLock;

constexpr timeout Long = 30s;  // never reached: bytes are there, or a fault ends the call
// Used where a call is expected to run out of time, so the call must end by its limit. Keeping it
// small keeps the tables that time out quick.
constexpr timeout Short = 20ms;

// Built in the system category, so a match shows that the port passed the device's errno through
// rather than turning it into a code of its own category.
const std::error_code Eio(EIO, std::system_category());

// The code of the std::system_error the call throws; none when it throws none.
template <typename Call>
std::error_code Thrown(Call&& call) {
    // Only std::system_error is caught. Any other exception leaves the helper and fails the test.
    // A call that throws nothing yields a default code, which the tests compare with
    // std::error_code() to show that nothing was thrown.
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

// The length is passed explicitly, so a zero byte in the buffer is kept and does not end the text.
// The result is a std::string that googletest can compare and print.
std::string Text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Space for the reads of the tables, which run one at a time.
std::array<std::byte, 4> scratch;

// One operation in its two forms, and what it gives on a pty whose peer
// neither sends nor answers modem-line requests.
struct Operation {
    // Shown by SCOPED_TRACE, so a failure names the operation that broke.
    const char* name;
    std::function<void(Port&)> throwing;
    // The error_code form gets its code as the last argument. Both forms throw the call's result
    // away, because only the error is compared.
    std::function<void(Port&, std::error_code&)> reporting;
    // A default code here means the operation is expected to succeed on an idle pty.
    std::error_code onPty;
};

// The two forms of one call: with the arguments as given, and with an error_code after them.
#define BOTH_FORMS(name, method, ...)                   \
    name, [](Port& p) { (void)p.method(__VA_ARGS__); }, \
        [](Port& p, std::error_code& ec) { (void)p.method(__VA_ARGS__ __VA_OPT__(, ) ec); }

// Builds a fresh table on each call. The reads pass a zero time-out, so on a pty whose peer sends
// nothing they end at once with errc::timed_out, while wait_readable with the same zero limit is
// expected to report no error. The modem-line calls expect ENOTTY because a pty has no modem
// lines.
std::vector<Operation> Operations() {
    // timedOut is built straight from tervane's errc, so it lies in the port's own category.
    // noTerminal lies in the system category.
    const std::error_code none, timedOut = errc::timed_out, noTerminal(ENOTTY, std::system_category());
    // The length 2 leaves out the string literal's terminating zero, so exactly "ab" is written.
    const auto bytes = std::as_bytes(std::span<const char>("ab", 2));
    // The write-bytes entry is spelled out by hand because the lambdas of BOTH_FORMS capture
    // nothing, and `bytes` is a local that has to be captured.
    return {
        {BOTH_FORMS("apply", apply, port_settings{}), none},
        {BOTH_FORMS("settings", settings), none},
        {BOTH_FORMS("read_some", read_some, scratch, 0s), timedOut},
        {BOTH_FORMS("read_exact", read_exact, 2, 0s), timedOut},
        {BOTH_FORMS("read_until", read_until, "\n", 0s), timedOut},
        {BOTH_FORMS("read_line", read_line, 0s, line_end::crlf), timedOut},
        {BOTH_FORMS("available", available), none},
        {BOTH_FORMS("wait_readable", wait_readable, 0s), none},
        {"write bytes", [bytes](Port& p) { p.write(bytes); },
         [bytes](Port& p, std::error_code& ec) { p.write(bytes, ec); }, none},
        {BOTH_FORMS("write text", write, std::string_view("ab")), none},
        {BOTH_FORMS("drain", drain), none},
        {BOTH_FORMS("discard", discard), none},
        {BOTH_FORMS("modem_lines", modem_lines), noTerminal},
        {BOTH_FORMS("set_rts", set_rts, true), noTerminal},
        {BOTH_FORMS("set_dtr", set_dtr, false), noTerminal},
        {BOTH_FORMS("send_break", send_break), none},
    };
}

// Each TEST_F on this fixture gets a new pty and a port already open on its slave side. The test
// bodies use port, pty and deliver from test::OpenedPort directly.
class OnPty : public ::testing::Test, public test::OpenedPort {};

// ---- Both forms of every operation ----

TEST(PortClosed, EveryOperationGivesNotOpenBothWays) {
    // A default-constructed Port holds no descriptor, so it reports handle -1 and an empty path.
    Port port;
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), -1);
    EXPECT_EQ(port.path(), "");
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        // The code is set to a stale error first, so the check shows that the reporting form
        // overwrites it rather than leaving it as it was.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_NO_THROW(op.reporting(port, ec));
        EXPECT_EQ(ec, errc::not_open);
        // The same code also equals the portable condition, so callers can test for a closed port
        // without naming tervane's errc.
        EXPECT_EQ(ec, std::errc::bad_file_descriptor);
        EXPECT_EQ(Thrown([&] { op.throwing(port); }), errc::not_open);
    }
    // Closing or cancelling what holds nothing does nothing.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    // Closing a port that holds nothing must clear a stale code passed in, not leave the earlier
    // error standing.
    port.close(ec);
    EXPECT_FALSE(ec);
    EXPECT_NO_THROW(port.close());
    port.cancel();
    EXPECT_FALSE(port.is_open());
}

TEST_F(OnPty, AClosedPortGivesNotOpenBothWaysThoughCancelled) {
    port.close();
    port.cancel();  // from another thread, as it may come at any time
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), -1);
    // Even after the cancel, each operation reports not_open, not a different code.
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        std::error_code ec;
        op.reporting(port, ec);
        EXPECT_EQ(ec, errc::not_open);
        EXPECT_EQ(Thrown([&] { op.throwing(port); }), errc::not_open);
    }
    // wait_any over a list holding only the closed port fails the same way through its error_code
    // form.
    Port* ports[] = {&port};
    std::error_code ec;
    (void)wait_any(ports, 0s, ec);
    EXPECT_EQ(ec, errc::not_open);
}

TEST_F(OnPty, EveryOperationGivesTheSameOutcomeBothWays) {
    ASSERT_TRUE(port.is_open());
    EXPECT_EQ(port.path(), pty.slavePath());
    // The two forms of each operation must agree. Neither one may leave a code behind on success,
    // and the throwing form must throw exactly the code the reporting form gives.
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        // A stale code must not survive a success.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_NO_THROW(op.reporting(port, ec));
        EXPECT_EQ(ec, op.onPty);
        EXPECT_EQ(Thrown([&] { op.throwing(port); }), op.onPty);
        // No outcome in the table, not even ENOTTY, closes the port.
        EXPECT_TRUE(port.is_open());
    }
}

TEST_F(OnPty, WritesSendAllTheDataInOrderBothWays) {
    // The data is large and follows a pattern, so a write that stopped part way, or sent a piece
    // twice or out of order, shows up as a wrong size or a mismatch.
    const std::string data = test::Pattern(200000);
    struct Case {
        const char* name;
        std::function<void(Port&, const std::string&, std::error_code&)> write;
    };
    const Case cases[] = {
        {"bytes", [](Port& p, const std::string& d, std::error_code&) { p.write(std::as_bytes(std::span(d))); }},
        {"bytes, error_code",
         [](Port& p, const std::string& d, std::error_code& ec) { p.write(std::as_bytes(std::span(d)), ec); }},
        {"text", [](Port& p, const std::string& d, std::error_code&) { p.write(std::string_view(d)); }},
        {"text, error_code",
         [](Port& p, const std::string& d, std::error_code& ec) { p.write(std::string_view(d), ec); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        std::error_code ec;
        {
            // The peer starts reading before the write begins, so a write that blocks on a full
            // pty can go on. The jthread is joined when the inner block ends, so `received` is
            // complete before the checks below run.
            std::jthread peer([&] { received = pty.receive(data.size(), 30000); });
            c.write(port, data, ec);
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(received.size(), data.size());
        // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print two strings of
        // 200000 bytes.
        EXPECT_TRUE(received == data) << "bytes lost, doubled or reordered";
    }
}

// ---- Time-outs ----

TEST_F(OnPty, ATimeOutIsAnErrorAndWhatCameStaysForTheNextRead) {
    struct Case {
        const char* name;
        std::string sent;
        std::function<std::string(Port&, std::error_code&)> read;
    };
    // Each case sends input that comes close to satisfying the read but does not. For example,
    // three bytes reach a read_exact of five, a single ';' arrives where ";;" is wanted, and a CR
    // is not followed by LF in crlf mode. The negative time-out is expected to act as one that has
    // already run out.
    const Case cases[] = {
        {"read_some, nothing came", "",
         [](Port& p, std::error_code& ec) { return std::to_string(p.read_some(scratch, Short, ec)); }},
        {"read_some, a negative time-out", "",
         [](Port& p, std::error_code& ec) { return std::to_string(p.read_some(scratch, -1s, ec)); }},
        {"read_exact, too few", "abc", [](Port& p, std::error_code& ec) { return p.read_exact(5, Short, ec); }},
        {"read_until, no delimiter", "abc;",
         [](Port& p, std::error_code& ec) { return p.read_until(";;", Short, ec); }},
        {"read_line, CR without LF", "abc\r",
         [](Port& p, std::error_code& ec) { return p.read_line(Short, line_end::crlf, ec); }},
        {"read_line, any, no line end", "abc",
         [](Port& p, std::error_code& ec) { return p.read_line(Short, line_end::any, ec); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the cases with empty input this delivers nothing, so the read finds the device idle.
        deliver(c.sent);
        std::error_code ec;
        const std::string got = c.read(port, ec);
        EXPECT_EQ(ec, errc::timed_out);
        EXPECT_EQ(ec, std::errc::timed_out);
        // The time-out comes in tervane's own category, not as a system ETIMEDOUT.
        EXPECT_EQ(&ec.category(), &error_category());
        // read_some returns a count, which the case turns into "0". The string reads return "".
        EXPECT_TRUE(got == "" || got == "0") << got;
        // Nothing was taken: it all comes whole to the next read.
        EXPECT_EQ(port.available(), c.sent.size());
        EXPECT_EQ(port.read_exact(c.sent.size(), Long), c.sent);
    }
}

// ---- The device hangs up ----

TEST_F(OnPty, AHungUpDeviceGivesEioAndStaysOpenUntilClosed) {
    // "kept" has no line end, so the read_line at zero time-out takes these bytes into the port
    // and then gives up.
    deliver("kept");
    std::error_code ec;
    EXPECT_EQ(port.read_line(0s, line_end::crlf, ec), "");
    ASSERT_EQ(ec, errc::timed_out);  // the bytes are gathered now, out of the device
    pty.hangUp();

    // With no limit and no line end among the gathered bytes, the read can only end through the
    // hang-up. It ends with EIO and does not wait forever.
    EXPECT_EQ(port.read_line(no_timeout, line_end::crlf, ec), "");
    EXPECT_EQ(ec, Eio);
    // After the EIO, read_exact still serves the four gathered bytes, so bytes the port already
    // holds are handed out before the device is asked again.
    EXPECT_EQ(port.read_exact(4, Long), "kept") << "what came before the hang-up is lost";
    struct Case {
        const char* name;
        std::function<void(Port&, std::error_code&)> call;
    };
    // Each call after the hang-up reports EIO. Each one runs twice: once to check the code, and
    // once inside Thrown to show that the error_code form never throws.
    const Case cases[] = {
        {"read_some", [](Port& p, std::error_code& ec) { p.read_some(scratch, no_timeout, ec); }},
        {"read_exact", [](Port& p, std::error_code& ec) { p.read_exact(1, no_timeout, ec); }},
        {"read_until", [](Port& p, std::error_code& ec) { p.read_until("x", no_timeout, ec); }},
        {"read_line, any", [](Port& p, std::error_code& ec) { p.read_line(no_timeout, line_end::any, ec); }},
        {"wait_readable", [](Port& p, std::error_code& ec) { p.wait_readable(no_timeout, ec); }},
        {"write", [](Port& p, std::error_code& ec) { p.write(std::string_view("x"), ec); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ec.clear();
        c.call(port, ec);
        EXPECT_EQ(ec, Eio);
        EXPECT_EQ(Thrown([&] { c.call(port, ec); }), std::error_code()) << "the error_code form threw";
        EXPECT_TRUE(port.is_open());
    }
    // The throwing read_line with its default arguments throws the same EIO.
    EXPECT_EQ(Thrown([&] { port.read_line(); }), Eio);
    // A wait over several ports counts it as readable: the next read tells.
    Port* ports[] = {&port};
    // Although the device has hung up, the wait returns index 0 at once and does not run to the
    // end of Long.
    EXPECT_EQ(wait_any(ports, Long), std::vector<size_t>{0});

    // The handle is saved before closing so that fcntl can show the descriptor itself was closed.
    // F_GETFD on a closed descriptor fails with -1.
    const int handle = port.native_handle();
    port.close(ec);
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), -1);
    EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the descriptor stays open";
}

TEST_F(OnPty, AHangUpEndsAReadThatWaitsWithoutALimit) {
    deliver("no end");
    std::error_code ec;
    std::string line;
    {
        // The peer hangs up from another thread while the main thread is blocked in a read that
        // has no limit. The jthread is joined when the inner block ends.
        std::jthread peer([&] {
            std::this_thread::sleep_for(20ms);  // most likely inside the read by then; either way it must end
            pty.hangUp();
        });
        line = port.read_line(no_timeout, line_end::any, ec);
    }
    EXPECT_EQ(ec, Eio);
    EXPECT_EQ(line, "");
    // The six bytes gathered before the hang-up are still served afterwards.
    EXPECT_EQ(port.read_exact(6, Long), "no end");
    EXPECT_TRUE(port.is_open());
}

// ---- Settings ----

// Settings applied and what settings() reads back from the device.
struct SettingsCase {
    port_settings applied, read;
};

// Most cases expect the settings read back exactly as applied. Rates such as 250000 and 74880
// check that exact rates are kept, not only the standard speed codes.
std::vector<SettingsCase> SettingsCases() {
    const port_settings none{};
    return {
        {none, none},
        {{.baud = 9600}, {.baud = 9600}},
        {{.baud = 250000}, {.baud = 250000}},  // no speed code of its own
        {{.baud = 74880, .data_bits = 7}, {.baud = 74880, .data_bits = 7}},
        {{.baud = 1000000, .data_bits = 5, .parity = parity::odd},
         {.baud = 1000000, .data_bits = 5, .parity = parity::odd}},
        {{.baud = 50, .data_bits = 6, .parity = parity::even, .stop_bits = stop_bits::two},
         {.baud = 50, .data_bits = 6, .parity = parity::even, .stop_bits = stop_bits::two}},
        {{.baud = 19200, .parity = parity::mark, .flow = flow_control::software},
         {.baud = 19200, .parity = parity::mark, .flow = flow_control::software}},
        {{.baud = 57600, .data_bits = 7, .parity = parity::space, .flow = flow_control::hardware},
         {.baud = 57600, .data_bits = 7, .parity = parity::space, .flow = flow_control::hardware}},
        // One and a half stop bits are applied as two.
        {{.stop_bits = stop_bits::one_and_half}, {.stop_bits = stop_bits::two}},
    };
}

// Applies each case both ways and by opening, and compares what is read back
// through `kept`, which leaves out what the device cannot hold.
void ExpectSettingsReadBack(test::OpenedPort& end, const std::function<port_settings(port_settings)>& kept) {
    // Each case goes through three paths: the throwing apply, the error_code apply and a fresh
    // open given the settings. Resetting to the defaults with apply({}) between the first two
    // means the error_code form must change the device itself rather than find the earlier values
    // still there.
    for (const SettingsCase& c : SettingsCases()) {
        SCOPED_TRACE(::testing::PrintToString(c.applied));
        end.port.apply(c.applied);
        EXPECT_EQ(kept(end.port.settings()), kept(c.read));
        end.port.apply({});
        // The stale code shows that a successful apply clears it.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        end.port.apply(c.applied, ec);
        EXPECT_FALSE(ec) << ec.message();
        ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(kept(end.port.settings(ec)), kept(c.read));
        EXPECT_FALSE(ec) << ec.message();
        end.port.close();
        // NoLock opens without a lock file. The settings are passed to open itself, so open is
        // checked to apply them.
        end.port = Port::open(end.pty.slavePath(), c.applied, NoLock);
        EXPECT_EQ(kept(end.port.settings()), kept(c.read));
    }
}

// A device that keeps every attribute as given, as a UART does: a pty forces
// 8 data bits without parity.
TEST(PortSettings, ReadBackAsAppliedFromADeviceThatKeepsThemAll) {
    // `end` is declared before the guard, so the guard puts the real calls back before the pty in
    // `end` is torn down.
    test::OpenedPort end;
    sys::ScopedCalls guard;
    // The fake device's termios. Each set stores what the port wrote, and each get returns it, so
    // every field comes back exactly as the port encoded it.
    TTermios device{};
    // The chained assignment installs one lambda under both the plain and the exact names, so the
    // check does not depend on which of the two requests the port uses.
    sys::calls().getAttributes = sys::calls().getExactAttributes = [&](int, TTermios* t) {
        *t = device;
        return 0;
    };
    sys::calls().setAttributes = sys::calls().setExactAttributes = [&](int, const TTermios* t) {
        device = *t;
        return 0;
    };
    // The identity function compares every field, since this fake keeps them all.
    ExpectSettingsReadBack(end, [](port_settings s) { return s; });
    end.port.close();
}

TEST_F(OnPty, SettingsReadBackAsAppliedWhereAPtyKeepsThem) {
    // Without termios2 (qemu-arm) exact rates cannot be set, and the classic
    // request there turns the codes above 460800 into B0.
    TTermios probe{};
    // ENOSYS from TCGETS2 means the kernel interface is missing, not that the pty refused. Only
    // that case skips the test.
    if (ioctl(port.native_handle(), TCGETS2, &probe) == -1 && errno == ENOSYS)
        GTEST_SKIP() << "termios2 (TCGETS2) is missing here (ENOSYS): no exact rate can be set";
    // Both sides are forced to 8 data bits without parity, because a pty keeps neither of those as
    // applied. The remaining fields must still match.
    ExpectSettingsReadBack(*this, [](port_settings s) {
        s.data_bits = 8;
        s.parity = parity::none;
        return s;
    });
}

TEST_F(OnPty, SettingsOutOfRangeGiveBadParameterAndChangeNothing) {
    // What a pty holds: 8 data bits without parity.
    const port_settings before{.baud = 9600, .stop_bits = stop_bits::two, .flow = flow_control::software};
    port.apply(before);
    // Data-bit counts of 4, 9 and 0 lie outside the 5 to 8 that the settings cases accept. The
    // enums are cast from integers the port is expected to refuse.
    const port_settings bad[] = {
        {.data_bits = 4},
        {.data_bits = 9},
        {.data_bits = 0},
        {.parity = static_cast<parity>(5)},
        {.stop_bits = static_cast<stop_bits>(3)},
        {.flow = static_cast<flow_control>(3)},
    };
    // The descriptor count is taken once before the loop, so any failed open that leaked a
    // descriptor shows up in a later check.
    const size_t descriptors = test::OpenDescriptorCount();
    for (const port_settings& s : bad) {
        SCOPED_TRACE(::testing::PrintToString(s));
        std::error_code ec;
        port.apply(s, ec);
        EXPECT_EQ(ec, errc::bad_parameter);
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(Thrown([&] { port.apply(s); }), errc::bad_parameter);
        // The settings read back are still `before`, so a refused apply changed nothing on the
        // device.
        EXPECT_EQ(port.settings(), before);
        // Opening with them leaves nothing open and the device as it was.
        Port other = Port::open(pty.slavePath(), s, NoLock, ec);
        EXPECT_EQ(ec, errc::bad_parameter);
        EXPECT_FALSE(other.is_open());
        EXPECT_EQ(Thrown([&] { Port::open(pty.slavePath(), s, NoLock); }), errc::bad_parameter);
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
        EXPECT_EQ(port.settings(), before);
    }
}

TEST_F(OnPty, ACountOver31BitsIsABadParameterAndTakesNothing) {
    deliver("abc");
    std::error_code ec;
    // 1 << 31 is 2147483648, one more than the largest 31-bit count. The call is refused before it
    // takes anything, so "abc" stays for the read after it.
    EXPECT_EQ(port.read_exact(size_t{1} << 31, Long, ec), "");
    EXPECT_EQ(ec, errc::bad_parameter);
    EXPECT_EQ(Thrown([&] { port.read_exact(size_t{1} << 31, Long); }), errc::bad_parameter);
    EXPECT_EQ(port.read_exact(3, Long), "abc");
}

// ---- Reads ----

TEST_F(OnPty, LinesAndDelimitedReads) {
    using Read = std::function<std::string(Port&, timeout, std::error_code&)>;
    // These factories bind a line end or a delimiter by value into a Read, so the table's steps
    // can be listed compactly.
    const auto line = [](line_end end) -> Read {
        return [end](Port& p, timeout limit, std::error_code& ec) { return p.read_line(limit, end, ec); };
    };
    const auto until = [](std::string delimiter) -> Read {
        return [delimiter](Port& p, timeout limit, std::error_code& ec) { return p.read_until(delimiter, limit, ec); };
    };
    const Read crlf = line(line_end::crlf), any = line(line_end::any);
    struct Step {
        Read read;
        std::string out;
        std::error_code error{};
    };
    // Each case reopens the port with its own line limit. Cases that need no limit pass 0 and read
    // lines of every length they send.
    struct Case {
        const char* name;
        size_t maxLineLength;
        std::string sent;
        std::vector<Step> steps;
        std::string left;  // what the next read gets
    };
    const std::error_code timedOut = errc::timed_out, tooLong = errc::line_too_long;
    // For example, with a limit of 4, "abcd" passes. "abcde" fails with line_too_long and is
    // dropped through its CR LF, so the next read gets "ok". In any mode, "a\r\rb\n" gives a, then
    // an empty line, then b, because two CRs do not pair the way CR LF does.
    const Case cases[] = {
        {"CR LF ends a line", 0, "one\r\ntwo\r\n", {{crlf, "one"}, {crlf, "two"}}, ""},
        {"CR LF only: a lone CR or LF is text", 0, "a\rb\nc\r\nd\r", {{crlf, "a\rb\nc"}, {crlf, "", timedOut}}, "d\r"},
        {"empty lines", 0, "\r\n\r\nx", {{crlf, ""}, {crlf, ""}}, "x"},
        {"any line end", 0, "a\rb\nc\r\nd\n\re\r\n", {{any, "a"}, {any, "b"}, {any, "c"}, {any, "d"}, {any, "e"}}, ""},
        {"any: two CRs end two lines", 0, "a\r\rb\n", {{any, "a"}, {any, ""}, {any, "b"}}, ""},
        {"a line of the limit passes, a longer one is dropped to its end",
         4,
         "abcd\r\nabcde\r\nok\r\n",
         {{crlf, "abcd"}, {crlf, "", tooLong}, {crlf, "ok"}},
         ""},
        {"any, over the limit", 3, "abcdefgh\nok\n", {{any, "", tooLong}, {any, "ok"}}, ""},
        {"read_until", 0, "abcENDdefEN", {{until("END"), "abc"}, {until("END"), "", timedOut}}, "defEN"},
        {"read_until, an empty delimiter takes nothing", 0, "abc", {{until(""), ""}}, "abc"},
        {"read_until over the limit", 3, "abcdEND12END", {{until("END"), "", tooLong}, {until("END"), "12"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a newly opened port closes the one opened for the previous case. lock = false
        // keeps lock files out of this test.
        port = Port::open(pty.slavePath(), {}, {.lock = false, .max_line_length = c.maxLineLength});
        deliver(c.sent);
        for (const Step& step : c.steps) {
            std::error_code ec = std::make_error_code(std::errc::io_error);
            // Only steps expected to time out get Short. The others get Long, which they should
            // never wait out.
            EXPECT_EQ(step.read(port, step.error == timedOut ? Short : Long, ec), step.out);
            EXPECT_EQ(ec, step.error);
        }
        // A step that ends with line_too_long also checks that the code equals the portable
        // std::errc::message_size.
        if (c.steps.back().error == tooLong) {
            EXPECT_EQ(c.steps.back().error, std::errc::message_size);
        }
        // Whatever the steps did not take must still be counted by available() and must come back
        // whole.
        EXPECT_EQ(port.available(), c.left.size());
        EXPECT_EQ(port.read_exact(c.left.size(), Long), c.left);
    }
}

TEST_F(OnPty, ALineEndSplitBetweenReadsIsOneLineEnd) {
    // In any mode the CR ends "x" at once. The LF that arrives afterwards must be taken as the
    // second half of the same line end, not as an empty line. The next pair checks the reverse
    // order, LF then CR.
    deliver("x\r");
    EXPECT_EQ(port.read_line(Long, line_end::any), "x");
    deliver("\ny\r\n");
    EXPECT_EQ(port.read_line(Long, line_end::any), "y") << "the LF after a CR made an empty line";
    deliver("p\n");
    EXPECT_EQ(port.read_line(Long, line_end::any), "p");
    deliver("\rq\n");
    EXPECT_EQ(port.read_line(Long, line_end::any), "q") << "the CR after an LF made an empty line";

    // In crlf mode a trailing CR is not yet a line end, so the read times out and keeps "x\r".
    // Once "\n" arrives, the gathered bytes and the new ones form the line "x".
    deliver("x\r");
    std::error_code ec;
    EXPECT_EQ(port.read_line(Short, line_end::crlf, ec), "");
    EXPECT_EQ(ec, errc::timed_out);
    deliver("\ny\r\n");
    EXPECT_EQ(port.read_line(Long, line_end::crlf), "x");
    EXPECT_EQ(port.read_line(Long, line_end::crlf), "y");
}

TEST_F(OnPty, ReadSomeFillsASmallBufferAndKeepsTheRest) {
    deliver("abcdefghij");
    std::array<std::byte, 4> small{};
    // A buffer of 4 takes exactly 4 of the 10 bytes. The other 6 stay available for the next read.
    EXPECT_EQ(port.read_some(small, Long), 4u);
    EXPECT_EQ(Text(small), "abcd");
    EXPECT_EQ(port.available(), 6u);
    EXPECT_EQ(port.read_exact(6, Long), "efghij");

    // Gathered bytes come first, a buffer at a time.
    deliver("line\r\nrest");
    // read_line gathers "rest" beyond the line end. The later read_some calls are served from
    // those gathered bytes, at most one buffer at a time, so two reads of two bytes each empty
    // them.
    EXPECT_EQ(port.read_line(Long), "line");
    std::array<std::byte, 2> two{};
    EXPECT_EQ(port.read_some(two, Long), 2u);
    EXPECT_EQ(Text(two), "re");
    EXPECT_EQ(port.read_some(small, Long), 2u);
    EXPECT_EQ(Text(std::span(small).first(2)), "st");

    // An empty buffer takes nothing.
    deliver("z");
    std::error_code ec = std::make_error_code(std::errc::io_error);
    // With a pending byte and a long limit, an empty buffer still returns 0 without error, and the
    // byte stays for read_exact.
    EXPECT_EQ(port.read_some(std::span<std::byte>(), Long, ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(port.read_exact(1, Long), "z");
}

TEST_F(OnPty, DiscardDropsTheGatheredBytesAndTheQueues) {
    deliver("line\r\nmore");
    EXPECT_EQ(port.read_line(Long), "line");
    deliver("queued");
    // Both the bytes already gathered ("more") and the bytes still in the device ("queued") must
    // go, so the zero-time-out read that follows finds nothing.
    port.discard();
    EXPECT_EQ(port.available(), 0u);
    std::error_code ec;
    EXPECT_EQ(port.read_some(scratch, 0s, ec), 0u);
    EXPECT_EQ(ec, errc::timed_out);
}

// ---- Waiting on several ports ----

TEST(PortWaitAny, TellsWhichOfThreePortsAreReadable) {
    test::OpenedPort ends[3];
    const std::vector<Port*> ports = {&ends[0].port, &ends[1].port, &ends[2].port};
    std::error_code ec = std::make_error_code(std::errc::io_error);
    // With nothing sent, the wait returns an empty list, and the stale code set before it is
    // cleared.
    EXPECT_TRUE(wait_any(ports, Short, ec).empty());
    EXPECT_FALSE(ec) << "running out of time is no error";

    ends[1].deliver("x");
    EXPECT_EQ(wait_any(ports, Long), std::vector<size_t>{1});
    // Bytes already gathered count, though the device holds none.
    ends[2].deliver("line\r\nmore");
    EXPECT_EQ(ends[2].port.read_line(Long), "line");
    ASSERT_EQ(ends[2].pending(), 0);
    // The indices come back in ascending order. Port 2 counts as readable through its gathered
    // "more", even though the device holds none.
    EXPECT_EQ(wait_any(ports, 0s), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(ends[1].port.read_exact(1, Long), "x");
    EXPECT_EQ(wait_any(ports, Long, ec), std::vector<size_t>{2});
    EXPECT_FALSE(ec);
    ends[0].deliver("y");
    EXPECT_EQ(wait_any(ports, Long), (std::vector<size_t>{0, 2}));
    // A device that hung up counts; its next read reports it.
    ends[1].pty.hangUp();
    // The hung-up port joins the readable set beside the two ports that still hold data.
    EXPECT_EQ(wait_any(ports, Long), (std::vector<size_t>{0, 1, 2}));
    ends[1].port.read_some(scratch, Long, ec);
    EXPECT_EQ(ec, Eio);
}

TEST(PortWaitAny, AClosedPortInTheListIsNotOpenBothWays) {
    test::OpenedPort open;
    open.deliver("x");
    Port closed;
    const std::vector<Port*> ports = {&open.port, &closed};
    std::error_code ec;
    // One closed port fails the whole call with not_open and an empty list, even though the open
    // port has a byte waiting.
    EXPECT_TRUE(wait_any(ports, Long, ec).empty());
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_EQ(Thrown([&] { (void)wait_any(ports, Long); }), errc::not_open);
}

// ---- Modem lines, break, drain and discard through the system-call seam (a pty has no modem lines) ----

class PortLines : public ::testing::Test {
protected:
    // open is called only after the fakes are in place, so its modem-line changes go to FakeLines.
    // The requests it makes are cleared afterwards, so the tests see only their own.
    void SetUp() override {
        lines.install();
        sys::calls().breakOrDrain = [this](int, int argument) {
            requests.push_back("TCSBRK " + std::to_string(argument));
            return fail();
        };
        sys::calls().flush = [this](int, int queues) {
            requests.push_back("TCFLSH " + std::to_string(queues));
            return fail();
        };
        port = Port::open(pty.slavePath(), {}, NoLock);
        requests.clear();
    }
    // Acts like a system call: it returns 0 while requestError is 0, and otherwise sets errno and
    // returns -1.
    int fail() const {
        if (requestError == 0) return 0;
        errno = requestError;
        return -1;
    }

    test::Pty pty;  // before the guard: it closes once the real calls are back
    sys::ScopedCalls guard;
    test::FakeLines lines;
    std::vector<std::string> requests;
    int requestError = 0;
    // Declared last, so it is destroyed first, while the fake calls are still installed.
    Port port;
};

TEST_F(PortLines, OpenRaisesRtsAndDtrAndCloseLowersThem) {
    // open raises both RTS and DTR, and close lowers both through the same fake lines.
    EXPECT_EQ(lines.lines & (TIOCM_RTS | TIOCM_DTR), TIOCM_RTS | TIOCM_DTR);
    port.close();
    EXPECT_EQ(lines.lines & (TIOCM_RTS | TIOCM_DTR), 0);
}

TEST_F(PortLines, ModemLinesTellsEveryLineFromOneRequest) {
    struct Case {
        int word;
        line_states states;
    };
    const Case cases[] = {
        {0, {}},
        {TIOCM_RTS, {.rts = true}},
        {TIOCM_DTR, {.dtr = true}},
        {TIOCM_CTS, {.cts = true}},
        {TIOCM_DSR, {.dsr = true}},
        {TIOCM_RNG, {.ring = true}},
        {TIOCM_CAR, {.carrier = true}},
        {TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR | TIOCM_LE,
         {.rts = true, .dtr = true, .cts = true, .dsr = true, .ring = true, .carrier = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        lines.lines = c.word;
        lines.reads = 0;
        EXPECT_EQ(port.modem_lines(), c.states);
        // All six lines must come from a single read of the line word, not one read per line.
        EXPECT_EQ(lines.reads, 1);
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(port.modem_lines(ec), c.states);
        EXPECT_FALSE(ec);
    }
}

TEST_F(PortLines, SettingRtsOrDtrLeavesTheOtherLines) {
    struct Case {
        const char* name;
        bool dtr;  // set_dtr, else set_rts
        bool on;
        int before, after;
    };
    constexpr int rts = TIOCM_RTS, dtr = TIOCM_DTR, cts = TIOCM_CTS;
    // Each case starts from a word with other lines set, CTS among them, and expects only the
    // requested line to change. Turning off a line that is already off leaves the word as it was.
    const Case cases[] = {
        {"DTR on", true, true, rts | cts, dtr | rts | cts},
        {"DTR off", true, false, dtr | rts, rts},
        {"RTS on", false, true, dtr, dtr | rts},
        {"RTS off", false, false, dtr | rts | cts, dtr | cts},
        {"RTS off, already off", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        for (bool throwing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (throwing ? ", throwing" : ", error_code"));
            lines.lines = c.before;
            std::error_code ec = std::make_error_code(std::errc::io_error);
            if (throwing) {
                c.dtr ? port.set_dtr(c.on) : port.set_rts(c.on);
                // The throwing form does not take the code, so it is cleared here. This path
                // passes by not throwing.
                ec.clear();
            } else {
                c.dtr ? port.set_dtr(c.on, ec) : port.set_rts(c.on, ec);
            }
            EXPECT_FALSE(ec);
            EXPECT_EQ(lines.lines, c.after);
        }
    }
}

TEST_F(PortLines, FailedRequestsAreSystemErrorsBothWays) {
    struct Case {
        Operation op;  // its outcome on the pty: EIO
        int* error;    // the failure to put in place
    };
    // Each case points at the switch that makes its system call fail, so each operation is checked
    // against exactly one failing request.
    const Case cases[] = {
        {{BOTH_FORMS("modem_lines", modem_lines), Eio}, &lines.readError},
        {{BOTH_FORMS("set_rts", set_rts, true), Eio}, &lines.writeError},
        {{BOTH_FORMS("set_dtr", set_dtr, false), Eio}, &lines.writeError},
        {{BOTH_FORMS("send_break", send_break), Eio}, &requestError},
        {{BOTH_FORMS("drain", drain), Eio}, &requestError},
        {{BOTH_FORMS("discard", discard), Eio}, &requestError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.name);
        *c.error = EIO;
        std::error_code ec;
        EXPECT_NO_THROW(c.op.reporting(port, ec));
        EXPECT_EQ(ec, c.op.onPty);
        // The failure keeps the device's errno in the system category.
        EXPECT_EQ(&ec.category(), &std::system_category());
        EXPECT_EQ(Thrown([&] { c.op.throwing(port); }), c.op.onPty);
        *c.error = 0;
        // With the switch reset to 0, the throwing form succeeds, so a failure does not stay stuck
        // in the port.
        EXPECT_EQ(Thrown([&] { c.op.throwing(port); }), std::error_code()) << "the failure stayed";
    }
}

TEST_F(PortLines, BreakDrainAndDiscardMakeTheirRequests) {
    port.send_break();
    port.drain();
    port.discard();
    // These follow the Linux ioctl arguments: TCSBRK with 0 sends a break, TCSBRK with 1 waits for
    // output to drain, and TCFLSH with 2 flushes both the input and output queues.
    EXPECT_EQ(requests, (std::vector<std::string>{"TCSBRK 0", "TCSBRK 1", "TCFLSH 2"}));
}

// ---- The error category ----

TEST(PortErrorCategory, NameAndATextOfItsOwnForEveryCode) {
    EXPECT_STREQ(error_category().name(), "tervane");
    std::set<std::string> texts;
    // The loop runs from lock_failed to cancelled, taken as the first and last codes. Every value
    // between them must have a message of its own in tervane's category.
    for (int value = static_cast<int>(errc::lock_failed); value <= static_cast<int>(errc::cancelled); ++value) {
        SCOPED_TRACE(value);
        const std::error_code code = make_error_code(static_cast<errc>(value));
        EXPECT_EQ(&code.category(), &error_category());
        const std::string text = code.message();
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
        texts.insert(text);
        // The texts TBlockSerial has are the same.
        if (TBlockSerial::GetErrorDesc(value).find("Unknown") == std::string::npos) {
            EXPECT_EQ(text, TBlockSerial::GetErrorDesc(value));
        }
    }
    // Fifteen distinct texts across the range means no two codes share a message.
    EXPECT_EQ(texts.size(), size_t{15}) << "two codes share a text";
}

TEST(PortErrorCategory, CodesEqualTheMatchingStandardConditionsAndNoOther) {
    const std::pair<errc, std::errc> matching[] = {
        {errc::timed_out, std::errc::timed_out},
        {errc::cancelled, std::errc::operation_canceled},
        {errc::bad_parameter, std::errc::invalid_argument},
        {errc::not_open, std::errc::bad_file_descriptor},
        {errc::port_owned, std::errc::device_or_resource_busy},
        {errc::line_too_long, std::errc::message_size},
        {errc::output_full, std::errc::no_buffer_space},
    };
    // For each code and each condition in the table, `equal` is true only when that exact pair is
    // listed. So each code matches its own condition and none of the others, and codes missing
    // from the table match none at all.
    for (int value = static_cast<int>(errc::lock_failed); value <= static_cast<int>(errc::cancelled); ++value) {
        const auto code = static_cast<errc>(value);
        for (const auto& [unused, condition] : matching) {
            bool equal = false;
            for (const auto& [c, s] : matching) equal = equal || (c == code && s == condition);
            EXPECT_EQ(make_error_code(code) == condition, equal)
                << value << " against " << std::make_error_condition(condition).message();
        }
    }
    // The standard names also find the code, as a user writes it.
    const std::error_code timedOut = errc::timed_out;
    EXPECT_TRUE(timedOut == std::errc::timed_out);
    EXPECT_FALSE(timedOut == std::errc::operation_canceled);
    // An ETIMEDOUT system code stays unequal to errc::timed_out, because the enum is compared as a
    // code in tervane's category.
    EXPECT_FALSE(std::error_code(ETIMEDOUT, std::system_category()) == errc::timed_out) << "a code is in one category";
}

TEST(PortErrorCategory, SystemErrorsAreInTheSystemCategory) {
    test::TempDir temp;
    const std::string missing = temp / "ttyMissing";
    const size_t descriptors = test::OpenDescriptorCount();
    std::error_code ec;
    // A missing path fails with ENOENT kept in the system category. The descriptor count shows
    // that nothing is left open.
    Port port = Port::open(missing, {}, NoLock, ec);
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(Thrown([&] { Port::open(missing, {}, NoLock); }), ec);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

// ---- Moves and lifetime ----

TEST_F(OnPty, AMovedFromPortHoldsNothingAndTheOneMovedToWorks) {
    const int handle = port.native_handle();
    Port moved(std::move(port));
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), -1);
    EXPECT_EQ(port.path(), "");
    std::error_code ec;
    // A moved-from port reports not_open, so nothing can reach a descriptor it no longer owns.
    port.read_some(scratch, 0s, ec);
    EXPECT_EQ(ec, errc::not_open);

    EXPECT_TRUE(moved.is_open());
    EXPECT_EQ(moved.native_handle(), handle);
    EXPECT_EQ(moved.path(), pty.slavePath());
    moved.write(std::string_view("out"));
    EXPECT_EQ(pty.receive(3), "out");
    pty.send("in");
    EXPECT_EQ(moved.read_exact(2, Long), "in");

    // Assigning closes the port assigned to first.
    test::OpenedPort second;
    const int secondHandle = second.port.native_handle();
    // Move assignment closes the descriptor that second.port held before taking the moved port's.
    second.port = std::move(moved);
    EXPECT_EQ(fcntl(secondHandle, F_GETFD), -1) << "the port assigned to stays open";
    EXPECT_EQ(second.port.native_handle(), handle);
    EXPECT_FALSE(moved.is_open());
    pty.send("again");
    EXPECT_EQ(second.port.read_exact(5, Long), "again");
}

TEST(PortLifetime, DestructionClosesAndNoDescriptorIsLeft) {
    test::Pty pty;
    const size_t descriptors = test::OpenDescriptorCount();
    int handle = -1;
    // Rounds alternate between an explicit close and closing by destruction. Comparing the
    // descriptor count afterwards catches a leak on either path.
    for (int round = 0; round < 100; ++round) {
        Port port = Port::open(pty.slavePath(), {}, NoLock);
        ASSERT_TRUE(port.is_open());
        handle = port.native_handle();
        if (round % 2 == 1) port.close();
    }
    EXPECT_EQ(fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

// ---- Locks: in the private mount namespace of the lock sandbox ----

// The device is the pty reached through "<temp>/dev/ttyPort", so its lock is
// "/var/lock/LCK..ttyPort" and nothing is put under /dev.
class PortLock : public ::testing::Test {
protected:
    void SetUp() override {
        // When the sandbox reports a problem, the test skips before creating the device link.
        if (!test::LockSandboxProblem().empty()) GTEST_SKIP() << "lock tests skipped: " << test::LockSandboxProblem();
        ASSERT_EQ(mkdir((temp / "dev").c_str(), 0755), 0);
        // The link is named ttyPort, so the lock name comes from the link's name rather than from
        // the pty's own path.
        ASSERT_EQ(symlink(pty.slavePath().c_str(), device.c_str()), 0);
    }
    void TearDown() override {
        // The lock file is removed only when the sandbox is usable. A skipped test never touches
        // /var/lock.
        if (test::LockSandboxProblem().empty()) unlink(lockPath.c_str());
    }

    test::Pty pty;
    test::TempDir temp;
    const std::string device = temp / "dev/ttyPort";
    const std::string lockPath = "/var/lock/LCK..ttyPort";
};

TEST_F(PortLock, TheLockIsHeldWhileOpenAndEveryWayOfLettingGoGivesItBack) {
    struct Case {
        const char* name;
        std::function<void(Port&)> letGo;
    };
    const Case cases[] = {
        {"close", [](Port& p) { p.close(); }},
        {"close, error_code",
         [](Port& p) {
             std::error_code ec;
             p.close(ec);
             EXPECT_FALSE(ec) << ec.message();
         }},
        {"assigned an empty port", [](Port& p) { p = Port(); }},
        {"moved out, then destroyed", [](Port& p) { Port moved = std::move(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port port = Port::open(device);
        ASSERT_TRUE(port.is_open());
        // While the port is open, the lock file holds this process's entry.
        EXPECT_EQ(test::ReadFile(lockPath), test::LockText(getpid()));
        std::error_code ec;
        // Even this same process cannot open the device a second time while it holds the lock.
        EXPECT_FALSE(Port::open(device, ec).is_open());
        EXPECT_EQ(ec, errc::port_owned);
        c.letGo(port);
        EXPECT_FALSE(port.is_open());
        EXPECT_FALSE(test::Exists(lockPath));
    }
    // After every way of letting go has run, the device opens again.
    Port again = Port::open(device);
    EXPECT_TRUE(again.is_open());
}

TEST_F(PortLock, ADeviceHeldElsewhereIsOwnedBothWaysAndLeftAlone) {
    struct Case {
        const char* name;
        std::string lockFile;  // written before the open; "" writes none
        bool flocked;          // another open of the device holds flock on it
    };
    const Case cases[] = {
        {"a lock file of a living process", test::LockText(1), false},
        {"a lock file of this process", test::LockText(getpid()), false},
        {"flock on the device", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.lockFile.empty()) test::WriteFile(lockPath, c.lockFile);
        // The holder opens the pty's slave directly, not the link. It is closed, releasing its
        // flock, when the iteration ends.
        const sys::UniqueFd holder(c.flocked ? open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
        if (c.flocked) {
            ASSERT_NE(holder.get(), -1);
            ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        }
        // The count is taken after the holder is opened, so only a refused open that leaked a
        // descriptor would change it.
        const size_t descriptors = test::OpenDescriptorCount();
        std::error_code ec;
        Port port = Port::open(device, {}, {}, ec);
        EXPECT_EQ(ec, errc::port_owned);
        EXPECT_FALSE(port.is_open());
        EXPECT_EQ(Thrown([&] { Port::open(device); }), errc::port_owned);
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
        EXPECT_EQ(test::ReadFile(lockPath), c.lockFile) << "the lock file was touched";
        // Removes this case's lock file so the next case starts with none.
        unlink(lockPath.c_str());
    }
}

TEST_F(PortLock, AStaleLockIsTakenOverOnlyWhenAsked) {
    // The child exits at once and is reaped, so its pid names a process that has ended, which
    // makes the lock file stale.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    test::WriteFile(lockPath, test::LockText(ended));
    std::error_code ec;
    // Without remove_stale_lock the open is refused and the stale file is left unchanged.
    EXPECT_FALSE(Port::open(device, {}, {}, ec).is_open());
    EXPECT_EQ(ec, errc::port_owned);
    EXPECT_EQ(test::ReadFile(lockPath), test::LockText(ended));

    // With remove_stale_lock set, the stale file is replaced by one naming this process.
    Port port = Port::open(device, {}, {.remove_stale_lock = true});
    EXPECT_TRUE(port.is_open());
    EXPECT_EQ(test::ReadFile(lockPath), test::LockText(getpid()));
}

// The line driver's modes on a pty, which has neither RS-485 nor low latency:
// asked at open they fail it with ENOTTY and leave nothing open; asked on an
// open port they fail in both forms with nothing changed. Exclusive mode is
// on the device while the port holds it.
TEST(PortLineModes, APtyRefusesRs485AndLowLatencyAndTakesExclusiveMode) {
    const std::error_code enotty(ENOTTY, std::system_category());
    // An emulator that does not know the RS-485 requests answers ENOSYS.
    const std::error_code rs485Refusal(test::Rs485RequestError(), std::system_category());
    // Each refused mode is tried on its own new pty. Both the error_code and throwing opens must
    // fail with the expected code and leave no port open.
    for (const auto& [options, refusal] :
         {std::pair{open_options{.lock = false, .rs485 = rs485_settings{}}, rs485Refusal},
          std::pair{open_options{.lock = false, .low_latency = true}, enotty}}) {
        test::Pty pty;
        std::error_code ec;
        Port port = Port::open(pty.slavePath(), {}, options, ec);
        EXPECT_EQ(ec, refusal);
        EXPECT_FALSE(port.is_open());
        EXPECT_EQ(Thrown([&] { Port::open(pty.slavePath(), {}, options); }), refusal);
    }

    test::Pty pty;
    Port port = Port::open(pty.slavePath(), {}, {.lock = false, .exclusive = true});
    // qemu-arm's user mode lacks the request that reads the mode back.
    int exclusive = 0;
    // The read-back is checked only where TIOCGEXCL works. set_exclusive(false) must then clear
    // the mode on the same open port.
    if (ioctl(port.native_handle(), TIOCGEXCL, &exclusive) == 0) {
        EXPECT_EQ(exclusive, 1);
        port.set_exclusive(false);
        ASSERT_EQ(ioctl(port.native_handle(), TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
    }

    std::error_code ec;
    // A refused set_rs485 returns settings with enabled false, and a refused set_low_latency
    // returns default modes. The port stays open after both.
    EXPECT_FALSE(port.set_rs485({}, ec).enabled);
    EXPECT_EQ(ec, rs485Refusal);
    EXPECT_EQ(port.set_low_latency(ec), low_latency_modes{});
    EXPECT_EQ(ec, enotty);
    EXPECT_EQ(Thrown([&] { port.set_rs485({}); }), rs485Refusal);
    EXPECT_EQ(Thrown([&] { port.set_low_latency(); }), enotty);
    EXPECT_TRUE(port.is_open());
}

}  // namespace
}  // namespace tervane
