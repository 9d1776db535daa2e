/*
 * Reads and replaces whole files, tests whether a path exists and counts open descriptors; the
 * functions share no state.
 */
#include "Files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tervane::test {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // An unopened file inserts nothing, so the result is then empty.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing first lets a failed final flush show in the stream's state before the check.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "writing " + path);
}

bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

size_t OpenDescriptorCount() {
    // The listing holds a descriptor of its own while it runs, every time alike.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace tervane::test
