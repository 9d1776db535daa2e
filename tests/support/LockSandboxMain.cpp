// The main of the test programs that take device locks: the sandbox is
// entered before GoogleTest starts any thread.
#include <gtest/gtest.h>

#include "LockSandbox.h"

int main(int argc, char** argv) {
    tervane::test::EnterLockSandbox();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
