// Every program of the project answers --help and --version on standard
// output with status 0, and refuses an unknown option on standard error with
// status 2, before it touches a display or a device.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "tervane/BlockSerial.h"

namespace tervane::test {
namespace {

// Splits the comma-separated TERVANE_PROGRAMS list into one path per program. An empty list yields
// no paths, and the test below then checks nothing.
std::vector<std::string> Programs() {
    std::vector<std::string> programs;
    std::istringstream list(TERVANE_PROGRAMS);
    for (std::string path; std::getline(list, path, ',');) programs.push_back(path);
    return programs;
}

struct Outcome {
    int status;
    std::string firstLine;
    std::string errors;
};

// Reads the first line of standard output, then waits for the exit status, then collects standard
// error. Each of the first two steps is given 10000.
Outcome RunWithOption(const std::string& program, const std::string& option) {
    ChildProcess child({program, option}, SIGKILL, ChildStreams::OutputAndErrors);
    Outcome outcome;
    outcome.firstLine = child.readLine(10000);
    outcome.status = child.wait(10000);
    outcome.errors = child.errorOutput();
    return outcome;
}

TEST(ProgramOptions, HelpAndVersionGoToStandardOutputAndBadOptionsToStandardError) {
    const std::string version = TBlockSerial().VersionText();
    for (const std::string& program : Programs()) {
        // The name is the part after the last '/'. When there is no slash, rfind gives npos, npos
        // + 1 wraps to 0, and the whole path is the name.
        const std::string name = program.substr(program.rfind('/') + 1);
        SCOPED_TRACE(name);
        struct Case {
            std::string option;
            int status;
            std::string firstLine;  // of standard output
            std::string errorsHold;
        };
        // An empty firstLine means standard output must be empty. An empty errorsHold means
        // standard error must be empty. Otherwise errorsHold must appear somewhere in standard
        // error.
        const Case cases[] = {
            {"--help", 0, "usage: " + name + " ", ""},
            {"--version", 0, name + ", " + version, ""},
            {"--no-such-option", 2, "", "'--no-such-option'"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.option);
            const Outcome outcome = RunWithOption(program, c.option);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_TRUE(outcome.firstLine.starts_with(c.firstLine)) << outcome.firstLine;
            // starts_with("") always holds, so for the bad option only this check makes the output
            // empty. For --help it requires some output.
            EXPECT_EQ(outcome.firstLine.empty(), c.firstLine.empty()) << outcome.firstLine;
            if (c.errorsHold.empty()) {
                EXPECT_EQ(outcome.errors, "");
            } else {
                EXPECT_NE(outcome.errors.find(c.errorsHold), std::string::npos) << outcome.errors;
            }
        }
    }
}

}  // namespace
}  // namespace tervane::test
