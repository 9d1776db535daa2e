// The window tests run on their own Xvfb, in a mount namespace whose lock
// directory and /dev are private tmpfs mounts, so that the machine's display,
// /run/lock and /dev stay untouched.
#include <gtest/gtest.h>

#include "GuiTestSupport.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // unshare(CLONE_NEWNS) works only while the process has a single thread.
    tervane::test::EnterPrivateLockDir();
    tervane::test::PrivateDisplay display;
    return RUN_ALL_TESTS();
}
