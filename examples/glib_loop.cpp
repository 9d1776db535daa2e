// A small terminal in a GLib main loop: what arrives on a serial device goes
// to standard output, and what is typed on standard input is sent, each LF as
// CR LF. The port joins the loop with g_unix_fd_add on its native_handle();
// its reads take only what is there, so the loop never blocks in the port.
// Ctrl-C or SIGTERM ends the loop (g_unix_signal_add).
//
//   tervane-glib-loop DEVICE
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <system_error>

#include <tervane/Port.h>

namespace {

constexpr const char* Usage =
    "usage: tervane-glib-loop DEVICE\n"
    "       tervane-glib-loop --help | --version\n"
    "  Shows what arrives on DEVICE (115200 baud) and sends what is typed, each\n"
    "  line ended by CR LF, until Ctrl-C.\n";

struct Terminal {
    tervane::Port port;
    GMainLoop* loop = nullptr;
    guint deviceWatch = 0;    // the loop's watch on the port, 0 once removed
    std::error_code failure;  // what ended the loop, if not a signal
};

// The device is readable (or hung up, which the read reports). What a read
// gathered but did not hand out is not on the descriptor, so the reads go on
// while available() counts any.
gboolean OnDevice(gint, GIOCondition, gpointer data) {
    auto& terminal = *static_cast<Terminal*>(data);
    std::array<std::byte, 4096> buffer;
    std::error_code& ec = terminal.failure;
    do {
        const std::size_t count = terminal.port.read_some(buffer, std::chrono::milliseconds(0), ec);
        if (ec) break;
        std::cout.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(count));
    } while (terminal.port.available(ec) > 0);
    std::cout.flush();
    if (!ec) return G_SOURCE_CONTINUE;
    g_main_loop_quit(terminal.loop);
    terminal.deviceWatch = 0;
    return G_SOURCE_REMOVE;
}

// Standard input has something, or has ended: then it is no longer watched.
gboolean OnTyped(gint fd, GIOCondition, gpointer data) {
    auto& terminal = *static_cast<Terminal*>(data);
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) return G_SOURCE_REMOVE;
    std::string text;
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(count)))
        text += c == '\n' ? "\r\n" : std::string(1, c);
    terminal.port.write(text, terminal.failure);
    if (!terminal.failure) return G_SOURCE_CONTINUE;
    g_main_loop_quit(terminal.loop);
    return G_SOURCE_REMOVE;
}

gboolean OnStop(gpointer data) {
    g_main_loop_quit(static_cast<Terminal*>(data)->loop);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "tervane-glib-loop, "
                  << "Tervane " << tervane::version() << '\n';
        return 0;
    }
    if (first.starts_with("-")) {
        std::cerr << "tervane-glib-loop: unknown option '" << first << "'\n" << Usage;
        return 2;
    }
    if (argc != 2) {
        std::cerr << Usage;
        return 2;
    }

    Terminal terminal;
    std::error_code ec;
    terminal.port = tervane::Port::open(argv[1], ec);
    if (ec) {
        std::cerr << "tervane-glib-loop: cannot open " << argv[1] << ": " << ec.message() << '\n';
        return 1;
    }
    terminal.loop = g_main_loop_new(nullptr, FALSE);
    terminal.deviceWatch =
        g_unix_fd_add(terminal.port.native_handle(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnDevice, &terminal);
    g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnTyped, &terminal);
    g_unix_signal_add(SIGINT, OnStop, &terminal);
    g_unix_signal_add(SIGTERM, OnStop, &terminal);
    std::cerr << "tervane-glib-loop: connected to " << argv[1] << "; Ctrl-C ends\n";

    g_main_loop_run(terminal.loop);
    g_main_loop_unref(terminal.loop);
    // The loop's watch on the descriptor goes before the descriptor does.
    if (terminal.deviceWatch != 0) g_source_remove(terminal.deviceWatch);
    if (terminal.failure) {
        std::cerr << "tervane-glib-loop: " << argv[1] << ": " << terminal.failure.message() << '\n';
        return 1;
    }
    terminal.port.close(ec);
    if (ec) {
        std::cerr << "tervane-glib-loop: cannot close " << argv[1] << ": " << ec.message() << '\n';
        return 1;
    }
}
