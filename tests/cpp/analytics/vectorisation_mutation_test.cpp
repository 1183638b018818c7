// A bounded mutation run over the three vectorisations: diagrams built from
// NaN, infinities, extreme and ordinary values in both columns, degenerate
// sigmas and resolutions.  Meant for the sanitizer build (address, undefined
// behaviour, float-to-integer overflow): nothing may be reported, every call
// must either succeed or raise the documented size errors, results must obey
// their invariants and repeat bit for bit.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "analytics/betti_curve.hpp"
#include "analytics/landscape.hpp"
#include "analytics/persistence_image.hpp"

namespace {

using namespace kelvo::algorithms;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
std::vector<T> mutated_diagram(std::mt19937_64& rng, std::size_t pairs) {
    // The 16 special values are mixed with uniform draws: pick ranges over 0 .. 48, so 16 of 49
    // outcomes take a special value and the rest a value in [-10, 10).
    const double specials[] = {kNaN,
                               -kNaN,
                               kInf,
                               -kInf,
                               0.0,
                               -0.0,
                               std::numeric_limits<float>::max(),
                               -static_cast<double>(std::numeric_limits<float>::max()),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               1e300,
                               -1e300,
                               std::numeric_limits<double>::denorm_min(),
                               1e-300,
                               1.0,
                               2.0};
    std::uniform_real_distribution<double> uniform(-10.0, 10.0);
    std::uniform_int_distribution<int> pick(0, 3 * static_cast<int>(std::size(specials)));
    std::vector<T> out(2 * pairs);
    for (T& v : out) {
        const int s = pick(rng);
        v = static_cast<T>(s < static_cast<int>(std::size(specials)) ? specials[s] : uniform(rng));
    }
    return out;
}

// Compares the bit patterns, so two NaNs with the same payload count as equal, and -0 differs from
// +0. == would fail on any NaN and miss a sign change of zero.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

bool same_rows(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            if (!same_bits(a[i][j], b[i][j])) return false;
        }
    }
    return true;
}

template <typename T>
void check_betti(std::span<const T> d, std::size_t n) {
    // The two calls differ only in the last argument and must give identical curves, compared bit
    // for bit on the first member.
    const auto a = compute_betti_curve<T>(d, n, -1);
    const auto b = compute_betti_curve<T>(d, n, 3);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(same_bits(a[i].first, b[i].first));
        ASSERT_EQ(a[i].second, b[i].second);
    }
    if (n == 0) {
        ASSERT_TRUE(a.empty());
        return;
    }
    std::int64_t finite_deaths = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // NaN fails the <= test and infinities exceed the maximum, so only finite deaths are
        // counted. For n = 3 with deaths 1, inf and NaN, the last count must be 2.
        finite_deaths += std::fabs(d[2 * i + 1]) <= std::numeric_limits<T>::max();
    }
    ASSERT_EQ(a.back().second, static_cast<std::int64_t>(n) - finite_deaths);
    for (std::size_t i = 1; i < a.size(); ++i) {
        // Ascending, NaN only at the end.
        ASSERT_FALSE(std::isnan(a[i - 1].first));
        if (!std::isnan(a[i].first)) {
            ASSERT_LT(a[i - 1].first, a[i].first);
        }
    }
}

template <typename T>
void check_image(std::span<const T> d, std::size_t n, int resolution, double sigma) {
    PersistenceImage a;
    try {
        // A length_error is allowed only for a negative resolution and a bad_alloc only for
        // INT_MAX. Any other exception propagates and fails the test.
        a = compute_persistence_image<T>(d, n, resolution, sigma);
    } catch (const std::length_error&) {
        ASSERT_LT(resolution, 0);
        return;
    } catch (const std::bad_alloc&) {
        ASSERT_EQ(resolution, INT_MAX);
        return;
    }
    ASSERT_GE(resolution, 0);
    ASSERT_NE(resolution, INT_MAX);
    const auto b = compute_persistence_image<T>(d, n, resolution, sigma);
    ASSERT_TRUE(same_rows(a.image, b.image));
    ASSERT_EQ(a.image.size(), static_cast<std::size_t>(resolution));
    for (const auto& row : a.image) {
        ASSERT_EQ(row.size(), static_cast<std::size_t>(resolution));
        // Written as !(cell < 0) so NaN cells pass, since zero sigma can produce them, while
        // negative values fail.
        for (double cell : row) ASSERT_FALSE(cell < 0.0);
    }
}

template <typename T>
void check_landscape(std::span<const T> d, std::size_t n, int levels, double resolution) {
    PersistenceLandscape a;
    try {
        // No bad_alloc is caught here: levels stay at 5 or fewer and the chosen resolutions keep
        // the sample count small.
        a = compute_landscape<T>(d, n, levels, resolution);
    } catch (const std::length_error&) {
        ASSERT_LT(levels, 0);
        return;
    }
    ASSERT_GE(levels, 0);
    const auto b = compute_landscape<T>(d, n, levels, resolution);
    ASSERT_TRUE(same_rows(a.landscape_levels, b.landscape_levels));
    ASSERT_EQ(a.landscape_levels.size(), static_cast<std::size_t>(levels));
    for (std::size_t i = 0; i < a.landscape_levels.size(); ++i) {
        const auto& row = a.landscape_levels[i];
        // Rows are either empty, meaning no usable pair, or hold at least the 100-sample minimum
        // of the count rule.
        ASSERT_TRUE(row.empty() || row.size() >= 100u);
        for (std::size_t k = 0; k < row.size(); ++k) {
            // Every value must be non-negative and not NaN. Level i may never exceed level i - 1
            // at the same sample.
            ASSERT_GE(row[k], 0.0);
            if (i > 0) {
                ASSERT_LE(row[k], a.landscape_levels[i - 1][k]);
            }
        }
    }
}

template <typename T>
void run_mutations(std::uint64_t seed, int rounds) {
    // A fixed seed makes every round reproducible, so a failing round, named by SCOPED_TRACE, can
    // be rerun.
    std::mt19937_64 rng(seed);
    const double sigmas[] = {0.0, -1.0, 1e300, kNaN, kInf, -kInf, 0.1, 1.0, 4.0, 5e-324};
    // -1 must raise length_error and INT_MAX bad_alloc; the others must succeed.
    const int image_resolutions[] = {0, 1, 2, 3, 7, 64, -1, INT_MAX};
    // Every landscape resolution gives either a modest sample count or a
    // quotient outside the 32-bit range for the value ranges drawn here
    // (ranges reach the largest double: 1e308 keeps its quotient small).
    const double landscape_resolutions[] = {0.0, -1.0, kNaN, kInf, -kInf, 1e-300, 5e-324, 1e308, 0.01, 0.5, 1e-30};
    const int levels[] = {0, 1, 3, 5, -1};
    std::uniform_int_distribution<std::size_t> size_pick(0, 24);
    for (int round = 0; round < rounds; ++round) {
        const std::size_t pairs = size_pick(rng);
        const std::vector<T> diagram = mutated_diagram<T>(rng, pairs);
        // Each routine gets a span of length 0: it must read the n pairs it
        // is told and never the span's own length.
        const std::span<const T> view(diagram.data(), 0);
        SCOPED_TRACE(round);
        check_betti<T>(view, pairs);
        check_image<T>(view, pairs, image_resolutions[rng() % std::size(image_resolutions)],
                       sigmas[rng() % std::size(sigmas)]);
        check_landscape<T>(view, pairs, levels[rng() % std::size(levels)],
                           landscape_resolutions[rng() % std::size(landscape_resolutions)]);
        // ASSERT failures inside the check helpers only return from them, so the loop stops here
        // after the first fatal failure instead of piling up later rounds.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Each element type has its own seed, so float and double get different diagram streams.
TEST(VectorisationMutation, FloatDiagrams) { run_mutations<float>(0x5eed0001, 1500); }

TEST(VectorisationMutation, DoubleDiagrams) { run_mutations<double>(0x5eed0002, 1500); }

}  // namespace
