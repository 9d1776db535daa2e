/*
 * Enters a private mount namespace with a fresh tmpfs at /var/lock's real path and keeps the
 * outcome for later queries.
 */
#include "LockSandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tervane::test {
namespace {

// Holds this reason until EnterLockSandbox runs, so a main that skipped it still shows up.
std::string problem = "the test main did not enter the lock sandbox";

std::string Enter() {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (geteuid() != 0) return "needs root to enter a private mount namespace";
    if (unshare(CLONE_NEWNS) == -1) return failed("unshare(CLONE_NEWNS)");
    // Without this, the tmpfs mounted below could propagate into the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) return failed("making / private");
    char target[PATH_MAX];
    if (realpath("/var/lock", target) == nullptr) return failed("resolving /var/lock");
    if (mount("tervane-lock", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        return failed(std::string("tmpfs on ") + target);
    return "";
}

}  // namespace

std::string EnterLockSandbox() {
    problem = Enter();
    return problem;
}

const std::string& LockSandboxProblem() { return problem; }

std::string LockText(int pid) {
    char text[16];
    // Pid 42 gives eight spaces, 42 and LF: 11 characters, within the buffer.
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

}  // namespace tervane::test
