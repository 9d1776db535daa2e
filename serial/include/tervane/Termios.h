// The terminal attributes of a device, as TBlockSerial holds and exchanges them.
#pragma once

#include <cstdint>

namespace tervane {

// The device's terminal attributes, in the layout the Linux kernel exchanges
// them (termios2: mode words, line discipline, 19 control characters and the
// two speed words used with arbitrary rates).
struct TTermios {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
    uint32_t c_ispeed;
    uint32_t c_ospeed;
};

}  // namespace tervane
