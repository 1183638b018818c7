// Activation routines (kelvo::nn) and filtration routines (kelvo::filtration).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/kernels/activation.hpp"
#include "core/kernels/filtration.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// ReLU is expected to turn -1 into +0.0 while leaving -0.0, positive values and NaN unchanged.
TEST(Activation, ReluKeepsNegativeZeroAndNaN) {
    double x[] = {-1.0, -0.0, 2.0, kNaN};
    kelvo::nn::simdReLU(x, 4);
    // Compared by bit pattern, because 0.0 == -0.0 would pass whichever zero was stored.
    EXPECT_EQ(bits_of(x[0]), bits_of(0.0));
    EXPECT_EQ(bits_of(x[1]), bits_of(-0.0));
    EXPECT_EQ(x[2], 2.0);
    EXPECT_TRUE(std::isnan(x[3]));
}

TEST(Activation, SigmoidTanhAndEmptyInput) {
    double x[] = {0.0, 1.0};
    kelvo::nn::simdSigmoid(x, 2);
    EXPECT_EQ(x[0], 0.5);
    // Exact equality means the kernel must evaluate 1 / (exp(-x) + 1) in this order, not some
    // algebraically equal form.
    EXPECT_EQ(x[1], 1.0 / (std::exp(-1.0) + 1.0));
    double t[] = {0.0, 0.5};
    kelvo::nn::simdTanh(t, 2);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], std::tanh(0.5));
    // count 0 never touches the pointer
    kelvo::nn::simdReLU(nullptr, 0);
    kelvo::nn::simdSigmoid(nullptr, 0);
    kelvo::nn::simdTanh(nullptr, 0);
    kelvo::nn::simdSoftmax(nullptr, 0);
    kelvo::nn::simdBatchNorm(nullptr, 0, 1.0, 2.0);
}

TEST(Activation, BatchNormRoundsTheDifferenceFirst) {
    double x[] = {3.0, 1.0};
    // With 1.0 as the subtracted value and 0.5 as the multiplier, 3.0 becomes (3 - 1) * 0.5 = 1.0
    // and 1.0 becomes 0.0.
    kelvo::nn::simdBatchNorm(x, 2, 1.0, 0.5);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 0.0);
    // (1 + 2^-52) - 1 = 2^-52 exactly, then * 3; an FMA-style evaluation of
    // x*s - mean*s would not give exactly 3 * 2^-52.
    double y[] = {1.0 + std::ldexp(1.0, -52)};
    kelvo::nn::simdBatchNorm(y, 1, 1.0, 3.0);
    EXPECT_EQ(y[0], 3.0 * std::ldexp(1.0, -52));
}

TEST(Activation, SoftmaxCases) {
    struct Case {
        std::vector<double> in, out;
    };
    // Each case pairs an input with its exact expected output. For 1000, exp would overflow to
    // infinity and the ratio would be NaN. For -1000, every term would underflow to zero.
    const Case cases[] = {
        {{42.0}, {1.0}},
        {{0.0, 0.0}, {0.5, 0.5}},
        {{1000.0, 1000.0}, {0.5, 0.5}},  // the maximum is subtracted first
        {{-1000.0, -1000.0, -1000.0, -1000.0}, {0.25, 0.25, 0.25, 0.25}},
    };
    for (const auto& c : cases) {
        auto v = c.in;
        kelvo::nn::simdSoftmax(v.data(), v.size());
        EXPECT_EQ(v, c.out);
    }
    // A NaN at the front or in the middle is expected to make every output NaN, not just its own
    // slot.
    for (const auto& in : {std::vector<double>{kNaN, 1.0}, std::vector<double>{1.0, kNaN, 2.0}}) {
        auto v = in;
        kelvo::nn::simdSoftmax(v.data(), v.size());
        for (double e : v) EXPECT_TRUE(std::isnan(e));
    }
    // exp(x - m) * (1 / s): multiplication by the reciprocal, sequential sum.
    std::vector<double> v = {0.3, -1.7, 2.2, 0.0, 5.1};
    std::vector<double> want = v;
    // m is the maximum of v, written out by hand. The reference loops follow the kernel's order so
    // EXPECT_EQ can demand bit-equal results.
    const double m = 5.1;
    double sum = 0.0;
    for (auto& e : want) {
        e = std::exp(e - m);
        sum = sum + e;
    }
    // One division, then a multiply per element. Dividing each term by sum instead can differ in
    // the last bit.
    const double r = 1.0 / sum;
    for (auto& e : want) e = e * r;
    kelvo::nn::simdSoftmax(v.data(), v.size());
    EXPECT_EQ(v, want);
}

TEST(Filtration, BatchFilterValuesIgnoresDimensions) {
    // The start and end values include 0, inside and far past the five elements. The expectations
    // are the same for all nine pairs, so these arguments must not affect which elements change.
    for (std::size_t start : {0u, 3u, 1000u}) {
        for (std::size_t end : {0u, 2u, 1000u}) {
            double v[] = {0.2, 0.5, 0.7, kNaN, -0.1};
            // With threshold 0.5, values below it become +0.0, the value equal to it is kept, and
            // NaN stays NaN.
            kelvo::filtration::simdBatchFilterValues(v, 5, start, end, 0.5);
            EXPECT_EQ(bits_of(v[0]), bits_of(0.0));
            EXPECT_EQ(v[1], 0.5);
            EXPECT_EQ(v[2], 0.7);
            EXPECT_TRUE(std::isnan(v[3]));
            EXPECT_EQ(bits_of(v[4]), bits_of(0.0));
        }
    }
    // A count of 0 with a null pointer must return without reading it.
    kelvo::filtration::simdBatchFilterValues(nullptr, 0, 0, 0, 1.0);
}

// Derives dimension, birth_simplex and death_simplex from one tag, so every field can be checked
// after sorting. For example, tag 2 gives dimension 2, birth_simplex 2 and death_simplex -2.
kelvo::Pair make_pair(double birth, double death, std::int32_t tag) {
    kelvo::Pair p;
    p.birth = birth;
    p.death = death;
    p.dimension = tag % 3;
    p.birth_simplex = tag;
    p.death_simplex = -tag;
    return p;
}

TEST(Filtration, SortMovesWholeRecords) {
    // The births 3, 1, 2 should sort into tag order 2, 3, 1. The distinct deaths 2, 9, 4 show that
    // each record moved as a unit.
    std::vector<kelvo::Pair> p = {make_pair(3.0, 4.0, 1), make_pair(1.0, 2.0, 2), make_pair(2.0, 9.0, 3)};
    kelvo::filtration::simdSortPairsByBirth(p.data(), p.size());
    const double births[] = {1.0, 2.0, 3.0};
    const std::int32_t tags[] = {2, 3, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i].birth, births[i]);
        EXPECT_EQ(p[i].birth_simplex, tags[i]);
        EXPECT_EQ(p[i].death_simplex, -tags[i]);
        EXPECT_EQ(p[i].dimension, tags[i] % 3);
    }
    EXPECT_EQ(p[0].death, 2.0);
    EXPECT_EQ(p[1].death, 9.0);
    EXPECT_EQ(p[2].death, 4.0);
    // Empty and single-record inputs must be accepted, and a lone record must be left as it was.
    kelvo::filtration::simdSortPairsByBirth(nullptr, 0);
    kelvo::Pair one = make_pair(5.0, 6.0, 7);
    kelvo::filtration::simdSortPairsByBirth(&one, 1);
    EXPECT_EQ(one.birth_simplex, 7);
}

// NaN births: the sort stays inside the records (guards on both sides are
// untouched; the sanitizer build checks the reads), keeps every record, orders
// the numeric births and puts the NaN births last.
TEST(Filtration, SortWithNaNBirthsStaysInBoundsAndPutsThemLast) {
    // The fixed seed makes the random inputs the same on every run.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    for (std::size_t n : {2u, 3u, 16u, 17u, 100u, 1000u}) {
        for (int nan_percent : {10, 50, 90, 100}) {
            const std::size_t guard = 4;
            // Guard records before and after the sorted range carry birth_simplex 999999, so any
            // write outside the n records shows up below.
            std::vector<kelvo::Pair> buf(n + 2 * guard, make_pair(-1e300, 0.0, 999999));
            std::vector<std::int32_t> tags;
            for (std::size_t i = 0; i < n; ++i) {
                // rng() % 100 lies in 0..99, so nan_percent 100 makes every birth NaN.
                const bool is_nan = static_cast<int>(rng() % 100) < nan_percent;
                // coarse births so that ties occur as well
                const double b = is_nan ? kNaN : std::round(u(rng) * 4.0) / 4.0;
                // Tag i + 1 makes birth_simplex unique from 1 to n, and death holds the original
                // index.
                buf[guard + i] = make_pair(b, static_cast<double>(i), static_cast<std::int32_t>(i + 1));
                tags.push_back(static_cast<std::int32_t>(i + 1));
            }
            // This unsorted copy is looked up by tag - 1 to confirm each record arrives intact.
            const std::vector<kelvo::Pair> before(buf.begin() + guard, buf.begin() + guard + n);
            kelvo::filtration::simdSortPairsByBirth(buf.data() + guard, n);

            for (std::size_t g = 0; g < guard; ++g) {
                EXPECT_EQ(buf[g].birth_simplex, 999999);
                EXPECT_EQ(buf[guard + n + g].birth_simplex, 999999);
            }
            std::vector<std::int32_t> seen;
            // Once a NaN birth appears, every later birth must also be NaN.
            bool in_nan_tail = false;
            for (std::size_t i = 0; i < n; ++i) {
                const kelvo::Pair& p = buf[guard + i];
                ASSERT_GE(p.birth_simplex, 1);
                ASSERT_LE(p.birth_simplex, static_cast<std::int32_t>(n));
                // every record travelled whole
                const kelvo::Pair& orig = before[static_cast<std::size_t>(p.birth_simplex - 1)];
                EXPECT_EQ(bits_of(p.birth), bits_of(orig.birth));
                EXPECT_EQ(p.death, orig.death);
                EXPECT_EQ(p.death_simplex, orig.death_simplex);
                seen.push_back(p.birth_simplex);
                if (std::isnan(p.birth)) {
                    in_nan_tail = true;
                } else {
                    EXPECT_FALSE(in_nan_tail) << "number after a NaN birth at " << i;
                    // Order is checked only between neighbouring numeric births, and EXPECT_LE
                    // lets equal births pass.
                    if (i > 0 && !std::isnan(buf[guard + i - 1].birth)) {
                        EXPECT_LE(buf[guard + i - 1].birth, p.birth);
                    }
                }
            }
            // The sorted tags must equal 1..n, which shows each record appears exactly once, with
            // none lost or duplicated.
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, tags) << "n=" << n;
        }
    }
}

}  // namespace
