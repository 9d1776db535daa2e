// The widget layer on its own: scaling, the timer and the application-wide
// exception handler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "GuiTestSupport.h"
#include "MainIcon.h"
#include "tervane/gui/Application.h"
#include "tervane/gui/Timer.h"

using namespace tervane::gui;
using tervane::test::DialogAnswerer;
using tervane::test::RunUntil;

namespace {

// A window with a known layout: an edit at 5,7 sized 60 by 30, a memo whose first line is
// "MemoLog", and a timer, all read back by the tests below.
class TestForm : public TForm {
public:
    // CreateForm builds windows without arguments; the design density comes from here.
    static inline int DesignPpi = 96;
    // Static, so it outlives each test: a test that changes it or DesignPpi sets it back
    // afterwards.
    static inline bool FormScaled = true;

    TestForm()
        : TForm({.Caption = "Test", .Bounds = {10, 20, 300, 200}, .DesignTimePPI = DesignPpi, .Scaled = FormScaled}),
          Edit(Add<TEdit>(TBounds{5, 7, 60, 30}, 0, "")),
          Memo(Add<TMemo>(TBounds{5, 40, 100, 50}, 1, "MemoLog")),
          Timer(Add<TTimer>()) {}

    TEdit* Edit;
    TMemo* Memo;
    TTimer* Timer;
};

class GuiLayer : public testing::Test {
protected:
    // Builds a new application and its main window, then waits until the edit is mapped, so that
    // its allocation and events are real; a test may call this again after resetting app.
    void Start(bool scaled = true) {
        app = std::make_unique<TApplication>();
        app->SetScaled(scaled);
        app->Initialize(MAINICON);
        app->CreateForm(form);
        form->Show();
        ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(form->Edit->Widget()); }));
    }

    void TearDown() override {
        // Destroying the application destroys its windows, so form dangles from here on.
        app.reset();
        gdk_flush();  // the destroyed window leaves the display now, not at the next test's loop
    }

    std::unique_ptr<TApplication> app;
    TestForm* form = nullptr;
};

TEST_F(GuiLayer, ScalesControlsFromTheirDesignDensityToTheScreen) {
    struct Case {
        int designPpi;
        bool appScaled;
        bool formScaled;
        int factor;
    };
    // The factor is 2 only when the application and the window are both scaled and the design
    // density is 48 on a 96 ppi screen (96 / 48 = 2); turning either flag off, or designing at 96,
    // leaves 1.
    for (const Case& c :
         {Case{48, true, true, 2}, Case{48, false, true, 1}, Case{48, true, false, 1}, Case{96, true, true, 1}}) {
        SCOPED_TRACE(testing::Message() << "design " << c.designPpi << " ppi, application scaled " << c.appScaled
                                        << ", window scaled " << c.formScaled);
        TestForm::DesignPpi = c.designPpi;
        TestForm::FormScaled = c.formScaled;
        Start(c.appScaled);
        // Every factor above assumes this screen density of 96, the -dpi the private Xvfb is
        // started with.
        ASSERT_EQ(app->ScreenPPI(), 96);
        GtkAllocation a;
        gtk_widget_get_allocation(form->Edit->Widget(), &a);
        EXPECT_EQ(a.x, 5 * c.factor);
        EXPECT_EQ(a.y, 7 * c.factor);
        EXPECT_EQ(a.width, 60 * c.factor);
        EXPECT_EQ(a.height, 30 * c.factor);
        // The next pass needs a fresh window built with the new static values.
        app.reset();
    }
    TestForm::DesignPpi = 96;
    TestForm::FormScaled = true;
}

TEST_F(GuiLayer, MemoAppendsOneLineAtTheEndAndShowsBytesThatAreNotUtf8) {
    Start();
    TMemoLines& lines = form->Memo->Lines();
    lines.Add("eins");
    lines.Add("");
    lines.Add("RX: \xff\xfe");
    lines.Add(std::vector<std::string>{"zwei", "", "drei"});
    // "MemoLog" plus three single lines plus three from the vector makes 7; empty strings stay
    // lines of their own.
    EXPECT_EQ(lines.Count(), 7);
    std::vector<std::string> shown;
    for (int i = 0; i < lines.Count(); ++i) shown.push_back(lines[i]);
    // 0xff and 0xfe are not UTF-8, and each byte is shown as one U+FFFD.
    EXPECT_EQ(shown, (std::vector<std::string>{"MemoLog", "eins", "", "RX: \uFFFD\uFFFD", "zwei", "", "drei"}));
}

// A long line goes on in further lines of MaxLineChars characters, cut
// between characters, never inside one.
TEST_F(GuiLayer, MemoContinuesALongLineOnFurtherLines) {
    Start();
    TMemoLines& lines = form->Memo->Lines();
    const int width = TMemoLines::MaxLineChars;
    auto umlauts = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "\u00e4";
        return text;
    };
    lines.Add(std::string(static_cast<size_t>(width), 'a'));
    // Each umlaut is two bytes in UTF-8, so 2 * width + 88 of them split by characters into width,
    // width and 88, not by bytes; the first line of exactly width 'a' stays whole.
    lines.Add(umlauts(2 * width + 88));
    std::vector<std::string> shown;
    // Starting at 1 skips the memo's initial "MemoLog".
    for (int i = 1; i < lines.Count(); ++i) shown.push_back(lines[i]);
    EXPECT_EQ(shown, (std::vector<std::string>{std::string(static_cast<size_t>(width), 'a'), umlauts(width),
                                               umlauts(width), umlauts(88)}));
}

// Setting a value the timer already has must not restart it: a caller that
// keeps doing so faster than the interval would otherwise never see a tick.
TEST_F(GuiLayer, TimerRestartsOnlyWhenAValueChanges) {
    struct Case {
        const char* name;
        void (*set)(TTimer&);
    };
    for (const Case& c : {Case{"Enabled", [](TTimer& t) { t.SetEnabled(true); }},
                          Case{"Interval", [](TTimer& t) { t.SetInterval(60); }}}) {
        SCOPED_TRACE(c.name);
        Start();
        int ticks = 0;
        form->Timer->SetInterval(60);
        form->Timer->OnTimer = [&](TObject&) { ++ticks; };
        // Lives on this pass's stack, so the timeout source using it is removed before the pass
        // ends.
        std::pair<TTimer*, void (*)(TTimer&)> setter{form->Timer, c.set};
        // Every 10 ms sets a value the timer already has; with an interval of 60, a restart on
        // each call would push every tick back forever, so reaching three ticks proves no restart.
        const guint again = g_timeout_add(
            10,
            [](gpointer p) {
                auto* s = static_cast<std::pair<TTimer*, void (*)(TTimer&)>*>(p);
                s->second(*s->first);
                return gboolean(G_SOURCE_CONTINUE);
            },
            &setter);
        EXPECT_TRUE(RunUntil([&] { return ticks >= 3; }));
        g_source_remove(again);
        app.reset();
    }
}

const char* const DialogAdvice = "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";

TEST_F(GuiLayer, ExceptionEscapingATickIsShownAndOkCarriesOn) {
    Start();
    int ticks = 0;
    form->Timer->SetInterval(20);
    form->Timer->OnTimer = [&](TObject&) {
        // Only the first tick throws; ticks 2 and 3 show the timer keeps running once OK is
        // pressed.
        if (++ticks == 1) throw std::runtime_error("Kaputt");
    };
    DialogAnswerer answerer("OK");
    EXPECT_TRUE(RunUntil([&] { return ticks >= 3; }));
    // Exactly one dialog, whose text is the exception's message followed by the advice.
    EXPECT_EQ(answerer.Texts(), std::vector<std::string>{std::string("Kaputt") + DialogAdvice});
}

TEST_F(GuiLayer, ExceptionEscapingOnDestroyIsShownAndTheEndCarriesOn) {
    Start();
    TestForm* second = nullptr;
    app->CreateForm(second);
    bool mainDestroyed = false;
    // Throws while the application is torn down; the main window must still be destroyed and the
    // global Application cleared.
    second->OnDestroy = [](TObject&) { throw std::runtime_error("Gone wrong"); };
    form->OnDestroy = [&](TObject&) { mainDestroyed = true; };
    DialogAnswerer answerer("OK");
    app.reset();
    EXPECT_EQ(answerer.Texts(), std::vector<std::string>{std::string("Gone wrong") + DialogAdvice});
    EXPECT_TRUE(mainDestroyed);
    EXPECT_EQ(Application, nullptr);
}

TEST_F(GuiLayer, AbortOnTheExceptionDialogEndsTheProgramAtOnce) {
    // The threadsafe style runs the death test in a newly started copy of the test program instead
    // of a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Abort must end the process with EXIT_FAILURE; if it did not, RunUntil would time out and
    // exit(0) would fail the expectation.
    EXPECT_EXIT(
        {
            Start();
            form->Timer->SetInterval(20);
            form->Timer->OnTimer = [](TObject&) { throw std::runtime_error("Kaputt"); };
            DialogAnswerer answerer("Abort");
            RunUntil([] { return false; });
            std::exit(0);
        },
        testing::ExitedWithCode(EXIT_FAILURE), "");
}

}  // namespace
