// Overlapping covers in one and several filter dimensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "mapper/cover.hpp"

using kelvo::algorithms::Cover;
using Sets = std::vector<std::vector<std::size_t>>;

namespace {

template <typename T>
Sets cover(std::vector<T> values, std::size_t n, int m, int resolution, T overlap) {
    Cover<T> c(typename Cover<T>::Config{resolution, overlap});
    return c.build(std::span<const T>(values), n, m);
}

template <typename T>
void expect_throw_message(const std::vector<T>& values, std::size_t n, int m, int res, T overlap,
                          const std::string& what, bool overflow) {
    try {
        cover<T>(values, n, m, res, overlap);
        ADD_FAILURE() << "expected " << what;
    } catch (const std::overflow_error& e) {
        EXPECT_TRUE(overflow);
        EXPECT_EQ(std::string(e.what()), what);
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(overflow);
        EXPECT_EQ(std::string(e.what()), what);
    }
}

}  // namespace

template <typename T>
class CoverTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CoverTest, Precisions);

TYPED_TEST(CoverTest, OneDimensionalTable) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<T> values;
        std::size_t n;
        int res;
        T overlap;
        Sets expected;
    };
    const std::vector<Case> cases = {
        {"no points", {T(1)}, 0, 2, nan, {}},
        {"span shorter than n", {T(0), T(1)}, 3, 2, nan, {}},
        {"longer span read up to n", {T(0), T(1), nan}, 2, 2, T(0), {{0}, {1}}},
        {"resolution 0 acts as 1", {T(0), T(1)}, 2, 0, T(0.25), {{0, 1}}},
        {"negative resolution acts as 1", {T(0), T(1)}, 2, -5, T(0), {{0, 1}}},
        {"flat values: one set", {T(3), T(3), T(3)}, 3, 10, T(0.5), {{0, 1, 2}}},
        {"two intervals, no overlap", {T(0), T(1)}, 2, 2, T(0), {{0}, {1}}},
        {"two intervals, overlap 0.25", {T(0), T(1)}, 2, 2, T(0.25), {{0}, {1}}},
        {"shared bound in both sets", {T(0), T(0.5), T(1)}, 3, 2, T(0), {{0, 1}, {1, 2}}},
        {"negative overlap acts as 0", {T(0), T(0.5), T(1)}, 3, 2, T(-0.5), {{0, 1}, {1, 2}}},
        // overlap 3 acts as 0.95: intervals [-0.475, 0.975] and [0.025, 1.475]
        {"overlap clamped to 0.95", {T(0), T(0.99), T(1)}, 3, 2, T(3), {{0}, {1, 2}}},
        {"overlap 0.95 reaches the neighbour", {T(0), T(0.3), T(1)}, 3, 2, T(0.95), {{0, 1}, {1, 2}}},
        {"empty intervals dropped", {T(0), T(10)}, 2, 10, T(0), {{0}, {1}}},
        {"unsorted input, ascending sets", {T(1), T(0), T(0.5)}, 3, 2, T(0), {{1, 2}, {0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cover<T>(c.values, c.n, 1, c.res, c.overlap), c.expected);
    }
}

TYPED_TEST(CoverTest, EmptyInputNeverTestsTheOverlap) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    EXPECT_TRUE(cover<T>({}, 3, 1, 2, inf).empty());
    EXPECT_TRUE(cover<T>({T(1), T(2)}, 2, 0, 2, inf).empty());
    EXPECT_TRUE(cover<T>({T(1), T(2)}, 2, -1, 2, inf).empty());
    EXPECT_TRUE(cover<T>({T(1), T(2), T(3)}, 2, 2, 2, inf).empty());  // needs 4 values
}

// Point values of one dimension repeated in every filter dimension.
template <typename T>
std::vector<T> lay(const std::vector<T>& one_d, int m) {
    std::vector<T> out;
    for (T v : one_d) out.insert(out.end(), static_cast<std::size_t>(m), v);
    return out;
}

TYPED_TEST(CoverTest, ErrorsCarryTheirMessages) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    const T big = std::numeric_limits<T>::max() * T(0.9);
    for (int m : {1, 2}) {
        SCOPED_TRACE(m);
        auto check = [&](std::vector<T> one_d, int res, T overlap, const char* what, bool overflow) {
            expect_throw_message<T>(lay(one_d, m), one_d.size(), m, res, overlap, what, overflow);
        };
        check({T(1), T(2)}, 2, nan, "cover overlap must be finite", false);
        check({T(1), T(2)}, 2, -inf, "cover overlap must be finite", false);
        check({T(0), nan}, 2, inf, "cover overlap must be finite", false);  // overlap tested first
        check({T(0), inf}, 2, T(0), "filter values contains non-finite value", false);
        check({big, -big}, 2, T(0), "cover range overflowed", true);
        // finite range, but the bounds of the single interval run past the largest value
        check({T(0), big}, 1, T(0.95), "cover interval end overflowed", true);
        check({-big, T(0)}, 1, T(0.95), "cover interval start overflowed", true);
    }
}

TEST(CoverFloat, RangeOverflowExample) {
    EXPECT_THROW(cover<float>({3e38f, -3e38f}, 2, 1, 10, 0.25f), std::overflow_error);
}

// Rounding can leave the largest values outside the last interval; they
// must still be covered, by the nearest (last) interval.
TEST(CoverFloat, LargestValueIsNotLost) {
    const float top = 0.1f;
    EXPECT_LT((10.0f * (top / 10.0f) + 0.0f) + 0.0f, top);  // the fixture really triggers rounding
    EXPECT_EQ(cover<float>({0.0f, top}, 2, 1, 10, 0.0f), (Sets{{0}, {1}}));
    EXPECT_EQ(cover<float>({top, 0.0f, top}, 3, 1, 10, 0.0f), (Sets{{1}, {0, 2}}));
}

// Brute-force reference: every interval against every value by the defining
// formulas; a value outside all of them joins the interval nearest to it.
template <typename T>
Sets reference_1d(const std::vector<T>& v, int res, T overlap) {
    const T lo = *std::min_element(v.begin(), v.end());
    const T hi = *std::max_element(v.begin(), v.end());
    const T range = hi - lo;
    const T eps = sizeof(T) == 4 ? T(1e-6f) : T(1e-10);
    if (range < eps) {
        Sets all(1);
        for (std::size_t j = 0; j < v.size(); ++j) all[0].push_back(j);
        return all;
    }
    res = std::max(res, 1);
    const T iv = range / T(res);
    const T ov = std::min(std::max(overlap, T(0)), T(0.95)) * iv;
    Sets by_k(static_cast<std::size_t>(res));
    std::vector<bool> covered(v.size(), false);
    for (int k = 0; k < res; ++k) {
        const T start = (T(k) * iv + lo) - ov;
        const T end = (T(k + 1) * iv + lo) + ov;
        for (std::size_t j = 0; j < v.size(); ++j) {
            if (start <= v[j] && v[j] <= end) {
                by_k[k].push_back(j);
                covered[j] = true;
            }
        }
    }
    for (std::size_t j = 0; j < v.size(); ++j) {
        if (covered[j]) continue;
        double best = INFINITY;
        int best_k = 0;
        for (int k = 0; k < res; ++k) {
            const double gap = std::min(std::fabs(double(v[j]) - double((T(k) * iv + lo) - ov)),
                                        std::fabs(double(v[j]) - double((T(k + 1) * iv + lo) + ov)));
            if (gap < best) {
                best = gap;
                best_k = k;
            }
        }
        auto& set = by_k[best_k];
        set.insert(std::upper_bound(set.begin(), set.end(), j), j);
    }
    Sets out;
    for (auto& s : by_k)
        if (!s.empty()) out.push_back(s);
    return out;
}

TYPED_TEST(CoverTest, OneDimensionalMatchesBruteForceAndCoversEveryPoint) {
    using T = TypeParam;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const T overlaps[] = {T(0), T(0.1), T(0.25), T(0.5), T(0.95)};
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 1 + rng() % 40;
        const int res = 1 + static_cast<int>(rng() % 30);
        const double scale = std::pow(10.0, static_cast<int>(rng() % 9) - 4);
        const double shift = (trial % 3) * 1234.5;
        std::vector<T> v(n);
        for (auto& x : v) {
            // include a few repeated grid values to hit shared bounds
            x = (rng() % 4 == 0) ? T(std::floor(unit(rng) * res) / res * scale + shift) : T(unit(rng) * scale + shift);
        }
        const T overlap = overlaps[trial % 5];
        const Sets got = cover<T>(v, n, 1, res, overlap);
        EXPECT_EQ(got, reference_1d<T>(v, res, overlap)) << "trial " << trial;
        std::vector<int> hit(n, 0);
        for (const auto& s : got) {
            EXPECT_FALSE(s.empty());
            EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
            for (auto j : s) ++hit[j];
        }
        for (std::size_t j = 0; j < n; ++j) EXPECT_GE(hit[j], 1) << "trial " << trial << " point " << j;
    }
}

TYPED_TEST(CoverTest, GridTable) {
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<T> values;
        std::size_t n;
        int m;
        int res;
        T overlap;
        Sets expected;
    };
    const std::vector<Case> cases = {
        {"unit square corners", {T(0), T(0), T(1), T(0), T(0), T(1), T(1), T(1)}, 4, 2, 2, T(0), {{0}, {2}, {1}, {3}}},
        {"constant second coordinate", {T(0), T(5), T(0.5), T(5), T(1), T(5)}, 3, 2, 2, T(0), {{0, 1}, {1, 2}}},
        {"flat everywhere", {T(2), T(3), T(2), T(3)}, 2, 2, 7, T(0.3), {{0, 1}}},
        // shared bounds in both dimensions: point 1 enters four cells
        {"shared bounds", {T(0), T(0), T(0.5), T(0.5), T(1), T(1)}, 3, 2, 2, T(0), {{0, 1}, {1}, {1}, {1, 2}}},
        {"three dimensions", {T(0), T(0), T(0), T(1), T(1), T(1)}, 2, 3, 3, T(0), {{0}, {1}}},
        {"resolution below 1", {T(0), T(0), T(1), T(1)}, 2, 2, 0, T(0), {{0, 1}}},
        {"trailing values ignored",
         {T(0), T(0), T(1), T(1), std::numeric_limits<T>::quiet_NaN()},
         2,
         2,
         2,
         T(0),
         {{0}, {1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cover<T>(c.values, c.n, c.m, c.res, c.overlap), c.expected);
    }
}

TEST(CoverFloat, FlatnessThresholdBoundaries) {
    const float eps = 1e-6f;
    // A range equal to eps is spread in one dimension ...
    EXPECT_EQ(cover<float>({0.0f, eps}, 2, 1, 2, 0.0f), (Sets{{0}, {1}}));
    // ... but flat in the grid (second dimension flat as well).
    EXPECT_EQ(cover<float>({0.0f, 1.0f, eps, 1.0f}, 2, 2, 2, 0.0f), (Sets{{0, 1}}));
    // Range above eps whose interval size is not: cell 0 only.
    EXPECT_EQ(cover<float>({0.0f, 1.0f, 5e-6f, 1.0f}, 2, 2, 10, 0.0f), (Sets{{0, 1}}));
}

TEST(CoverDouble, FlatnessThresholdBoundaries) {
    const double eps = 1e-10;
    EXPECT_EQ(cover<double>({0.0, eps}, 2, 1, 2, 0.0), (Sets{{0}, {1}}));
    EXPECT_EQ(cover<double>({0.0, 1.0, eps, 1.0}, 2, 2, 2, 0.0), (Sets{{0, 1}}));
    EXPECT_EQ(cover<double>({0.0, 1.0, 5e-10, 1.0}, 2, 2, 10, 0.0), (Sets{{0, 1}}));
}

// Grid cover against a brute-force reference on random 2-D input: each
// point's candidate cells per dimension by the interval formulas.
TEST(CoverGrid, MatchesBruteForce) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 100; ++trial) {
        const std::size_t n = 1 + rng() % 30;
        const int res = 1 + static_cast<int>(rng() % 6);
        const double overlap = (trial % 4) * 0.3;
        std::vector<double> v(2 * n);
        for (auto& x : v) x = std::round(unit(rng) * 8) / 8;
        std::map<std::vector<int>, std::vector<std::size_t>> cells;
        double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (std::size_t i = 0; i < n; ++i)
            for (int d = 0; d < 2; ++d) {
                lo[d] = std::min(lo[d], v[2 * i + d]);
                hi[d] = std::max(hi[d], v[2 * i + d]);
            }
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<int> cand[2];
            for (int d = 0; d < 2; ++d) {
                const double range = hi[d] - lo[d];
                if (range <= 1e-10) {
                    cand[d] = {0};
                    continue;
                }
                const double iv = range / res, ov = std::min(overlap, 0.95) * iv;
                for (int k = 0; k < res; ++k) {
                    const double s = (k * iv + lo[d]) - ov, e = ((k + 1) * iv + lo[d]) + ov;
                    if (s <= v[2 * i + d] && v[2 * i + d] <= e) cand[d].push_back(k);
                }
                if (cand[d].empty()) cand[d] = {res - 1};
            }
            for (int a : cand[0])
                for (int b : cand[1]) cells[{a, b}].push_back(i);
        }
        Sets expected;
        for (auto& [k, s] : cells) expected.push_back(s);
        EXPECT_EQ(cover<double>(v, n, 2, res, overlap), expected) << "trial " << trial;
    }
}

// The overflow tests of the interval bounds against the listing order of the
// bounds (start(0), end(0), start(1), end(1), ...): on values near the limits
// of T the first non-finite bound decides the message, in one and two filter
// dimensions.
template <typename T>
std::string first_bound_failure(T lo, T hi, int res, T overlap) {
    const T range = hi - lo;
    if (!std::isfinite(range)) return "cover range overflowed";
    res = std::max(res, 1);
    const T iv = range / T(res);
    if (!std::isfinite(iv)) return "cover interval size overflowed";
    const T ov = std::min(std::max(overlap, T(0)), T(0.95)) * iv;
    if (!std::isfinite(ov)) return "cover overlap size overflowed";
    for (int k = 0; k < res; ++k) {
        if (!std::isfinite((T(k) * iv + lo) - ov)) return "cover interval start overflowed";
        if (!std::isfinite((T(k + 1) * iv + lo) + ov)) return "cover interval end overflowed";
    }
    return "ok";
}

template <typename T>
std::string cover_outcome(const std::vector<T>& values, std::size_t n, int m, int res, T overlap) {
    try {
        cover<T>(values, n, m, res, overlap);
    } catch (const std::overflow_error& e) {
        return e.what();
    }
    return "ok";
}

TYPED_TEST(CoverTest, BoundOverflowsReportTheFirstBoundInListingOrder) {
    using T = TypeParam;
    const T big = std::numeric_limits<T>::max();
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const T overlaps[] = {T(0), T(0.05), T(0.5), T(0.95)};
    int failures_seen = 0;
    for (int trial = 0; trial < 400; ++trial) {
        // Both ends near +max, near -max, or spread over most of the range.
        const int kind = trial % 3;
        T a = T(unit(rng) * 0.9 + 0.1) * big;
        T b = T(unit(rng) * 0.9 + 0.1) * big;
        if (kind == 1) {
            a = -a;
            b = -b;
        }
        if (kind == 2) {
            a = -T(unit(rng) * 0.45) * big;
        }
        const T lo = std::min(a, b), hi = std::max(a, b);
        if (!(hi - lo > T(1))) continue;
        const int res = 1 + static_cast<int>(rng() % 40);
        const T overlap = overlaps[trial % 4];
        const std::string expected = first_bound_failure<T>(lo, hi, res, overlap);
        failures_seen += expected != "ok";
        SCOPED_TRACE(trial);
        EXPECT_EQ(cover_outcome<T>({lo, hi}, 2, 1, res, overlap), expected);
        // Second dimension flat: the first dimension alone decides.
        EXPECT_EQ(cover_outcome<T>({lo, T(0), hi, T(0)}, 2, 2, res, overlap), expected);
    }
    EXPECT_GT(failures_seen, 20);  // the fixture really reaches the overflow paths
}

// The largest resolution: bounds are tested without visiting every interval,
// and every point is still covered.  (In float, T(k) rounds for large k, so
// runs of intervals share their bounds and a value can land in many of them.)
TYPED_TEST(CoverTest, LargestResolution) {
    using T = TypeParam;
    const int res = std::numeric_limits<int>::max();
    auto expect_singletons_covering = [](const Sets& got, std::size_t n) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), (std::vector<std::size_t>{0}));
        std::vector<int> hit(n, 0);
        for (const auto& s : got) {
            ASSERT_EQ(s.size(), 1u);  // the intervals are far narrower than the gaps
            ++hit[s[0]];
        }
        for (int h : hit) EXPECT_GE(h, 1);
    };
    expect_singletons_covering(cover<T>({T(0), T(0.5), T(1)}, 3, 1, res, T(0)), 3);
    // The grid: a range of 1e6 keeps the interval size above eps for both types.
    expect_singletons_covering(cover<T>({T(0), T(0), T(1e6), T(1e6)}, 2, 2, res, T(0.5)), 2);
}
