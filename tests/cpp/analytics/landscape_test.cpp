// Persistence landscapes: the worked examples, the sample-count rule and the
// size checks made before anything is allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytics/landscape.hpp"

namespace {

using kelvo::algorithms::compute_landscape;
using kelvo::algorithms::landscape_sample_count;
using kelvo::algorithms::PersistenceLandscape;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the flat birth, death, birth, death list into a vector of T and passes size / 2 as the
// pair count, so an odd trailing value is never read. The library reads from the vector's data,
// which lives until the call returns.
template <typename T>
PersistenceLandscape landscape_of(const std::vector<double>& flat, int levels, double resolution) {
    std::vector<T> values(flat.begin(), flat.end());
    return compute_landscape<T>(std::span<const T>(values), values.size() / 2, levels, resolution);
}

/// The tent of (b, d) at x, as defined.
double tent(double b, double d, double x) {
    // m is the peak. A point exactly at m takes the rising branch, and both branches give (d - b)
    // / 2 there. For example, tent(0, 4, 1) = 1, tent(0, 4, 2) = 2, tent(0, 4, 3) = 1, and any x
    // outside 0 .. 4 gives 0.
    const double m = (b + d) / 2.0;
    if (b <= x && x <= m) return x - b;
    if (m < x && x <= d) return d - x;
    return 0.0;
}

// Rebuilds the x of sample k from the landscape's own bounds, dividing the range by s - 1 before
// multiplying by k. The nested-tent test compares with EXPECT_EQ, so this must reproduce the
// library's sample point bit for bit. It needs at least one level with two or more samples.
double sample(const PersistenceLandscape& l, std::size_t k) {
    const std::size_t s = l.landscape_levels.front().size();
    return static_cast<double>(k) * ((l.x_max - l.x_min) / static_cast<double>(s - 1)) + l.x_min;
}

TEST(Landscape, NoUsablePair) {
    // The second diagram holds an infinite death, a zero persistence (2, 2), a death before birth
    // (3, 1) and a NaN birth. None of these is usable, so it must behave exactly like the empty
    // diagram.
    for (const auto& d : std::vector<std::vector<double>>{{}, {1, kInf, 2, 2, 3, 1, kNaN, 4}}) {
        for (auto l : {landscape_of<double>(d, 5, 0.01), landscape_of<float>(d, 5, 0.01)}) {
            EXPECT_EQ(l.x_min, 0.0);
            EXPECT_EQ(l.x_max, 1.0);
            EXPECT_EQ(l.num_levels, 5);
            // Without a usable pair, the grid falls back to 0 .. 1. Every requested level still
            // has a row, but each row has no samples.
            ASSERT_EQ(l.landscape_levels.size(), 5u);
            for (const auto& row : l.landscape_levels) EXPECT_TRUE(row.empty());
        }
        // Zero levels gives no rows at all, even without pairs.
        EXPECT_TRUE(landscape_of<double>(d, 0, 0.01).landscape_levels.empty());
    }
}

TEST(Landscape, SinglePairOnTheDefaultGrid) {
    const auto l = landscape_of<double>({0, 2}, 2, 0.01);
    ASSERT_EQ(l.landscape_levels.size(), 2u);
    // The range is 2 and the resolution 0.01, so 2 / 0.01 = 200 samples, with a step of 2 / 199.
    ASSERT_EQ(l.landscape_levels[0].size(), 200u);
    const double h = 2.0 / 199.0;
    for (std::size_t k = 0; k < 200; ++k) {
        const double x = static_cast<double>(k) * h + 0.0;
        // With one pair, level 0 is its tent min(x, 2 - x) clipped at 0, and level 1 has no second
        // tent, so it stays 0 everywhere.
        EXPECT_NEAR(l.landscape_levels[0][k], std::max(0.0, std::min(x, 2.0 - x)), 1e-15);
        EXPECT_EQ(l.landscape_levels[1][k], 0.0);
    }
    EXPECT_EQ(l.landscape_levels[0][0], 0.0);
    EXPECT_EQ(l.landscape_levels[0][199], 0.0);
    // The peak at x = 1 falls between samples: x_99 = 198/199 gives 198/199 ≈ 0.99497, and x_100 =
    // 200/199 gives 2 - 200/199, the same value.
    EXPECT_NEAR(l.landscape_levels[0][99], 0.995, 1e-3);
    EXPECT_NEAR(l.landscape_levels[0][99], l.landscape_levels[0][100], 1e-15);
}

TEST(Landscape, SampleCountRule) {
    struct Case {
        double range, resolution;
        int want;
    };
    // The count is range / resolution, truncated. Results below 100 become 100, as in 0.5 / 0.01 =
    // 50. A zero, negative, NaN or infinite resolution, an infinite range, or a quotient beyond
    // INT_MAX (1e12, or 2147483648) also gives 100. A quotient of 2147483647.5 truncates to
    // exactly INT_MAX and is kept.
    const std::vector<Case> cases = {
        {2.0, 0.01, 200},
        {0.5, 0.01, 100},
        {1.0, 0.0, 100},
        {1.0, -0.01, 100},
        {1.0, kNaN, 100},
        {1.0, kInf, 100},
        {1.0, 1e-12, 100},
        {kInf, 0.01, 100},
        {1.0, 1.0 / 12345.5, 12345},
        {1.0, 1.0 / 2147483647.5, 2147483647},
        {1.0, 1.0 / 2147483648.0, 100},
        {1.0, -1e-12, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(landscape_sample_count(c.range, c.resolution), c.want) << c.range << " / " << c.resolution;
    }
    // The same fallback holds through compute_landscape: the range of 2 with these resolutions
    // always yields 100 samples.
    for (double r : {0.0, -1.0, kNaN}) {
        const auto l = landscape_of<double>({0, 2}, 1, r);
        EXPECT_EQ(l.landscape_levels[0].size(), 100u);
    }
}

TEST(Landscape, LevelsOrderTents) {
    // Identical pairs: both rows are the tent.
    const auto same = landscape_of<double>({0, 2, 0, 2}, 3, 0.01);
    // Level i holds the (i + 1)-th largest tent value at each sample, so two equal tents fill
    // levels 0 and 1 alike. A third level has nothing left and is 0.
    EXPECT_EQ(same.landscape_levels[0], same.landscape_levels[1]);
    for (double v : same.landscape_levels[2]) EXPECT_EQ(v, 0.0);
    // Nested tents: row 0 the outer, row 1 the inner one.
    const auto nested = landscape_of<double>({0, 4, 1, 3}, 2, 0.01);
    // Range 0 .. 4 at 0.01 gives 400 samples. The outer tent is never below the inner one, so the
    // levels keep the pairs' own tents.
    ASSERT_EQ(nested.landscape_levels[0].size(), 400u);
    for (std::size_t k = 0; k < 400; ++k) {
        const double x = sample(nested, k);
        EXPECT_EQ(nested.landscape_levels[0][k], tent(0, 4, x));
        EXPECT_EQ(nested.landscape_levels[1][k], tent(1, 3, x));
    }
    // The infinite pair is ignored; the grid runs from 0 to 2.
    const auto with_inf = landscape_of<double>({1, kInf, 0, 2}, 2, 0.01);
    // The bounds come only from finite pairs, so the grid matches the one for (0, 2) alone.
    EXPECT_EQ(with_inf.x_min, 0.0);
    EXPECT_EQ(with_inf.x_max, 2.0);
    EXPECT_EQ(with_inf.landscape_levels[0], landscape_of<double>({0, 2}, 2, 0.01).landscape_levels[0]);
}

TEST(Landscape, TentsAreZeroAtBirthAndDeath) {
    // Range 0 .. 99 with 100 samples: x_k = k, so births and deaths are samples.
    const auto l = landscape_of<double>({0, 99, 10, 20}, 2, 1.0);
    ASSERT_EQ(l.landscape_levels[0].size(), 100u);
    EXPECT_EQ(l.landscape_levels[1][10], 0.0);
    EXPECT_EQ(l.landscape_levels[1][20], 0.0);
    // At x = 15 the outer tent is 15 and the inner tent (10, 20) is 15 - 10 = 5. The smaller value
    // goes to level 1.
    EXPECT_EQ(l.landscape_levels[1][15], 5.0);
    EXPECT_EQ(l.landscape_levels[0][0], 0.0);
    EXPECT_EQ(l.landscape_levels[0][99], 0.0);
}

TEST(Landscape, ReadsExactlyNPairs) {
    std::vector<double> values = {0, 2, 1, 3, -50, 50};
    const auto want = landscape_of<double>({0, 2, 1, 3}, 2, 0.01);
    // The span has length 0 but n is 2, so exactly the first four values must be read. x_max = 3
    // rather than 50 shows that the trailing pair (-50, 50) was ignored.
    const auto got = compute_landscape<double>(std::span<const double>(values.data(), 0), 2, 2, 0.01);
    EXPECT_EQ(got.landscape_levels, want.landscape_levels);
    EXPECT_EQ(got.x_max, 3.0);
}

TEST(Landscape, InfiniteBirthGivesNaNGridAndZeroRows) {
    // x_min = -inf: every sample is NaN or infinite and no tent is positive.
    for (auto l : {landscape_of<double>({-kInf, 1, 0, 2}, 2, 0.01), landscape_of<float>({-kInf, 1, 0, 2}, 2, 0.01)}) {
        EXPECT_EQ(l.x_min, -kInf);
        // The range is infinite, so the sample-count rule falls back to 100 samples, as in the
        // {kInf, 0.01} case.
        ASSERT_EQ(l.landscape_levels[0].size(), 100u);
        for (const auto& row : l.landscape_levels) {
            for (double v : row) EXPECT_EQ(v, 0.0);
        }
    }
}

TEST(Landscape, SizeErrorsBeforeAllocation) {
    // A negative count names its argument.
    const std::vector<std::pair<std::vector<double>, int>> negative = {{{0, 1}, -1}, {{}, -2}};
    // The negative count is rejected even for an empty diagram, so the check comes before the
    // no-usable-pair shortcut. The message embeds the exact value passed.
    for (const auto& [diagram, levels] : negative) {
        try {
            landscape_of<double>(diagram, levels, 0.01);
            ADD_FAILURE() << "no length_error for num_levels " << levels;
        } catch (const std::length_error& e) {
            EXPECT_EQ(std::string(e.what()), "num_levels must not be negative, got " + std::to_string(levels));
        }
    }
    // INT_MAX levels of 100 samples: about 1.8 TB.
    EXPECT_THROW(landscape_of<double>({0, 1}, INT_MAX, 0.01), std::bad_alloc);
    // 2^31 - 1 samples on each of INT_MAX levels overflow 64-bit byte counts.
    EXPECT_THROW(landscape_of<float>({0, 1}, INT_MAX, 1.0 / 2147483647.5), std::bad_alloc);
}

}  // namespace
