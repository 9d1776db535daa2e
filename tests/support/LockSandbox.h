// A private mount namespace with a fresh tmpfs where /var/lock leads, so that
// tests taking device locks neither see nor touch the machine's own.
#pragma once

#include <string>

namespace tervane::test {

// Must run while the process has a single thread: unshare refuses otherwise.
// Returns why the sandbox could not be entered, or "" when it is in place.
std::string EnterLockSandbox();
// What the last EnterLockSandbox returned: why the tests that take a device
// lock cannot run here, or "" when they can.
const std::string& LockSandboxProblem();

// The lock file text of a process: its number right-aligned in 10 characters, LF.
std::string LockText(int pid);

}  // namespace tervane::test
