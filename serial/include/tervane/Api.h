// The mark of the library's interface. The library is built with hidden
// visibility: only what carries TERVANE_API is exported from it, so its
// internals (the system-call seam among them) stay its own.
#pragma once

#define TERVANE_API __attribute__((visibility("default")))
