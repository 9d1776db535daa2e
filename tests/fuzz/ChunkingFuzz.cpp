// The chunking property on any input: a stream, a cut of it into chunks, a
// script of reads, ConvertLineEnd and MaxLineLength. The play over the cut
// keeps every property of ChunkedReads.h and, without chunk reads, gives the
// results of the same bytes in one write.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ChunkedReads.h"
#include "Require.h"

namespace tervane::fuzz {
namespace {

using test::Played;
using test::ScriptRead;

void RequireKept(const Played& played, const char* how) {
    if (played.broken.empty()) return;
    std::fprintf(stderr, "%s: %s\n", how, played.broken.front().c_str());
    REQUIRE(played.broken.empty());
}

}  // namespace

void Run(FuzzedDataProvider& input) {
    const bool convert = input.ConsumeBool();
    const int32_t bound = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<int32_t>(-1, 24);
    const auto cutMask = input.ConsumeIntegral<uint64_t>();  // bit n % 64: a cut before byte n
    const char* const terminators[] = {"\n", "\r", "--", "\r\n\r"};
    std::vector<ScriptRead> script;
    bool chunkReads = false;
    for (auto n = input.ConsumeIntegralInRange<int>(1, 24); n > 0; --n) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: script.push_back({ScriptRead::Line, "", 0}); break;
            case 1: script.push_back({ScriptRead::Until, "\r\n", 0}); break;
            case 2:
                script.push_back({ScriptRead::Until, terminators[input.ConsumeIntegralInRange<int>(0, 3)], 0});
                break;
            case 3: script.push_back({ScriptRead::Text, "", input.ConsumeIntegralInRange<int32_t>(0, 8)}); break;
            case 4: script.push_back({ScriptRead::Byte, "", 0}); break;
            default:
                script.push_back({ScriptRead::Chunk, "", 0});
                chunkReads = true;
                break;
        }
    }
    const std::string stream = input.ConsumeRemainingBytesAsString();
    std::vector<size_t> cuts;
    for (size_t at = 1; at < stream.size(); ++at)
        if ((cutMask >> (at % 64) & 1) != 0) cuts.push_back(at);

    const Played whole = test::Play(stream, {}, script, convert, bound);
    RequireKept(whole, "in one write");
    const Played chunked = test::Play(stream, cuts, script, convert, bound);
    RequireKept(chunked, "in chunks");
    REQUIRE(chunkReads || chunked.results == whole.results);
}

}  // namespace tervane::fuzz
