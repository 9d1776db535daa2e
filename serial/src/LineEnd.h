// The line-end scan of line-end conversion.
#pragma once

#include <cstddef>
#include <string_view>

namespace tervane {

struct LineEnd {
    size_t position = std::string_view::npos;  // 0-based; npos when none was found
    size_t length = 0;                         // 1 or 2
    bool found() const { return position != std::string_view::npos; }
};

// The first CR or LF at or after from. CR LF and LF CR are one line end; a
// lone CR or LF, also as the last byte of data, is a line end of its own.
inline LineEnd FindLineEnd(std::string_view data, size_t from = 0) {
    size_t at = data.find_first_of("\r\n", from);
    if (at == std::string_view::npos) return {};
    bool pair = at + 1 < data.size() && (data[at + 1] == '\r' || data[at + 1] == '\n') && data[at + 1] != data[at];
    return {at, pair ? size_t{2} : size_t{1}};
}

}  // namespace tervane
