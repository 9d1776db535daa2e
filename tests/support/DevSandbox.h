// A private /dev for tests that put names there: a tmpfs over /dev in the
// process's own mount namespace, holding only what the tests and the programs
// they start need. Whatever a test makes there is seen by it and its children
// alone, and the machine's /dev is never touched.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tervane::test {

struct DevNode {
    const char* name;
    struct stat st;
};

// Fills the fresh tmpfs on /dev; returns why not, or "".
inline std::string FillDev(const std::vector<DevNode>& nodes) {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    for (const DevNode& n : nodes)
        if (mknod((std::string("/dev/") + n.name).c_str(), S_IFCHR | (n.st.st_mode & 07777), n.st.st_rdev) == -1)
            return failed(std::string("making /dev/") + n.name);
    // A devpts instance of its own: the tests' pseudo-terminals live there.
    if (mkdir("/dev/pts", 0755) == -1 ||
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "mode=0620,ptmxmode=0666") == -1 ||
        symlink("pts/ptmx", "/dev/ptmx") == -1)
        return failed("devpts on /dev/pts");
    if (mkdir("/dev/shm", 01777) == -1 ||
        mount("tervane-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        return failed("tmpfs on /dev/shm");
    const char* const links[][2] = {
        {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
    };
    for (const auto& link : links)
        if (symlink(link[0], link[1]) == -1) return failed(std::string("linking ") + link[1]);
    return "";
}

// Call after EnterLockSandbox, in the private mount namespace it made.
// Returns why the private /dev could not be made, or "" when it is in place.
inline std::string EnterDevSandbox() {
    // The character devices are made anew with the machine's numbers, read
    // before the tmpfs hides them.
    std::vector<DevNode> nodes{{"null", {}}, {"zero", {}}, {"full", {}}, {"random", {}}, {"urandom", {}}, {"tty", {}}};
    for (DevNode& n : nodes)
        if (stat((std::string("/dev/") + n.name).c_str(), &n.st) == -1)
            return std::string("/dev/") + n.name + ": " + std::strerror(errno);
    if (mount("tervane-dev", "/dev", "tmpfs", MS_NOSUID, "mode=755") == -1)
        return std::string("tmpfs on /dev: ") + std::strerror(errno);
    const std::string problem = FillDev(nodes);
    // Half a /dev would break the programs the tests start: the machine's comes back.
    if (!problem.empty()) umount2("/dev", MNT_DETACH);
    return problem;
}

}  // namespace tervane::test
