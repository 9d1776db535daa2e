// Byte strings for tests: written out as values, or a pattern that shows a
// lost, doubled or shifted piece wherever it lands.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace tervane::test {

// The bytes of the given values, in order.
inline std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

// Every byte value, in an order that shows a lost, doubled or shifted piece.
inline std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

}  // namespace tervane::test
