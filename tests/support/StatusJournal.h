// The calls of a port's status hook, in order, as tests record and compare them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tervane/BlockSerial.h"

namespace tervane::test {

struct Status {
    THookSerialReason reason;
    std::string value;
    bool operator==(const Status&) const = default;
};

inline void PrintTo(const Status& s, std::ostream* out) { *out << "{" << int(s.reason) << ", " << s.value << "}"; }

// Declare it before the port: the port's destruction still reports to it.
struct StatusJournal {
    std::vector<Status> calls;

    // Records every call of the port's hook; a call on behalf of another port fails the test.
    void attach(TBlockSerial& port) {
        port.SetOnStatus([this, &port](TBlockSerial& sender, THookSerialReason reason, const std::string& value) {
            EXPECT_EQ(&sender, &port);
            calls.push_back({reason, value});
        });
    }
    std::vector<std::string> values(THookSerialReason reason) const {
        std::vector<std::string> out;
        for (const Status& s : calls)
            if (s.reason == reason) out.push_back(s.value);
        return out;
    }
};

}  // namespace tervane::test
