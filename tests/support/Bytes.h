// Byte strings for tests: written out as values, or a pattern that shows a
// lost, doubled or shifted piece wherever it lands.
#pragma once

#include <cstddef>
#include <cstdio>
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

// The bytes as hex digits, two a byte, so that a failed comparison shows
// every byte, control characters and 0xFF included.
inline std::string Hex(const std::string& bytes) {
    std::string text;
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

}  // namespace tervane::test
