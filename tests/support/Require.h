// A condition that must hold, for code that runs where no test framework is:
// the fuzz targets and the fake devices. A broken one ends the run with its
// place, which libFuzzer keeps with the input and a test reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tervane::test {

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace tervane::test

#define REQUIRE(condition) ((condition) ? void() : ::tervane::test::Broken(#condition, __FILE__, __LINE__))
