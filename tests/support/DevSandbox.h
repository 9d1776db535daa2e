// A private /dev for tests and scripts that put names there: a tmpfs over /dev
// in the process's own mount namespace, holding only what the tests and the
// programs they start need. Whatever is made there is seen by the namespace
// alone, and the machine's /dev is never touched.
#pragma once

#include <string>

namespace tervane::test {

// Call in a private mount namespace (after EnterLockSandbox, or under
// `unshare --mount --propagation private`); refuses in the machine's own.
// Returns why the private /dev could not be made, or "" when it is in place.
std::string EnterDevSandbox();

}  // namespace tervane::test
