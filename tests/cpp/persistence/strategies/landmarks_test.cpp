#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>

#include "persistence/strategies/landmarks.hpp"

using namespace kelvo::persistence;
using S = LandmarkSelector::Strategy;

namespace {
std::vector<double> cloud(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> p(n * dim);
    for (auto& x : p) x = u(g);
    return p;
}

std::string errorOf(const std::vector<double>& p, std::size_t dim, std::size_t n) {
    try {
        LandmarkSelector::selectLandmarks(p, dim, n, 3, S::MAXMIN);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(Landmarks, BoundedDrawsMatchStandardMersenneTwister) {
    // The library's bounded draws and shuffle equal those of an independently
    // seeded std::mt19937 fed to the standard distribution and shuffle of this
    // platform's library (libstdc++ uses the same method).
    for (std::uint64_t r : {1ull, 2ull, 6ull, 1000ull, 4294967294ull, 4294967295ull, 4294967296ull, (1ull << 40) + 3}) {
        LandmarkRandom ours(42);
        std::mt19937 ref(42);
        for (int i = 0; i < 200; ++i) {
            std::uniform_int_distribution<std::uint64_t> dist(0, r);
            ASSERT_EQ(ours.uniform(r), dist(ref)) << "r=" << r << " i=" << i;
        }
    }
    for (std::size_t n : {1u, 2u, 5u, 10u, 101u, 1000u}) {
        std::vector<std::size_t> expect(n);
        for (std::size_t i = 0; i < n; ++i) expect[i] = i;
        std::mt19937 ref(42);
        std::shuffle(expect.begin(), expect.end(), ref);
        EXPECT_EQ(LandmarkSelector::selectRandom(n, n), expect) << n;
    }
    EXPECT_EQ(LandmarkSelector::selectRandom(10, 3).size(), 3u);
}

TEST(Landmarks, CheckedEntryErrorsAndEmptyCases) {
    const auto p = cloud(4, 2, 1);
    EXPECT_TRUE(LandmarkSelector::selectLandmarks({}, 2, 4, 0, S::MAXMIN).empty());
    EXPECT_TRUE(LandmarkSelector::selectLandmarks({}, 2, 0, 3, S::MAXMIN).empty());
    EXPECT_TRUE(LandmarkSelector::selectLandmarks({}, 0, 4, 3, S::MAXMIN).empty());
    EXPECT_EQ(errorOf(std::vector<double>(p.begin(), p.end() - 1), 2, 4),
              "landmark point buffer size does not match point count");
    auto bad = p;
    bad[3] = std::nan("");
    EXPECT_EQ(errorOf(bad, 2, 4), "landmark points must contain only finite coordinates");
    bad[3] = INFINITY;
    EXPECT_EQ(errorOf(bad, 2, 4), "landmark points must contain only finite coordinates");
    EXPECT_EQ(errorOf(p, std::size_t{1} << 40, std::size_t{1} << 40), "landmark point buffer size overflows");
}

TEST(Landmarks, EveryMethodReturnsEachPointOnceWhenKExceedsN) {
    const auto p = cloud(37, 3, 5);
    for (S s : {S::MAXMIN, S::RANDOM, S::GRID, S::DENSITY_WEIGHTED, static_cast<S>(9)}) {
        auto l = LandmarkSelector::selectLandmarks(p, 3, 37, 100, s);
        ASSERT_EQ(l.size(), 37u) << static_cast<int>(s);
        std::set<std::size_t> uniq(l.begin(), l.end());
        EXPECT_EQ(uniq.size(), 37u);
        EXPECT_EQ(*uniq.rbegin(), 36u);
    }
}

TEST(Landmarks, DeterministicAcrossRunsAndThreadCounts) {
    const auto p = cloud(300, 4, 9);
    for (S s : {S::MAXMIN, S::RANDOM, S::GRID, S::DENSITY_WEIGHTED}) {
        omp_set_num_threads(1);
        auto one = LandmarkSelector::selectLandmarks(p, 4, 300, 40, s);
        omp_set_num_threads(4);
        auto four = LandmarkSelector::selectLandmarks(p, 4, 300, 40, s);
        auto again = LandmarkSelector::selectLandmarks(p, 4, 300, 40, s);
        EXPECT_EQ(one, four) << static_cast<int>(s);
        EXPECT_EQ(four, again) << static_cast<int>(s);
        EXPECT_EQ(std::set<std::size_t>(one.begin(), one.end()).size(), 40u);
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(Landmarks, MaxminOnCollinearPoints) {
    // Points 0..9 on a line.  The first landmark is the seeded draw; the next
    // is the farther endpoint, then the farthest remaining point, ties to the
    // lower index.
    std::vector<double> p(10);
    for (int i = 0; i < 10; ++i) p[i] = i;
    std::mt19937 ref(42);
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, 9)(ref);
    auto l = LandmarkSelector::selectMaxmin(p, 1, 10, 3);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], first);
    const std::size_t far = (first >= 9 - first) ? 0 : 9;
    EXPECT_EQ(l[1], far);
    // Brute-force third choice: largest min-distance to {l0, l1}, lowest index on ties.
    double best = -1;
    std::size_t arg = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == l[0] || i == l[1]) continue;
        const double d = std::min(std::fabs(double(i) - double(l[0])), std::fabs(double(i) - double(l[1])));
        if (d > best) best = d, arg = i;
    }
    EXPECT_EQ(l[2], arg);
    EXPECT_EQ(LandmarkSelector::selectMaxmin(p, 1, 10, 0).size(), 1u);
}

TEST(Landmarks, GridOnIdenticalPoints) {
    const std::size_t n = 9, k = 4;
    std::vector<double> p(n * 2, 3.5);
    auto l = LandmarkSelector::selectGrid(p, 2, n, k);
    ASSERT_EQ(l.size(), k);
    EXPECT_EQ(l[0], n / 2);
    // The rest: the seeded shuffle of the remaining points in index order.
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; ++i)
        if (i != n / 2) rest.push_back(i);
    const std::uint32_t seed =
        static_cast<std::uint32_t>(k) * 2135587861u ^ static_cast<std::uint32_t>(n) * 2654435761u;
    std::mt19937 ref(seed);
    std::shuffle(rest.begin(), rest.end(), ref);
    EXPECT_EQ(std::vector<std::size_t>(l.begin() + 1, l.end()),
              std::vector<std::size_t>(rest.begin(), rest.begin() + 3));
}

TEST(Landmarks, DensityWeightedTerminatesWithoutEnoughDensity) {
    // n = 1 goes through the random method.
    EXPECT_EQ(LandmarkSelector::selectDensityWeighted({1.0}, 1, 1, 5), std::vector<std::size_t>{0});
    // Every pairwise square overflows: all densities are 0; the selection
    // completes from the remaining points in index order.
    std::vector<double> far = {-1e300, 0.0, 1e300};
    EXPECT_EQ(LandmarkSelector::selectDensityWeighted(far, 1, 3, 3), (std::vector<std::size_t>{0, 1, 2}));
    // Two close points and one unreachable: only two have positive density.
    std::vector<double> mixed = {0.0, 1.0, 1e300};
    auto l = LandmarkSelector::selectDensityWeighted(mixed, 1, 3, 3);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(std::set<std::size_t>(l.begin(), l.begin() + 2), (std::set<std::size_t>{0, 1}));
    EXPECT_EQ(l[2], 2u);
}

TEST(Landmarks, DensityWeightedTerminatesWhenSharesAreTiny) {
    // Five spread points (densities about 1) and eleven identical ones (each
    // has ten neighbours at distance 0: density 1e10).  A spread point's
    // share is about 1e-11, so drawing all sixteen would take some 1e11
    // draws; the draw budget ends the loop and the spread points follow in
    // index order.
    std::vector<double> p = {0.0, 1.0, 2.0, 3.0, 4.0};
    p.resize(16, 10.0);
    const auto l = LandmarkSelector::selectLandmarks(p, 1, 16, 16, S::DENSITY_WEIGHTED);
    ASSERT_EQ(l.size(), 16u);
    EXPECT_EQ(std::set<std::size_t>(l.begin(), l.begin() + 11),
              (std::set<std::size_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(std::vector<std::size_t>(l.begin() + 11, l.end()), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(Landmarks, GridAcrossTheWholeDoubleRange) {
    // The bounding box spans more than the largest double: the cell size is
    // infinite and the far point's quotient inf/inf.  It takes the last cell
    // (a cell of its own); the others share cell 0.
    const double big = 1.5e308;
    const std::vector<double> p = {-big, 0.0, 1.0, big};
    const auto l = LandmarkSelector::selectLandmarks(p, 1, 4, 2, S::GRID);
    EXPECT_EQ(l, (std::vector<std::size_t>{1, 3}));
}
