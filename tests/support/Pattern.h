// Test data that shows a lost, doubled or shifted piece wherever it lands.
#pragma once

#include <cstddef>
#include <string>

namespace tervane::test {

// Every byte value, in an order that shows a lost, doubled or shifted piece.
inline std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

}  // namespace tervane::test
