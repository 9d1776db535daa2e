// Cancellation of the modern interface: cancel() from another thread and from
// a signal handler ends every call that can block with errc::cancelled, a
// cancel() before a call ends that call, one cancel() ends one call, and
// nothing is lost or left open. Each case runs many rounds, with the cancel()
// made once the call waits and at any moment; the outcome is asserted, never
// the time taken. tools/check-tsan runs these under ThreadSanitizer.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "Bytes.h"
#include "Files.h"
#include "OpenedPort.h"
#include "tervane/Port.h"

namespace tervane {
namespace {

using namespace std::chrono_literals;
using test::NoLock;

constexpr timeout Long = 30s;  // never reached: the bytes are there

// Waits until the thread sleeps in the kernel, as a call blocked in a wait
// does; gives up after a bound only a hang reaches. Pacing only: a cancel()
// that comes earlier must end the call all the same.
void AwaitSleeping(pid_t thread) {
    const std::string stat = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = test::ReadFile(stat);
        const size_t end = text.rfind(')');  // the state follows the command's name, which may hold anything
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return;
        std::this_thread::sleep_for(100us);
    }
}

// The port a signal handler cancels. The handler stays installed for the
// rest of the process: a signal still on its way would otherwise end it.
std::atomic<Port*> signalled{nullptr};
constexpr int CancelSignal = SIGUSR1;

void InstallCancelHandler() {
    struct sigaction action {};
    action.sa_handler = [](int) {
        if (Port* port = signalled.load()) port->cancel();
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the port's waits meet EINTR
    sigaction(CancelSignal, &action, nullptr);
}

// Two ports on their own ptys: the one a call blocks on, and a second one for
// the waits over several ports.
struct Rig {
    test::OpenedPort first, second;
};

// A call that blocks until it is cancelled, what is made ready before it, and
// a check after it that the port works on: the cancellation was used up and
// nothing the call met was lost.
struct Blocking {
    const char* name;
    int rounds;
    std::function<void(Rig&)> prepare;
    std::function<void(Rig&, std::error_code&)> call;
    std::function<void(Rig&)> after;
    bool cancelSecond = false;  // the cancel() goes to the second port of a wait over both
};

void PrintTo(const Blocking& blocking, std::ostream* out) { *out << blocking.name; }

// More than a pty takes, so that the write waits for room while the peer reads nothing.
const std::string& Flood() {
    static const std::string flood = test::Pattern(4 << 20);
    return flood;
}

// A short write goes through after the cancelled one, while the peer reads
// the queue empty: what the peer got before it is the start of what was sent.
void ExpectWritesGoOn(Rig& rig, const std::string& sent) {
    std::string received;
    std::error_code ec;
    {
        std::jthread writer([&] { rig.first.port.write(std::string_view("ok"), ec); });
        char buffer[65536];
        while (!received.ends_with("ok")) {
            pollfd arrived{rig.first.pty.master(), POLLIN, 0};
            if (poll(&arrived, 1, 30000) != 1) break;
            const ssize_t n = read(rig.first.pty.master(), buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(received.ends_with("ok")) << "the write after the cancelled one never came";
    received.resize(received.size() - 2);
    EXPECT_TRUE(received == sent.substr(0, received.size())) << "the peer got no prefix of what was written";
}

std::vector<Blocking> BlockingCalls() {
    return {
        {"read_line", 40, [](Rig& r) { r.first.deliver("par"); },
         [](Rig& r, std::error_code& ec) { r.first.port.read_line(no_timeout, line_end::crlf, ec); },
         [](Rig& r) {
             r.first.pty.send("t\r\n");
             EXPECT_EQ(r.first.port.read_line(Long), "part");
         }},
        {"read_line_any", 40, [](Rig& r) { r.first.deliver("par"); },
         [](Rig& r, std::error_code& ec) { r.first.port.read_line(no_timeout, line_end::any, ec); },
         [](Rig& r) {
             r.first.pty.send("t\n");
             EXPECT_EQ(r.first.port.read_line(Long, line_end::any), "part");
         }},
        {"read_exact", 40, [](Rig& r) { r.first.deliver("abc"); },
         [](Rig& r, std::error_code& ec) { r.first.port.read_exact(10, no_timeout, ec); },
         [](Rig& r) {
             r.first.pty.send("defghij");
             EXPECT_EQ(r.first.port.read_exact(10, Long), "abcdefghij");
         }},
        {"read_until", 40, [](Rig& r) { r.first.deliver("ab;"); },
         [](Rig& r, std::error_code& ec) { r.first.port.read_until(";;", no_timeout, ec); },
         [](Rig& r) {
             r.first.pty.send(";");
             EXPECT_EQ(r.first.port.read_until(";;", Long), "ab");
         }},
        {"read_some", 40, [](Rig&) {},
         [](Rig& r, std::error_code& ec) {
             std::byte buffer[8];
             r.first.port.read_some(buffer, no_timeout, ec);
         },
         [](Rig& r) {
             r.first.pty.send("x");
             EXPECT_EQ(r.first.port.read_exact(1, Long), "x");
         }},
        {"wait_readable", 40, [](Rig&) {},
         [](Rig& r, std::error_code& ec) { r.first.port.wait_readable(no_timeout, ec); },
         [](Rig& r) {
             r.first.pty.send("y");
             EXPECT_TRUE(r.first.port.wait_readable(Long));
             EXPECT_EQ(r.first.port.read_exact(1, Long), "y");
         }},
        {"wait_any", 40, [](Rig&) {},
         [](Rig& r, std::error_code& ec) {
             Port* ports[] = {&r.first.port, &r.second.port};
             EXPECT_TRUE(wait_any(ports, no_timeout, ec).empty());
         },
         [](Rig& r) {
             r.second.pty.send("z");
             Port* ports[] = {&r.first.port, &r.second.port};
             EXPECT_EQ(wait_any(ports, Long), std::vector<size_t>{1});
             EXPECT_EQ(r.second.port.read_exact(1, Long), "z");
         }},
        {"wait_any_cancelling_the_second_port", 40, [](Rig&) {},
         [](Rig& r, std::error_code& ec) {
             Port* ports[] = {&r.first.port, &r.second.port};
             EXPECT_TRUE(wait_any(ports, no_timeout, ec).empty());
         },
         [](Rig& r) {
             r.first.pty.send("z");
             Port* ports[] = {&r.first.port, &r.second.port};
             EXPECT_EQ(wait_any(ports, Long), std::vector<size_t>{0});
             EXPECT_EQ(r.first.port.read_exact(1, Long), "z");
         },
         true},
        {"write_to_a_full_queue", 4, [](Rig&) {}, [](Rig& r, std::error_code& ec) { r.first.port.write(Flood(), ec); },
         [](Rig& r) { ExpectWritesGoOn(r, Flood()); }},
        // At one byte a second the second write waits its turn in the limiter.
        {"bandwidth_limiter_sleep", 6,
         [](Rig& r) {
             r.first.port = Port::open(r.first.pty.slavePath(), {}, NoLock);  // nothing booked yet
             r.first.port.set_bandwidth_limit(1);
         },
         [](Rig& r, std::error_code& ec) {
             r.first.port.write(std::string_view("a"), ec);
             if (!ec) r.first.port.write(std::string_view("b"), ec);
         },
         [](Rig& r) {
             r.first.port.set_bandwidth_limit(0);
             ExpectWritesGoOn(r, "ab");
         }},
    };
}

enum class Canceller { thread, signal };
enum class Moment { whileBlocked, anyTime };

void PrintTo(Canceller c, std::ostream* out) { *out << (c == Canceller::thread ? "thread" : "signal handler"); }
void PrintTo(Moment m, std::ostream* out) { *out << (m == Moment::whileBlocked ? "while blocked" : "at any moment"); }

using CancelCase = std::tuple<Blocking, Canceller, Moment>;

std::string CaseName(const ::testing::TestParamInfo<CancelCase>& info) {
    const auto& [blocking, canceller, moment] = info.param;
    return std::string(blocking.name) + (canceller == Canceller::thread ? "_FromAThread" : "_FromASignalHandler") +
           (moment == Moment::whileBlocked ? "_WhileBlocked" : "_AtAnyMoment");
}

class CancelDuring : public ::testing::TestWithParam<CancelCase> {
protected:
    void SetUp() override { InstallCancelHandler(); }
    void TearDown() override { signalled = nullptr; }
    Rig rig;
};

TEST_P(CancelDuring, TheCallEndsCancelledAndTheNextCallWorks) {
    const auto& [blocking, canceller, moment] = GetParam();
    Port& target = blocking.cancelSecond ? rig.second.port : rig.first.port;
    signalled = &target;
    const pid_t caller = gettid();
    const pthread_t callerThread = pthread_self();
    std::mt19937 random(12345);
    const int rounds = moment == Moment::whileBlocked ? blocking.rounds : blocking.rounds * 5;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        blocking.prepare(rig);
        signalled = &target;  // prepare may have opened the port again
        const auto pause = std::chrono::microseconds(random() % 200);
        std::error_code ec;
        {
            std::atomic<bool> started{false};
            std::jthread cancelling([&] {
                while (!started.load()) std::this_thread::yield();
                if (moment == Moment::whileBlocked) AwaitSleeping(caller);
                else std::this_thread::sleep_for(pause);
                if (canceller == Canceller::thread) target.cancel();
                else pthread_kill(callerThread, CancelSignal);
            });
            started = true;
            blocking.call(rig, ec);
        }
        ASSERT_EQ(ec, errc::cancelled) << ec.message();
        EXPECT_EQ(ec, std::errc::operation_canceled);
        blocking.after(rig);
    }
}

INSTANTIATE_TEST_SUITE_P(Port, CancelDuring,
                         ::testing::Combine(::testing::ValuesIn(BlockingCalls()),
                                            ::testing::Values(Canceller::thread, Canceller::signal),
                                            ::testing::Values(Moment::whileBlocked, Moment::anyTime)),
                         CaseName);

// A cancel() while nothing waits ends the next call that could block, at once;
// the call after it is served.
class CancelBefore : public ::testing::TestWithParam<std::tuple<Blocking, Canceller>> {
protected:
    void SetUp() override { InstallCancelHandler(); }
    void TearDown() override { signalled = nullptr; }
    Rig rig;
};

TEST_P(CancelBefore, TheNextCallEndsCancelledAtOnceAndTheOneAfterWorks) {
    const auto& [blocking, canceller] = GetParam();
    Port& target = blocking.cancelSecond ? rig.second.port : rig.first.port;
    blocking.prepare(rig);
    signalled = &target;
    if (canceller == Canceller::thread) target.cancel();
    else ASSERT_EQ(pthread_kill(pthread_self(), CancelSignal), 0);  // handled before it returns
    std::error_code ec;
    blocking.call(rig, ec);
    EXPECT_EQ(ec, errc::cancelled) << ec.message();
    blocking.after(rig);
}

INSTANTIATE_TEST_SUITE_P(Port, CancelBefore,
                         ::testing::Combine(::testing::ValuesIn(BlockingCalls()),
                                            ::testing::Values(Canceller::thread, Canceller::signal)),
                         [](const ::testing::TestParamInfo<std::tuple<Blocking, Canceller>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Canceller::thread ? "_Directly"
                                                                                  : "_FromASignalHandler");
                         });

TEST(PortCancel, ACancelBeforeAReadOfWaitingBytesEndsItWithoutTakingThem) {
    test::OpenedPort end;
    end.deliver("abc");
    end.port.cancel();
    std::byte buffer[8];
    std::error_code ec;
    EXPECT_EQ(end.port.read_some(buffer, Long, ec), 0u);
    EXPECT_EQ(ec, errc::cancelled);
    EXPECT_EQ(end.port.read_exact(3, Long), "abc");
}

TEST(PortCancel, TheThrowingFormsThrowCancelled) {
    test::OpenedPort end;
    end.port.cancel();
    try {
        end.port.read_line();
        FAIL() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), errc::cancelled);
        EXPECT_EQ(error.code(), std::errc::operation_canceled);
    }
}

// Cancels at random moments while a peer streams: a call may end cancelled or
// served, and every byte is handed out once, in order.
TEST(PortCancel, CancelsAmongArrivingBytesLoseNothing) {
    struct Case {
        const char* name;
        std::function<std::string(Port&, std::error_code&)> read;
        std::string data;
    };
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i) + "\r\n";
    const Case cases[] = {
        {"read_some",
         [](Port& p, std::error_code& ec) {
             std::byte buffer[97];
             return std::string(reinterpret_cast<const char*>(buffer), p.read_some(buffer, no_timeout, ec));
         },
         test::Pattern(300000)},
        {"read_line", [](Port& p, std::error_code& ec) { return p.read_line(no_timeout, line_end::crlf, ec) + "\r\n"; },
         lines},
        {"read_exact", [](Port& p, std::error_code& ec) { return p.read_exact(61, no_timeout, ec); },
         test::Pattern(61 * 3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::OpenedPort end;
        std::string got;
        {
            std::atomic<bool> sent{false};
            std::jthread peer([&] {
                for (size_t at = 0, piece = 1; at < c.data.size(); at += piece, piece = piece * 7 % 1021 + 1) {
                    end.pty.send(c.data.substr(at, piece));
                    std::this_thread::sleep_for(20us);
                }
                sent = true;
            });
            std::jthread cancelling([&](std::stop_token stop) {
                std::mt19937 random(7);
                while (!stop.stop_requested()) {
                    end.port.cancel();
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
                }
            });
            while (got.size() < c.data.size()) {
                std::error_code ec;
                const std::string piece = c.read(end.port, ec);
                if (ec == errc::cancelled) continue;
                if (ec) {
                    ADD_FAILURE() << ec.message();
                    break;
                }
                got += piece;
            }
            // After a failure the peer may wait for room: the rest is taken out of its way.
            char sink[4096];
            while (!sent.load()) {
                if (read(end.port.native_handle(), sink, sizeof sink) <= 0) std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_EQ(got.size(), c.data.size());
        EXPECT_TRUE(got == c.data) << "bytes lost, doubled or reordered";
    }
}

// Open, cancel and close many times, with a read waiting in some rounds and a
// cancel() left pending in others: no descriptor stays behind.
TEST(PortCancel, OpenCancelCloseRoundsLeakNoDescriptor) {
    test::Pty pty;
    const size_t descriptors = test::OpenDescriptorCount();
    for (int round = 0; round < 2000 && !::testing::Test::HasFailure(); ++round) {
        Port port = Port::open(pty.slavePath(), {}, NoLock);
        switch (round % 4) {
            case 0: {
                std::error_code ec;
                {
                    std::jthread cancelling([&] { port.cancel(); });
                    port.read_line(no_timeout, line_end::crlf, ec);
                }
                ASSERT_EQ(ec, errc::cancelled) << "round " << round;
                port.close();
                break;
            }
            case 1:
                port.cancel();
                port.close();
                break;
            case 2: port.cancel(); break;  // pending when the destructor closes it
            case 3: break;
        }
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace tervane
