// tervane-private-dev: the private /dev of the tests, for the scripts that
// run programs on devices of their own (tools/demo, the benchmarks). Run it
// as root in a private mount namespace (`unshare --mount --propagation
// private`); the /dev it makes lasts as long as that namespace.
#include <cstdio>
#include <iostream>
#include <string>

#include <tervane/BlockSerial.h>

#include "DevSandbox.h"

constexpr const char* Usage =
    "usage: tervane-private-dev (no arguments)\n"
    "       tervane-private-dev --help | --version\n"
    "Replaces /dev, in the caller's private mount namespace, with a tmpfs holding\n"
    "the few devices programs need and a devpts of its own. Needs root.\n";

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string argument = argv[1];
        if (argc == 2 && argument == "--help") {
            std::cout << Usage;
            return 0;
        }
        if (argc == 2 && argument == "--version") {
            std::cout << "tervane-private-dev, " << tervane::TBlockSerial().VersionText() << '\n';
            return 0;
        }
        std::cerr << "tervane-private-dev: unknown argument '" << argument << "'\n" << Usage;
        return 2;
    }
    const std::string problem = tervane::test::EnterDevSandbox();
    if (!problem.empty()) {
        std::fprintf(stderr, "tervane-private-dev: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}
