// The terminal's window driven in-process: its layout, sending on a click,
// logging received lines on ticks, and how it meets a failing device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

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

    bool RunTicks(size_t count) {
        const size_t target = logAfterTick.size() + count;
        return RunUntil([&] { return logAfterTick.size() >= target; });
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

// The device tests play the adapter with a pty behind /dev/ttyUSB0.
class TerminalWithDevice : public TerminalWindow {
public:
    void SetUp() override {
        const std::string why = DeviceTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override {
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

TEST_F(TerminalWithDevice, LogsOneReceivedLinePerTickInTheOrderReceived) {
    PlugIn();
    Start();
    OpenWithAClick();
    const size_t before = Log().size();
    pty->send("eins\r\n\r\nzwei\r\n");
    ASSERT_TRUE(RunUntil([&] { return Log().size() == before + 3; }));
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
              (std::vector<std::string>{"RX: eins", "RX: ", "RX: zwei"}));
    // Each entry came with a tick of its own, on successive ticks.
    size_t first = 0;
    while (logAfterTick[first].size() == before) ++first;
    ASSERT_LE(first + 2, logAfterTick.size() - 1);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(logAfterTick[first + i].size(), before + 1 + i);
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
        {"another program holds the lock",
         [](TerminalWithDevice& t) {
             t.PlugIn();
             std::ofstream(LockPath) << "      4242\n";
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
