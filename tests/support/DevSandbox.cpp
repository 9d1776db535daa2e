#include "DevSandbox.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tervane::test {
namespace {

struct DevNode {
    const char* name;
    struct stat st;
};

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The id of the first mount on / in the mount namespace of a process: a new
// namespace holds copies of the mounts under new ids. "" when unknown.
std::string RootMountId(const std::string& process) {
    std::ifstream info("/proc/" + process + "/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (mountPoint == "/") return id;
    }
    return "";
}

// A tmpfs on /dev in the machine's namespace would hide its devices from everyone.
std::string RequirePrivateNamespace() {
    const std::string own = RootMountId("self");
    const std::string machine = RootMountId("1");
    if (own.empty() || machine.empty()) return "cannot tell this mount namespace from the machine's";
    if (own == machine) return "not in a private mount namespace: /dev stays the machine's";
    return "";
}

// Fills the fresh tmpfs on /dev; returns why not, or "".
std::string FillDev(const std::vector<DevNode>& nodes) {
    for (const DevNode& n : nodes)
        if (mknod((std::string("/dev/") + n.name).c_str(), S_IFCHR | (n.st.st_mode & 07777), n.st.st_rdev) == -1)
            return Failed(std::string("making /dev/") + n.name);
    // A devpts instance of its own: the pseudo-terminals made here live there.
    if (mkdir("/dev/pts", 0755) == -1 ||
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "mode=0620,ptmxmode=0666") == -1 ||
        symlink("pts/ptmx", "/dev/ptmx") == -1)
        return Failed("devpts on /dev/pts");
    if (mkdir("/dev/shm", 01777) == -1 ||
        mount("tervane-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        return Failed("tmpfs on /dev/shm");
    const char* const links[][2] = {
        {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
    };
    for (const auto& link : links)
        if (symlink(link[0], link[1]) == -1) return Failed(std::string("linking ") + link[1]);
    return "";
}

}  // namespace

std::string EnterDevSandbox() {
    if (std::string problem = RequirePrivateNamespace(); !problem.empty()) return problem;
    // The character devices are made anew with the machine's numbers, read
    // before the tmpfs hides them.
    std::vector<DevNode> nodes{{"null", {}}, {"zero", {}}, {"full", {}}, {"random", {}}, {"urandom", {}}, {"tty", {}}};
    for (DevNode& n : nodes)
        if (stat((std::string("/dev/") + n.name).c_str(), &n.st) == -1) return Failed(std::string("/dev/") + n.name);
    if (mount("tervane-dev", "/dev", "tmpfs", MS_NOSUID, "mode=755") == -1) return Failed("tmpfs on /dev");
    const std::string problem = FillDev(nodes);
    // Half a /dev would break the programs started there: the machine's comes back.
    if (!problem.empty()) umount2("/dev", MNT_DETACH);
    return problem;
}

}  // namespace tervane::test
