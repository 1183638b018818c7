// The radix column of the cohomology engine against a plain reference: a
// map from key to the number of copies held.  pivot() must return the
// smallest key held an odd number of times, drop every key below it and
// keep one copy of it; reducedKeys() the keys held an odd number of times.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "persistence/engine/radix_column.hpp"

namespace {

using kelvo::persistence::RadixColumn;

struct Reference {
    std::map<std::uint64_t, std::size_t> copies;

    std::size_t held() const {
        std::size_t total = 0;
        for (const auto& [k, c] : copies) total += c;
        return total;
    }
    bool pivot(std::uint64_t& out) {
        while (!copies.empty()) {
            auto it = copies.begin();
            if (it->second % 2 == 1) {
                it->second = 1;
                out = it->first;
                return true;
            }
            copies.erase(it);
        }
        return false;
    }
    std::vector<std::uint64_t> reduced() const {
        std::vector<std::uint64_t> out;
        for (const auto& [k, c] : copies)
            if (c % 2 == 1) out.push_back(k);
        return out;
    }
};

// How the keys of a round are drawn above the current pivot p.
enum class Draw {
    Near,      // p + 0 .. 63: few buckets, many duplicates
    Anywhere,  // any key >= p: every bucket
    Mixed,     // half near p, half far above it, plus copies of p itself
};

struct Case {
    const char* name;
    unsigned seed;
    Draw draw;
    int rounds;
    int keysPerRound;
    int clearEvery;  // 0: never
};

std::uint64_t drawKey(std::mt19937_64& rng, Draw draw, std::uint64_t p) {
    const std::uint64_t room = ~std::uint64_t{0} - p;
    switch (draw) {
        case Draw::Near:
            return p + std::min<std::uint64_t>(rng() % 64, room);
        case Draw::Anywhere:
            return room == ~std::uint64_t{0} ? rng() : p + rng() % (room + 1);
        case Draw::Mixed:
        default: {
            const std::uint64_t r = rng() % 8;
            if (r == 0) return p;
            if (r < 4) return p + std::min<std::uint64_t>(rng() % 1024, room);
            const int shift = static_cast<int>(rng() % 64);
            return p + std::min<std::uint64_t>(rng() >> shift, room);
        }
    }
}

TEST(RadixColumn, MatchesAReferenceOverPushPivotSequences) {
    const Case cases[] = {
        {"near, heavy duplicates", 1, Draw::Near, 400, 40, 0},
        {"anywhere", 2, Draw::Anywhere, 300, 30, 0},
        {"mixed with pivot copies", 3, Draw::Mixed, 300, 50, 0},
        {"mixed, cleared every 25 rounds", 4, Draw::Mixed, 300, 50, 25},
        {"long rounds across many blocks", 5, Draw::Mixed, 40, 20000, 0},
        {"near, long rounds", 6, Draw::Near, 20, 5000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.seed);
        RadixColumn column;
        Reference ref;
        std::uint64_t p = 0;  // the latest pivot: every key pushed is at least this
        for (int round = 0; round < c.rounds; ++round) {
            if (c.clearEvery > 0 && round % c.clearEvery == c.clearEvery - 1) {
                column.clear();
                ref.copies.clear();
                p = 0;
            }
            for (int i = 0; i < c.keysPerRound; ++i) {
                const std::uint64_t k = drawKey(rng, c.draw, p);
                column.push(k);
                ++ref.copies[k];
            }
            ASSERT_EQ(column.held(), ref.held());
            if (round % 5 == 0) {
                std::vector<std::uint64_t> keys;
                column.reducedKeys(keys);
                ASSERT_EQ(keys, ref.reduced());
            }
            std::uint64_t got = 0, want = 0;
            const bool have = column.pivot(got);
            ASSERT_EQ(have, ref.pivot(want)) << "round " << round;
            if (have) {
                ASSERT_EQ(got, want) << "round " << round;
                p = got;
            } else {
                p = 0;
                column.clear();
            }
            ASSERT_EQ(column.held(), ref.held()) << "round " << round;
        }
        // Released, the column starts over.
        column.release();
        EXPECT_EQ(column.held(), 0u);
        EXPECT_EQ(column.mappedBytes(), 0u);
        column.push(7);
        column.push(7);
        column.push(9);
        std::uint64_t got = 0;
        ASSERT_TRUE(column.pivot(got));
        EXPECT_EQ(got, 9u);
    }
}

// The storage follows the keys held: a column reduced to nothing by
// repeated pivots, each key cancelled by a second copy, maps no more than
// it did holding all its keys (plus the partly filled blocks), and a
// second column of the same size after clear() maps nothing new.
TEST(RadixColumn, StorageFollowsTheKeysHeld) {
    std::mt19937_64 rng(11);
    RadixColumn column;
    constexpr int kKeys = 200000;
    for (int i = 0; i < kKeys; ++i) column.push(rng() >> 1);
    const std::size_t full = column.mappedBytes();
    EXPECT_GE(full, kKeys * sizeof(std::uint64_t));
    EXPECT_LE(full, 2 * kKeys * sizeof(std::uint64_t) + (std::size_t{2} << 20));
    std::uint64_t p = 0;
    std::size_t pivots = 0;
    while (pivots <= kKeys && column.pivot(p)) {
        column.push(p);  // cancels the pivot
        ++pivots;
    }
    EXPECT_EQ(pivots, static_cast<std::size_t>(kKeys));  // distinct with overwhelming probability
    EXPECT_LE(column.mappedBytes(), full + (std::size_t{1} << 20));
    column.clear();
    const std::size_t before = column.mappedBytes();
    for (int i = 0; i < kKeys; ++i) column.push(rng() >> 1);
    EXPECT_EQ(column.mappedBytes(), before);
}

}  // namespace
