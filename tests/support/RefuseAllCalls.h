// A seam on which every system call fails the run, for code that must touch
// none but those a test gives a meaning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Sys.h"

namespace tervane::test {

// A system call that no fake stands for: the run would reach the real system.
[[noreturn]] inline void Unexpected(const char* call) {
    std::fprintf(stderr, "unexpected system call: %s\n", call);
    std::abort();
}

// Call under a sys::ScopedCalls guard.
inline void RefuseAllCalls() {
    sys::Calls& c = sys::calls();
#define TERVANE_SYS_CALL(name, Return, parameters, real) c.name = [](auto&&...) -> Return { Unexpected(#name); };
#include "SysCalls.def"
}

}  // namespace tervane::test
