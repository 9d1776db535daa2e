#include "GuiTestSupport.h"

#include "DevSandbox.h"
#include "LockSandbox.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tervane::test {

namespace {

std::string lockDirProblem = "the test main did not set up a private lock directory";

}  // namespace

std::string EnterPrivateLockDir() {
    lockDirProblem = EnterLockSandbox();
    if (lockDirProblem.empty()) lockDirProblem = EnterDevSandbox();
    // The display's socket in a folder of this namespace alone: an Xvfb of
    // another process ending with the same display number would remove the
    // socket file it takes for its own.
    if (lockDirProblem.empty()) {
        if (mkdir("/tmp/.X11-unix", 01777) == 0) chmod("/tmp/.X11-unix", 01777);  // as an X server makes it
        if (mount("tervane-x11", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") == -1)
            lockDirProblem = std::string("mounting over /tmp/.X11-unix: ") + std::strerror(errno);
    }
    return lockDirProblem;
}

const std::string& LockDirUnavailable() { return lockDirProblem; }

// -displayfd 1: Xvfb says the display's number on its standard output.
// -noreset: a server that resets when its last client has gone refuses
// connections meanwhile, and a program started just after another ended
// (slowly, under emulation) could not open the display.
PrivateDisplay::PrivateDisplay()
    : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-dpi", "96", "-nolisten", "tcp", "-noreset"},
              SIGTERM) {
    const std::string number = server_.readLine(10000);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    setenv("DISPLAY", (":" + number).c_str(), 1);
}

// The device paths are made in the private /dev, where nothing of the machine's is.
std::string DeviceTestsUnavailable() { return LockDirUnavailable(); }

DeviceLink::DeviceLink(const std::string& target, std::string path) : target_(target), path_(std::move(path)) {
    if (symlink(target.c_str(), path_.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path_);
}

DeviceLink::~DeviceLink() { Remove(); }

void DeviceLink::Retarget(const std::string& target) {
    Remove();
    target_ = target;
    if (symlink(target.c_str(), path_.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path_);
}

// Only the link this object made is removed.
void DeviceLink::Remove() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path_.c_str(), buffer, sizeof buffer);
    if (n >= 0 && std::string(buffer, static_cast<size_t>(n)) == target_) unlink(path_.c_str());
}

bool RequestClose(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XCloseDisplay(display);
    return sent;
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Wakes the loop now and then, so that the deadline is seen without events.
    const guint wake = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

DialogAnswerer::DialogAnswerer(std::string button)
    : button_(std::move(button)), source_(g_timeout_add(10, Poll, this)) {}

DialogAnswerer::~DialogAnswerer() { g_source_remove(source_); }

gboolean DialogAnswerer::Poll(gpointer self) {
    auto& answerer = *static_cast<DialogAnswerer*>(self);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* dialog = GTK_WIDGET(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(dialog) || !gtk_widget_get_mapped(dialog)) continue;
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        answerer.texts_.emplace_back(text ? text : "");
        g_free(text);
        if (answerer.OnOpen) answerer.OnOpen();
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
        for (GList* b = buttons; b; b = b->next)
            if (answerer.button_ == gtk_button_get_label(GTK_BUTTON(b->data))) gtk_button_clicked(GTK_BUTTON(b->data));
        g_list_free(buttons);
        break;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

}  // namespace tervane::test
