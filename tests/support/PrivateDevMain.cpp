// tervane-private-dev: the private /dev of the tests, for the scripts that
// run programs on devices of their own (tools/demo, the benchmarks). Run it
// as root in a private mount namespace (`unshare --mount --propagation
// private`); the /dev it makes lasts as long as that namespace.
#include <cstdio>
#include <string>

#include "DevSandbox.h"

int main(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s (no arguments)\n", argv[0]);
        return 2;
    }
    const std::string problem = tervane::test::EnterDevSandbox();
    if (!problem.empty()) {
        std::fprintf(stderr, "tervane-private-dev: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}
