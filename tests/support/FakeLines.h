// Stand-ins for the terminal requests a pty rejects (TIOCMGET / TIOCMSET), and
// a journal of the line calls a port makes, in order.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "Sys.h"

namespace tervane::test {

// Plays the modem-line word of a device. Install it while a sys::ScopedCalls
// guard is alive; the entries point at this object, so it must outlive them.
struct FakeLines {
    int lines = 0;       // the word TIOCMGET reports
    int readError = 0;   // errno TIOCMGET fails with; 0 = succeeds
    int writeError = 0;  // errno TIOCMSET fails with; 0 = succeeds
    int reads = 0;
    std::vector<int> written;  // every word TIOCMSET was handed
    std::vector<std::string>* journal = nullptr;

    void install() {
        sys::calls().getModemLines = [this](int, int* word) {
            ++reads;
            if (journal) journal->push_back("get");
            if (readError) {
                errno = readError;
                return -1;
            }
            *word = lines;
            return 0;
        };
        sys::calls().setModemLines = [this](int, const int* word) {
            written.push_back(*word);
            if (journal) journal->push_back("set " + std::to_string(*word));
            if (writeError) {
                errno = writeError;
                return -1;
            }
            lines = *word;
            return 0;
        };
    }
};

}  // namespace tervane::test
