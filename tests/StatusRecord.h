// One call of the status hook, as tests record and compare them.
#pragma once

#include <ostream>
#include <string>

#include "tervane/BlockSerial.h"

namespace tervane::test {

struct Status {
    THookSerialReason reason;
    std::string value;
    bool operator==(const Status&) const = default;
};

inline void PrintTo(const Status& s, std::ostream* out) { *out << "{" << int(s.reason) << ", " << s.value << "}"; }

}  // namespace tervane::test
