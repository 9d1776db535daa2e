// LineBuffer's store against a plain string doing the same: any mix of
// appends, reads in place, consumes, replacements and hand-outs leaves the
// same bytes, across growth, compaction and the memory kept or given back.
#include <gtest/gtest.h>
#include <tervane/ByteQueue.h>

#include <algorithm>
#include <random>

namespace tervane::test {
namespace {

TEST(ByteQueue, KeepsTheBytesOfAPlainStringDoingTheSame) {
    for (unsigned seed = 1; seed <= 50; ++seed) {
        std::mt19937 rng(seed);
        // Sizes up to twice the memory an emptied queue keeps, so it is given back too.
        std::uniform_int_distribution<size_t> size(0, 140 * 1024), small(0, 300), op(0, 99);
        std::uniform_int_distribution<int> byte(0, 255);
        auto bytes = [&](size_t n) {
            std::string s(n, '\0');
            for (char& c : s) c = static_cast<char>(byte(rng));
            return s;
        };
        TByteQueue queue;
        std::string model;
        for (int step = 0; step < 400; ++step) {
            size_t n = op(rng) < 5 ? size(rng) : small(rng);
            int what = static_cast<int>(op(rng));
            size_t changes = queue.changes();
            if (what < 30) {
                std::string more = bytes(n);
                queue.append(more);
                model += more;
                EXPECT_EQ(queue.changes(), changes);
            } else if (what < 60) {
                // A read in place that fills only part of the room it asked for.
                std::string more = bytes(n);
                size_t used = n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n)(rng);
                std::copy_n(more.data(), used, queue.reserve(n));
                queue.commit(n, used);
                model += more.substr(0, used);
                EXPECT_EQ(queue.changes(), changes);
            } else if (what < 85) {
                size_t k = std::min(n, model.size());
                queue.consume(k);
                model.erase(0, k);
                EXPECT_NE(queue.changes(), changes);
            } else if (what < 92) {
                EXPECT_EQ(queue.take(), model);
                model.clear();
            } else if (what < 97) {
                std::string value = bytes(n);
                queue.assign(value);
                model = value;
                EXPECT_NE(queue.changes(), changes);
            } else {
                queue.clear();
                model.clear();
            }
            ASSERT_EQ(queue.view(), model) << "seed " << seed << ", step " << step;
            ASSERT_EQ(queue.size(), model.size());
            ASSERT_EQ(queue.empty(), model.empty());
        }
        EXPECT_EQ(queue.str(), model);
    }
}

}  // namespace
}  // namespace tervane::test
