// tervane-terminal-heap: the terminal's heap in use, measured inside the
// program with mallinfo2, once its window is up and again after it has logged
// a number of received lines (100,000 unless given). A pty plays the device,
// sending numbered lines as fast as the terminal takes them; its lock file
// goes to a private /var/lock. A development tool beside the terminal, not
// installed; run it as root on a display (Xvfb).
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "Form1.h"
#include "LockSandbox.h"
#include "MainIcon.h"
#include "tervane/gui/Application.h"

namespace {

constexpr const char* Usage =
    "usage: tervane-terminal-heap [LINES]\n"
    "       tervane-terminal-heap --help | --version\n"
    "  The terminal's heap in use once its window is up and after it has logged\n"
    "  LINES received lines (100000 unless given). Run it as root, on a display.\n";

size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Run {
    tervane::gui::TApplication* application;
    int master;
    int lines;
    int ticks = 0;
    size_t atStart = 0;
    std::thread peer;
};

void SendLines(int master, int lines) {
    std::string batch;
    char line[32];
    for (int i = 1; i <= lines; ++i) {
        batch.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "line %06d\r\n", i)));
        if (batch.size() > 4000 || i == lines) {
            for (size_t done = 0; done < batch.size();) {
                const ssize_t n = write(master, batch.data() + done, batch.size() - done);
                if (n > 0) done += static_cast<size_t>(n);
                else if (n == -1) return;
            }
            batch.clear();
        }
    }
}

gboolean Tick(gpointer data) {
    Run& run = *static_cast<Run*>(data);
    // A second after the window is shown, the start is over: measured, and
    // the device opened as a click opens it.
    if (++run.ticks == 10) {
        run.atStart = HeapInUse();
        Form1->ButtonSendClick(*Form1);
        run.peer = std::thread(SendLines, run.master, run.lines);
    }
    // The initial line, the line sent and every line received.
    if (run.ticks > 10 && Form1->MemoLog->Lines().Count() >= run.lines + 2) {
        const size_t atEnd = HeapInUse();
        std::printf("heap in use after start: %zu bytes\nheap in use after %d received lines: %zu bytes\n", run.atStart,
                    run.lines, atEnd);
        run.application->Terminate();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string argument = argc > 1 ? argv[1] : "100000";
    if (argument == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (argument == "--version") {
        std::cout << "tervane-terminal-heap, " << tervane::TBlockSerial().VersionText() << '\n';
        return 0;
    }
    if (argc > 2 || argument.empty() || argument.size() > 9 ||
        argument.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "tervane-terminal-heap: unknown argument '" << argv[argc - 1] << "'\n" << Usage;
        return 2;
    }
    const int lines = std::stoi(argument);
    const std::string why = tervane::test::EnterLockSandbox();
    if (!why.empty()) {
        std::fprintf(stderr, "tervane-terminal-heap: %s\n", why.c_str());
        return 1;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1) {
        std::perror("tervane-terminal-heap: pty");
        return 1;
    }
    TForm1::DevicePath = ptsname(master);
    // Any rate will do on a pty; this one has a speed code every system knows.
    TForm1::Baud = 115200;

    // As the terminal's main.
    tervane::gui::TApplication application;
    application.SetScaled(true);
    application.Initialize(MAINICON);
    application.CreateForm(Form1);
    Run run{&application, master, lines, 0, 0, {}};
    g_timeout_add(100, Tick, &run);
    application.Run();
    // The peer is done: every line it sent was logged.
    run.peer.join();
    return 0;
}
