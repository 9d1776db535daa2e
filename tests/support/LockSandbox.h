// A private mount namespace with a fresh tmpfs where /var/lock leads, so that
// tests taking device locks neither see nor touch the machine's own.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tervane::test {

// Must run while the process has a single thread: unshare refuses otherwise.
// Returns why the sandbox could not be entered, or "" when it is in place.
inline std::string EnterLockSandbox() {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (geteuid() != 0) return "needs root to enter a private mount namespace";
    if (unshare(CLONE_NEWNS) == -1) return failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) return failed("making / private");
    char target[PATH_MAX];
    if (realpath("/var/lock", target) == nullptr) return failed("resolving /var/lock");
    if (mount("tervane-lock", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        return failed(std::string("tmpfs on ") + target);
    return "";
}

}  // namespace tervane::test
