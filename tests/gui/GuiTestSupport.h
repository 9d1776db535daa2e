// What the window tests share: a private X display, lock directory and /dev
// set up by the test main, the device path as a link to a pty, running the GTK main
// loop until a condition holds, and answering modal dialogs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "LockSandbox.h"

namespace tervane::test {

constexpr const char* DevicePath = "/dev/ttyUSB0";
constexpr const char* LockPath = "/var/lock/LCK..ttyUSB0";

// Called by the test main while the process is still single-threaded: a private
// mount namespace with a tmpfs on the lock directory and a private /dev, where
// the tests' device links and pseudo-terminals stay. Returns why not, or "".
std::string EnterPrivateLockDir();
// Why lock-file tests cannot run here, or "" when they can.
const std::string& LockDirUnavailable();

// An Xvfb at 96 pixels per inch on a display it picks itself; DISPLAY names it.
class PrivateDisplay {
public:
    PrivateDisplay();

private:
    ChildProcess server_;
};

// Why the device tests must be skipped (not root, or no private lock directory
// and /dev), or "" when they can run.
std::string DeviceTestsUnavailable();

// A device path (DevicePath unless given) as a symbolic link to a pty slave;
// only made where nothing exists.
class DeviceLink {
public:
    explicit DeviceLink(const std::string& target, std::string path = DevicePath);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Points the link at another pty, as when an adapter is plugged in again.
    void Retarget(const std::string& target);

private:
    void Remove();

    std::string target_;
    std::string path_;
};

// Sends a window what a window manager sends when the user closes it.
bool RequestClose(unsigned long window);

// Runs the GTK main loop until done() holds or timeoutMs passes; returns done().
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// While it exists, answers every modal message dialog that opens by clicking
// the button with the given label, and keeps the dialogs' texts. OnOpen, when
// set, runs first, inside the dialog's own event loop.
class DialogAnswerer {
public:
    explicit DialogAnswerer(std::string button);
    ~DialogAnswerer();
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;

    const std::vector<std::string>& Texts() const { return texts_; }

    std::function<void()> OnOpen;

private:
    static gboolean Poll(gpointer self);

    std::string button_;
    std::vector<std::string> texts_;
    guint source_;
};

}  // namespace tervane::test
