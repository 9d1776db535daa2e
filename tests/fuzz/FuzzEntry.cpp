// The libFuzzer entry of every target: each target defines Run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

namespace tervane::fuzz {
void Run(FuzzedDataProvider& input);
}  // namespace tervane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    tervane::fuzz::Run(input);
    return 0;
}
