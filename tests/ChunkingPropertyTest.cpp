// The same bytes give the same reads however they are cut into chunks: lines,
// over-long lines, line ends split between chunks and counted reads between
// them equal the rules' results (ChunkedReads.h) in every chunking, every call
// that finds bytes waiting moves on, and each byte is handed out once, goes
// with an over-long line or still waits.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "ChunkedReads.h"

namespace tervane::test {
namespace {

using Script = std::vector<ScriptRead>;

ScriptRead Line() { return {ScriptRead::Line, "", 0}; }
ScriptRead Until(std::string terminator) { return {ScriptRead::Until, std::move(terminator), 0}; }
ScriptRead Text(int32_t length) { return {ScriptRead::Text, "", length}; }
ScriptRead Byte() { return {ScriptRead::Byte, "", 0}; }
ScriptRead Chunk() { return {ScriptRead::Chunk, "", 0}; }

bool HasChunkReads(const Script& script) {
    return std::any_of(script.begin(), script.end(), [](const ScriptRead& r) { return r.kind == ScriptRead::Chunk; });
}

std::string Shown(const std::string& bytes) {
    std::string out;
    for (char c : bytes) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string Shown(const std::vector<size_t>& cuts) {
    std::ostringstream out;
    out << "cut before";
    for (size_t at : cuts) out << ' ' << at;
    if (cuts.empty()) out << " nothing";
    return out.str();
}

std::string Shown(const std::vector<ReadResult>& results) {
    std::ostringstream out;
    for (const ReadResult& r : results) out << " [" << r.read << ": \"" << Shown(r.bytes) << "\" " << r.error << ']';
    return out.str();
}

// The bounds worth trying on a stream: none, 1, every line too long, and each
// length its lines have and one below it.
std::set<int32_t> Bounds(const std::string& stream, bool convert) {
    std::set<int32_t> bounds{0, 1, -1};
    LineRules rules(stream, convert, 0);
    for (size_t place = 0; auto line = rules.expect(place, Line()); ++place) {
        auto length = static_cast<int32_t>(line->bytes.size());
        bounds.insert(length);
        if (length > 1) bounds.insert(length - 1);
    }
    return bounds;
}

class Chunking : public ::testing::TestWithParam<bool> {
protected:
    bool convert() const { return GetParam(); }

    // Plays script over stream in one write and in each chunking given; every
    // play must keep the properties, and without chunk reads (whose size is the
    // chunking's) give the results of the one write.
    void expectSame(const std::string& stream, const Script& script, int32_t bound,
                    const std::vector<std::vector<size_t>>& chunkings) {
        const Played whole = Play(stream, {}, script, convert(), bound);
        ASSERT_TRUE(whole.broken.empty()) << "in one write: " << whole.broken.front();
        const bool comparable = !HasChunkReads(script);
        for (const std::vector<size_t>& cuts : chunkings) {
            const Played played = Play(stream, cuts, script, convert(), bound);
            ASSERT_TRUE(played.broken.empty()) << Shown(cuts) << ": " << played.broken.front();
            if (comparable) {
                ASSERT_EQ(played.results, whole.results) << Shown(cuts) << "\n  got     " << Shown(played.results)
                                                         << "\n  one write" << Shown(whole.results);
            }
        }
    }
};

// Every single cut and every pair of cuts of short streams: CR and LF apart,
// a line end split from its line, a line over the bound split anywhere.
TEST_P(Chunking, ShortStreamsGiveTheSameReadsInEveryChunking) {
    const std::string streams[] = {
        "abcdef\r\nnext\r\n", "a\r\nXY\nb\rc\n\rd", "\r\n\r\n\n\r\r", "ab\r\rcd\n\nef\r\n",
        "x--yz--w-\r\n",      "abcd\r\nefgh\rxy",   "\rOK\r\n+D\r\n",
    };
    const Script scripts[] = {
        {Line(), Line(), Line(), Line(), Line(), Line(), Line(), Line()},
        {Until("\r\n"), Line(), Until("\n"), Line(), Until("--"), Line(), Line(), Line()},
        {Line(), Byte(), Text(2), Line(), Until("--"), Text(3), Line(), Byte(), Line()},
        {Line(), Chunk(), Line(), Byte(), Chunk(), Line(), Chunk()},
    };
    for (const std::string& stream : streams) {
        std::vector<std::vector<size_t>> chunkings;
        for (size_t i = 1; i < stream.size(); ++i) {
            chunkings.push_back({i});
            for (size_t j = i + 1; j < stream.size(); ++j) chunkings.push_back({i, j});
        }
        for (int32_t bound : Bounds(stream, convert())) {
            for (const Script& script : scripts) {
                SCOPED_TRACE("stream \"" + Shown(stream) + "\", MaxLineLength " + std::to_string(bound));
                expectSame(stream, script, bound, chunkings);
                if (HasFailure()) return;
            }
        }
    }
}

std::string RandomStream(std::mt19937& rng) {
    std::uniform_int_distribution<size_t> size(0, 1500);
    std::uniform_int_distribution<int> pick(0, 99), letter('a', 'z');
    std::string stream(size(rng), '\0');
    for (char& c : stream) {
        int p = pick(rng);
        c = static_cast<char>(p < 8 ? '\r' : p < 16 ? '\n' : p < 19 ? '-' : letter(rng));
    }
    return stream;
}

Script RandomScript(std::mt19937& rng) {
    std::uniform_int_distribution<int> length(20, 200), kind(0, 9), text(0, 12);
    const std::string terminators[] = {"\n", "\r", "--", "a-"};
    Script script;
    for (int n = length(rng); n > 0; --n) {
        int k = kind(rng);
        if (k < 4) script.push_back(Line());
        else if (k < 6) script.push_back(Until(k == 4 ? "\r\n" : terminators[kind(rng) % 4]));
        else if (k < 8) script.push_back(Text(text(rng)));
        else script.push_back(Byte());
    }
    return script;
}

std::vector<size_t> RandomCuts(std::mt19937& rng, size_t size) {
    std::uniform_int_distribution<size_t> piece(1, 40);
    std::vector<size_t> cuts;
    for (size_t at = piece(rng); at < size; at += piece(rng)) cuts.push_back(at);
    return cuts;
}

// Random cuts of long streams, with counted reads and other terminators
// between the lines, and a bound taken from the stream's own lines.
TEST_P(Chunking, LongStreamsGiveTheSameReadsInRandomChunkings) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        const std::string stream = RandomStream(rng);
        Script script = RandomScript(rng);
        const std::set<int32_t> bounds = Bounds(stream, convert());
        auto bound = *std::next(bounds.begin(), static_cast<long>(rng() % bounds.size()));
        // Now and then chunk reads too, checked against the rules alone.
        if (seed % 4 == 0) script.insert(script.begin() + static_cast<long>(rng() % script.size()), Chunk());
        SCOPED_TRACE("seed " + std::to_string(seed) + ", MaxLineLength " + std::to_string(bound));
        expectSame(stream, script, bound, {RandomCuts(rng, stream.size()), RandomCuts(rng, stream.size())});
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(LineEnds, Chunking, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Converted" : "Plain"; });

}  // namespace
}  // namespace tervane::test
