// Whole files as byte strings, whether a path exists and the descriptors
// held, for tests that check what the library left behind.
#pragma once

#include <cstddef>
#include <string>

namespace tervane::test {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with bytes, making it when missing; throws
// std::system_error when it cannot.
void WriteFile(const std::string& path, const std::string& bytes);
// True for anything at path, a dangling link included.
bool Exists(const std::string& path);
// How many descriptors the process holds, for tests that show none is left behind.
size_t OpenDescriptorCount();

}  // namespace tervane::test
