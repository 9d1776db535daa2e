// The terminal's window driven in-process: its layout, sending on a click,
// logging received lines on ticks, and how it meets a failing device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Form1.h"
#include "GuiTestSupport.h"
#include "MainIcon.h"
#include "Pty.h"
#include "tervane/gui/Application.h"

using namespace tervane::gui;
using namespace tervane::test;

namespace {

class TerminalWindow : public testing::Test {
public:
    void TearDown() override {
        Stop();
        EXPECT_EQ(dialogs.Texts().size(), expectedDialogs) << "message boxes shown";
    }

    void Start() {
        app = std::make_unique<TApplication>();
        app->SetScaled(true);
        app->Initialize(MAINICON);
        app->CreateForm(Form1);
        window = Form1;
        logAfterTick.clear();
        TNotifyEvent tick = window->TimerRx->OnTimer;
        window->TimerRx->OnTimer = [this, tick](TObject& sender) {
            tick(sender);
            logAfterTick.push_back(Log());
        };
        window->Show();
        ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(window->MemoLog->Widget()); }));
    }

    // The orderly end of the program.
    void Stop() {
        app.reset();
        gdk_flush();  // the destroyed window leaves the display now, not at the next test's loop
        window = nullptr;
    }

    std::vector<std::string> Log() const {
        TMemoLines& lines = window->MemoLog->Lines();
        std::vector<std::string> log;
        for (int i = 0; i < lines.Count(); ++i) log.push_back(lines[i]);
        return log;
    }

    bool RunTicks(size_t count, int timeoutMs = 5000) {
        const size_t target = logAfterTick.size() + count;
        return RunUntil([&] { return logAfterTick.size() >= target; }, timeoutMs);
    }

    // Every message box is answered, so that an unexpected one fails the test
    // instead of blocking it.
    DialogAnswerer dialogs{"OK"};
    size_t expectedDialogs = 0;
    std::unique_ptr<TApplication> app;
    TForm1* window = nullptr;
    std::vector<std::vector<std::string>> logAfterTick;
};

TEST_F(TerminalWindow, ShowsTheDesignedLayoutAndTextsAndKeepsControlsInPlaceOnResize) {
    Start();
    ASSERT_EQ(app->ScreenPPI(), 96) << "the layout is checked at 96 pixels per inch";
    EXPECT_EQ(window->Caption(), "Form1");
    EXPECT_EQ(window->ButtonSend->Caption(), "ButtonSend");
    EXPECT_EQ(window->EditText->Text(), "EditText");
    EXPECT_EQ(Log(), std::vector<std::string>{"MemoLog"});

    GtkWidget* toplevel = window->Widget();
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &x, &y);
    EXPECT_EQ(x, 385);
    EXPECT_EQ(y, 194);
    GtkAllocation client;
    gtk_widget_get_allocation(toplevel, &client);
    EXPECT_EQ(client.width, 267);
    EXPECT_EQ(client.height, 287);

    struct Placed {
        const char* name;
        GtkWidget* widget;
        GdkRectangle bounds;
    };
    const Placed controls[] = {
        {"ButtonSend", window->ButtonSend->Widget(), {30, 29, 130, 49}},
        {"EditText", window->EditText->Widget(), {30, 96, 134, 32}},
        {"MemoLog", window->MemoLog->Widget(), {30, 128, 150, 138}},
    };
    auto expectInPlace = [&] {
        for (const Placed& c : controls) {
            SCOPED_TRACE(c.name);
            GtkAllocation a;
            gtk_widget_get_allocation(c.widget, &a);
            EXPECT_EQ(a.x, c.bounds.x);
            EXPECT_EQ(a.y, c.bounds.y);
            EXPECT_EQ(a.width, c.bounds.width);
            EXPECT_EQ(a.height, c.bounds.height);
        }
    };
    expectInPlace();

    GList* chain = nullptr;
    ASSERT_TRUE(gtk_container_get_focus_chain(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(toplevel))), &chain));
    std::vector<GtkWidget*> tabOrder;
    for (GList* c = chain; c; c = c->next) tabOrder.push_back(GTK_WIDGET(c->data));
    g_list_free(chain);
    EXPECT_EQ(tabOrder, (std::vector<GtkWidget*>{controls[0].widget, controls[1].widget, controls[2].widget}));

    gtk_window_resize(GTK_WINDOW(toplevel), 420, 390);
    ASSERT_TRUE(RunUntil([&] {
        gtk_widget_get_allocation(toplevel, &client);
        return client.width == 420 && client.height == 390;
    }));
    expectInPlace();
}

// GTK 2's field holds 65,534 bytes and cuts silently what goes beyond; the
// window says so at once, before the cut text can be sent.
TEST_F(TerminalWindow, SaysAtOnceWhenTheFieldCutsAnInsertion) {
    struct Case {
        const char* name;
        std::function<void(TEdit&)> insert;
        std::string message;  // empty: no message
    };
    const std::string umlauts = [] {
        std::string text;
        for (int i = 0; i < 40000; ++i) text += "\u00fc";
        return text;
    }();
    const Case cases[] = {
        {"set, one byte a character", [](TEdit& e) { e.SetText(std::string(65600, 'a')); },
         "Fehler: Text auf 65534 Zeichen gekürzt"},
        {"set, two bytes a character", [&](TEdit& e) { e.SetText(umlauts); }, "Fehler: Text auf 32767 Zeichen gekürzt"},
        {"pasted behind the text",
         [](TEdit& e) {
             const std::string paste(65530, 'b');
             gint position = e.Length();
             gtk_editable_insert_text(GTK_EDITABLE(e.Widget()), paste.data(), static_cast<gint>(paste.size()),
                                      &position);
         },
         "Fehler: Text auf 65534 Zeichen gekürzt"},
        {"fits exactly", [](TEdit& e) { e.SetText(std::string(65534, 'a')); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const size_t shown = dialogs.Texts().size();
        expectedDialogs = shown + (c.message.empty() ? 0 : 1);
        c.insert(*window->EditText);
        ASSERT_EQ(dialogs.Texts().size(), expectedDialogs);
        if (!c.message.empty()) {
            EXPECT_EQ(dialogs.Texts().back(), c.message);
        }
        Stop();
    }
}

// The device tests play the adapter with a pty behind /dev/ttyUSB0.
class TerminalWithDevice : public TerminalWindow {
public:
    void SetUp() override {
        const std::string why = DeviceTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Outside the private lock directory the lock path is the machine's, and
    // whatever is there belongs to someone else: a skipped test removes nothing.
    void TearDown() override {
        if (!DeviceTestsUnavailable().empty()) return;
        TerminalWindow::TearDown();
        Unplug();
        unlink(LockPath);
    }

    void PlugIn() {
        pty.emplace();
        link.emplace(pty->slavePath());
    }

    void Unplug() {
        link.reset();
        pty.reset();
    }

    // Opens the port with a click; the field's initial text goes out.
    void OpenWithAClick() {
        window->ButtonSend->Click();
        ASSERT_EQ(pty->receive(10), "EditText\r\n");
        ASSERT_EQ(ReadFile(LockPath), LockText(getpid()));
    }

    std::optional<Pty> pty;
    std::optional<DeviceLink> link;
};

TEST_F(TerminalWithDevice, SendsTheFieldAsOneLineAndLogsItUntilTheWindowCloses) {
    PlugIn();
    Start();
    for (const std::string text : {"Hallo Welt", "", "Grüße \t 42"}) {
        SCOPED_TRACE(text);
        window->EditText->SetText(text);
        window->ButtonSend->Click();
        EXPECT_EQ(pty->receive(text.size() + 2), text + "\r\n");
        EXPECT_EQ(Log().back(), "Gesendet: " + text);
        EXPECT_EQ(window->EditText->Text(), text);
    }
    EXPECT_EQ(ReadFile(LockPath), LockText(getpid()));
    Stop();
    EXPECT_FALSE(Exists(LockPath));
}

TEST_F(TerminalWithDevice, TouchesNoDeviceWithoutAClick) {
    PlugIn();
    Start();
    ASSERT_TRUE(RunTicks(3));
    EXPECT_FALSE(Exists(LockPath));
    Stop();
    EXPECT_FALSE(Exists(LockPath));
    EXPECT_EQ(pty->receive(1, 0), "");
}

// Every complete line that has arrived goes into the log on the next tick, so
// a device sending many lines a second is never shown further in the past.
TEST_F(TerminalWithDevice, LogsEveryCompleteLineOfATickInTheOrderReceived) {
    PlugIn();
    Start();
    OpenWithAClick();
    const size_t before = Log().size();
    pty->send("eins\r\n\r\nzwei\r\ndr");
    ASSERT_TRUE(RunUntil([&] { return Log().size() == before + 3; }));
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
              (std::vector<std::string>{"RX: eins", "RX: ", "RX: zwei"}));
    // All three came with one tick; the incomplete line waits for its end.
    EXPECT_EQ(
        std::count_if(logAfterTick.begin(), logAfterTick.end(),
                      [&](const std::vector<std::string>& l) { return l.size() > before && l.size() < before + 3; }),
        0);
    pty->send("ei\r\n");
    ASSERT_TRUE(RunUntil([&] { return Log().size() == before + 4; }));
    EXPECT_EQ(Log().back(), "RX: drei");
}

// An entry of ASCII text as the log shows it: a long one continues on further lines.
std::vector<std::string> AsLogLines(const std::string& entry) {
    std::vector<std::string> lines;
    const auto width = static_cast<size_t>(TMemoLines::MaxLineChars);
    for (size_t at = 0; at == 0 || at < entry.size(); at += width) lines.push_back(entry.substr(at, width));
    return lines;
}

std::vector<std::string> AsLogLines(const std::vector<std::string>& entries) {
    std::vector<std::string> lines;
    for (const std::string& entry : entries) {
        const std::vector<std::string> more = AsLogLines(entry);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

// The received text each tick showed: the new log lines' lengths without
// "RX: " and without the note of a cut entry.
std::vector<size_t> ShownPerTick(const std::vector<std::vector<std::string>>& logAfterTick, size_t before) {
    std::vector<size_t> shown;
    size_t previous = before;
    for (const std::vector<std::string>& log : logAfterTick) {
        size_t bytes = 0;
        for (size_t i = previous; i < log.size(); ++i) {
            const size_t cut = log[i].find(" [+");
            bytes += cut == std::string::npos ? log[i].size() : cut;
            if (log[i].starts_with("RX: ")) bytes -= 4;
        }
        shown.push_back(bytes);
        previous = log.size();
    }
    return shown;
}

// A flood of lines is shown over several ticks, none taking more than its
// share of bytes, and nothing is lost or reordered on the way: a line that
// does not fit a tick any more goes to the next one.
TEST_F(TerminalWithDevice, ShowsAFloodOfLinesOverTicksOfBoundedSizeWithoutLosingOne) {
    PlugIn();
    Start();
    OpenWithAClick();
    const size_t before = Log().size();
    std::vector<std::string> sent;
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        // Lengths from 1 to about 3,000 bytes, so that lines meet the bound at every offset.
        std::string line = "Zeile " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 37 % 2999), 'x');
        bytes += line + "\r\n";
        sent.push_back("RX: " + line);
    }
    const std::vector<std::string> expected = AsLogLines(sent);
    std::jthread peer([&] { pty->send(bytes); });
    ASSERT_TRUE(RunUntil([&] { return Log().size() >= before + expected.size(); }, 20000));
    peer.join();
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()), expected);
    size_t ticksShowing = 0;
    for (size_t shown : ShownPerTick(logAfterTick, before)) {
        EXPECT_LE(shown, TForm1::TickBytes);
        ticksShowing += shown > 0;
    }
    EXPECT_GE(ticksShowing, bytes.size() / TForm1::TickBytes + 1);
}

// A line longer than a tick may show is shown cut, with the count of the bytes
// left out; the lines around it keep their order and get ticks of their own.
TEST_F(TerminalWithDevice, ShowsALineLongerThanATickCutWithTheCountLeftOut) {
    PlugIn();
    Start();
    OpenWithAClick();
    const size_t before = Log().size();
    const std::string longLine = std::string(TForm1::TickBytes + 34464, 'L');
    const std::vector<std::string> expected = AsLogLines(std::vector<std::string>{
        "RX: vorher", "RX: " + std::string(TForm1::TickBytes, 'L') + " [+34464 Bytes nicht angezeigt]", "RX: nachher"});
    std::jthread peer([&] { pty->send("vorher\r\n" + longLine + "\r\nnachher\r\n"); });
    ASSERT_TRUE(RunUntil([&] { return Log().size() >= before + expected.size(); }, 20000));
    peer.join();
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()), expected);
    for (size_t shown : ShownPerTick(logAfterTick, before)) EXPECT_LE(shown, TForm1::TickBytes);
}

// A peer that keeps sending without a line end must not hold a tick: the
// ticks go on while it sends (the wait for a tick is only a guard against a
// hang), and once the line ends it is shown cut, every byte counted.
TEST_F(TerminalWithDevice, KeepsTickingWhileAPeerStreamsWithoutLineEnds) {
    PlugIn();
    Start();
    OpenWithAClick();
    const size_t before = Log().size();
    std::atomic<bool> stop{false};
    size_t streamed = 0;
    std::jthread peer([&] {
        const std::string piece(64, 's');
        while (!stop) {
            pty->send(piece);
            streamed += piece.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool ticked = RunTicks(20, 20000);
    stop = true;
    peer.join();
    ASSERT_TRUE(ticked) << "the ticks stopped while the peer was sending";
    EXPECT_EQ(Log().size(), before);
    pty->send("\r\n");
    const std::string entry = streamed > TForm1::TickBytes
                                  ? "RX: " + std::string(TForm1::TickBytes, 's') + " [+" +
                                        std::to_string(streamed - TForm1::TickBytes) + " Bytes nicht angezeigt]"
                                  : "RX: " + std::string(streamed, 's');
    const std::vector<std::string> expected = AsLogLines(entry);
    ASSERT_TRUE(RunUntil([&] { return Log().size() == before + expected.size(); }));
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()), expected);
}

TEST_F(TerminalWithDevice, LogsAnIncompleteLineOnlyOnceItsEndArrives) {
    PlugIn();
    Start();
    OpenWithAClick();
    const std::vector<std::string> before = Log();
    pty->send("hal");
    ASSERT_TRUE(RunTicks(5));
    EXPECT_EQ(Log(), before);
    pty->send("lo\r\n");
    ASSERT_TRUE(RunUntil([&] { return Log().size() == before.size() + 1; }));
    EXPECT_EQ(Log().back(), "RX: hallo");
}

// Opening flushes the device's input queue, so a reopen would lose bytes waiting there.
TEST_F(TerminalWithDevice, ClickWhileOpenSendsWithoutReopening) {
    PlugIn();
    Start();
    OpenWithAClick();
    window->TimerRx->SetEnabled(false);
    const int peek = open(pty->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_NE(peek, -1) << std::strerror(errno);
    auto waiting = [peek] {
        int count = 0;
        return ioctl(peek, FIONREAD, &count) == 0 ? count : -1;
    };
    pty->send("hal");
    ASSERT_TRUE(RunUntil([&] { return waiting() == 3; }));
    window->ButtonSend->Click();
    EXPECT_EQ(pty->receive(10), "EditText\r\n");
    EXPECT_EQ(waiting(), 3);
    close(peek);
    window->TimerRx->SetEnabled(true);
    pty->send("lo\r\n");
    EXPECT_TRUE(RunUntil([&] { return Log().back() == "RX: hallo"; }));
}

TEST_F(TerminalWithDevice, FailedSendIsShownAndNotLogged) {
    struct Case {
        const char* name;
        std::function<void(TerminalWithDevice&)> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"no adapter plugged in", [](TerminalWithDevice&) {},
         std::string("Fehler: Communication error 2: ") + std::strerror(ENOENT)},
        {"a running program holds the lock",
         [](TerminalWithDevice& t) {
             t.PlugIn();
             std::ofstream(LockPath) << LockText(1);
         },
         "Fehler: Communication error 9991: Port owned by other process"},
        {"adapter pulled while open",
         [](TerminalWithDevice& t) {
             t.PlugIn();
             t.window->TimerRx->SetEnabled(false);
             t.OpenWithAClick();
             t.pty->hangUp();
         },
         std::string("Fehler: Communication error 5: ") + std::strerror(EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        c.prepare(*this);
        const std::vector<std::string> before = Log();
        const std::string lockBefore = ReadFile(LockPath);
        expectedDialogs = dialogs.Texts().size() + 1;
        window->ButtonSend->Click();
        ASSERT_EQ(dialogs.Texts().size(), expectedDialogs);
        EXPECT_EQ(dialogs.Texts().back(), c.message);
        EXPECT_EQ(Log(), before);
        EXPECT_EQ(ReadFile(LockPath), lockBefore);
        Stop();
        Unplug();
        unlink(LockPath);
    }
}

// A pty has neither RS-485 nor low latency: the first click shows why and
// leaves the device closed, and so does the next one.
TEST_F(TerminalWithDevice, ADeviceWithoutTheLineModeAskedForShowsTheErrorAndStaysClosed) {
    struct Case {
        const char* name;
        bool* option;
        int refusal;  // ENOTTY; ENOSYS from an emulator that does not know the request
    };
    for (const Case& c : {Case{"--rs485", &TForm1::Rs485, tervane::test::Rs485RequestError()},
                          Case{"--low-latency", &TForm1::LowLatency, ENOTTY}}) {
        SCOPED_TRACE(c.name);
        *c.option = true;
        PlugIn();
        Start();
        for (int click = 0; click < 2; ++click) {
            expectedDialogs = dialogs.Texts().size() + 1;
            window->ButtonSend->Click();
            ASSERT_EQ(dialogs.Texts().size(), expectedDialogs);
            EXPECT_EQ(dialogs.Texts().back(),
                      "Fehler: Communication error " + std::to_string(c.refusal) + ": " + std::strerror(c.refusal));
            EXPECT_EQ(Log(), std::vector<std::string>{"MemoLog"});
            EXPECT_FALSE(Exists(LockPath));
            EXPECT_EQ(pty->receive(1, 0), "");
        }
        *c.option = false;
        Stop();
        Unplug();
    }
}

// Programs that only open the device, as screen does, are kept off while the window holds it.
TEST_F(TerminalWithDevice, HoldsTheDeviceInExclusiveModeWhileOpen) {
    PlugIn();
    Start();
    auto exclusive = [this] {
        // As root the open passes the mode by and can ask for it.
        const int fd = open(pty->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int on = -1;
        if (ioctl(fd, TIOCGEXCL, &on) != 0) on = -1;
        close(fd);
        return on;
    };
    if (geteuid() != 0) GTEST_SKIP() << "asking for the mode needs an open that passes it: root";
    const int before = exclusive();
    if (before == -1) GTEST_SKIP() << "the system cannot tell exclusive mode (TIOCGEXCL; qemu-arm lacks it)";
    EXPECT_EQ(before, 0);
    OpenWithAClick();
    EXPECT_EQ(exclusive(), 1);
    Stop();
    EXPECT_EQ(exclusive(), 0);
}

// A lock left by a program that died must not keep the user off the adapter.
TEST_F(TerminalWithDevice, TakesOverALockWhoseOwnerIsGone) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::ofstream(LockPath) << LockText(child);
    PlugIn();
    Start();
    OpenWithAClick();
    EXPECT_EQ(Log(), (std::vector<std::string>{"MemoLog", "Gesendet: EditText"}));
}

TEST_F(TerminalWithDevice, PulledAdapterClosesThePortOnceAndTheNextClickOpensItAgain) {
    PlugIn();
    Start();
    OpenWithAClick();
    const std::vector<std::string> before = Log();
    bool closedBeforeTheBox = false;
    dialogs.OnOpen = [&] { closedBeforeTheBox = !Exists(LockPath); };
    expectedDialogs = 1;
    pty->hangUp();
    ASSERT_TRUE(RunUntil([&] { return !dialogs.Texts().empty(); }));
    EXPECT_EQ(dialogs.Texts().front(), std::string("Fehler: Communication error 5: ") + std::strerror(EIO));
    EXPECT_TRUE(closedBeforeTheBox);
    ASSERT_TRUE(RunTicks(5));
    EXPECT_EQ(Log(), before);

    Pty replugged;
    link->Retarget(replugged.slavePath());
    window->ButtonSend->Click();
    EXPECT_EQ(replugged.receive(10), "EditText\r\n");
    EXPECT_EQ(ReadFile(LockPath), LockText(getpid()));
}

}  // namespace
