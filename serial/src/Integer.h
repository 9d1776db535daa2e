// Decimal conversion of device names and lock files.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace tervane {

// The value of text as a decimal integer, leading blanks and a sign allowed;
// fallback when text is anything else or does not fit 32 bits.
inline int32_t ParseInteger(const std::string& text, int32_t fallback) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return fallback;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (*first == '+' && first + 1 != last && first[1] != '-') ++first;
    int32_t value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return fallback;
    return value;
}

}  // namespace tervane
