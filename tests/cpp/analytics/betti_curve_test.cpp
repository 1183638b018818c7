// Betti curves: the worked examples, the NaN-safe event order and the rule
// that exactly n pairs are read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "analytics/betti_curve.hpp"

namespace {

using kelvo::algorithms::compute_betti_curve;
using Curve = std::vector<std::pair<double, int>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
Curve curve_of(const std::vector<double>& flat, int max_dim = -1) {
    std::vector<T> values(flat.begin(), flat.end());
    return compute_betti_curve<T>(std::span<const T>(values), values.size() / 2, max_dim);
}

/// Equal points; NaN values match NaN.
void expect_curve(const Curve& got, const Curve& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i].first)) {
            EXPECT_TRUE(std::isnan(got[i].first)) << "point " << i;
        } else {
            EXPECT_EQ(got[i].first, want[i].first) << "point " << i;
        }
        EXPECT_EQ(got[i].second, want[i].second) << "point " << i;
    }
}

struct BettiCase {
    const char* name;
    std::vector<double> pairs;
    Curve want;
};

TEST(BettiCurve, WorkedExamples) {
    const std::vector<BettiCase> cases = {
        {"empty", {}, {}},
        {"one pair", {0, 1}, {{0, 1}, {1, 0}}},
        {"infinite death", {0, kInf}, {{0, 1}}},
        {"NaN death", {0, kNaN}, {{0, 1}}},
        {"negative infinite death", {0, -kInf}, {{0, 1}}},
        {"death before birth at a shared value", {0, 1, 1, 2}, {{0, 1}, {1, 1}, {2, 0}}},
        {"chained tolerance", {0, kInf, 0.6e-10, kInf, 1.2e-10, kInf}, {{1.2e-10, 3}}},
        {"death below birth", {2, 1}, {{1, -1}, {2, 0}}},
        {"NaN birth after +inf", {0, 1, kNaN, kInf}, {{0, 1}, {1, 0}, {kNaN, 1}}},
        {"NaN births form one group", {kNaN, 1, kNaN, kInf, kInf, kInf}, {{1, -1}, {kInf, 0}, {kNaN, 2}}},
        {"infinite births", {-kInf, 0, 0, kInf}, {{-kInf, 1}, {0, 1}}},
        {"gap just above the tolerance", {0, kInf, 2e-10, kInf}, {{0, 1}, {2e-10, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_curve(curve_of<double>(c.pairs), c.want);
        // Values exactly representable in float (the tolerance case is not).
        if (std::string(c.name).find("tolerance") == std::string::npos) {
            expect_curve(curve_of<float>(c.pairs), c.want);
        }
    }
}

TEST(BettiCurve, MaxDimIsNotRead) {
    const std::vector<double> pairs = {0, 1, 0.5, 3, 2, kInf, 1, 1};
    const Curve base = curve_of<double>(pairs, -1);
    for (int max_dim : {0, 5, -1, 1000}) {
        expect_curve(curve_of<double>(pairs, max_dim), base);
    }
}

TEST(BettiCurve, ReadsExactlyNPairs) {
    // A span whose own length is 0 (the routine must not consult it), and
    // one with extra pairs beyond n that would change the curve.
    std::vector<double> values = {0, 1, 1, 2, -5, 7, -6, kNaN};
    const Curve want = {{0, 1}, {1, 1}, {2, 0}};
    expect_curve(compute_betti_curve<double>(std::span<const double>(values.data(), 0), 2, -1), want);
    expect_curve(compute_betti_curve<double>(std::span<const double>(values), 2, -1), want);
    EXPECT_TRUE(compute_betti_curve<double>(std::span<const double>(values), 0, -1).empty());
}

TEST(BettiCurve, FloatDeathFinitenessUsesFloatRange) {
    // FLT_MAX is a finite float death; the float instance counts it.
    const float fmax = std::numeric_limits<float>::max();
    std::vector<float> values = {0.0f, fmax, 1.0f, std::numeric_limits<float>::infinity()};
    expect_curve(compute_betti_curve<float>(std::span<const float>(values), 2, -1),
                 {{0, 1}, {1, 2}, {static_cast<double>(fmax), 1}});
}

}  // namespace
