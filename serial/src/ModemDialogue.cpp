// The modem command dialogue: a command line out, reply lines in up to the
// final verbose result code.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// Gives a flag its earlier value back on every way out, exceptions included.
class RestoreFlag {
public:
    RestoreFlag(bool& flag, bool temporary) : flag_(flag), saved_(flag) { flag_ = temporary; }
    ~RestoreFlag() { flag_ = saved_; }
    RestoreFlag(const RestoreFlag&) = delete;
    RestoreFlag& operator=(const RestoreFlag&) = delete;

private:
    bool& flag_;
    bool saved_;
};

bool EndsDialling(const std::string& line) {
    return line == "NO CARRIER" || line == "ERROR" || line == "BUSY" || line == "NO DIALTONE";
}

}  // namespace

std::string TBlockSerial::ModemCommand(const std::string& command) {
    return DialogueWithModem(command, atTimeout_, Dialogue::Command);
}

std::string TBlockSerial::ModemConnect(const std::string& command) {
    // Dialling may take long; the product is clamped so that a large AtTimeout
    // cannot wrap round to a negative or tiny wait.
    const int64_t lineTimeout = std::clamp<int64_t>(int64_t{atTimeout_} * 90, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max());
    return DialogueWithModem(command, static_cast<int32_t>(lineTimeout), Dialogue::Dial);
}

std::string TBlockSerial::DialogueWithModem(const std::string& command, int32_t lineTimeout, Dialogue dialogue) {
    std::string reply;
    modemResultOk_ = false;
    // Modems end their lines with CR, LF or both, depending on their settings.
    RestoreFlag convertLineEnd(convertLineEnd_, true);
    WriteText(command + '\r');
    for (;;) {
        const std::string line = ReadLine(lineTimeout);
        // A line equal to the command is the modem's echo of it.
        if (line != command) reply += line + "\r\n";
        if (dialogue == Dialogue::Dial) {
            if (EndsDialling(line)) break;
            if (line.starts_with("CONNECT")) {
                modemResultOk_ = true;
                break;
            }
        } else {
            if (line == "OK") {
                modemResultOk_ = true;
                break;
            }
            if (line == "ERROR") break;
        }
        if (lastError_ != ErrorNone) break;
    }
    return reply;
}

}  // namespace tervane
