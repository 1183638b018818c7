/*
 * Checks that the tiled, partitioned and hierarchical distance routines each build the full n-by-n
 * Euclidean matrix, bit-identical to a naive reference, for every tile size, partition count and
 * OpenMP thread count tried. All three return an empty matrix for malformed input. The float
 * squared-distance variant and the L2-based tile size rule are pinned by worked values.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "persistence/strategies/cache_distance.hpp"

using namespace kelvo::persistence;

namespace {
// Independent reference: every ordered pair, coordinate-order sum, sqrt.
std::vector<double> naive(const std::vector<double>& p, std::size_t dim, std::size_t n) {
    std::vector<double> out(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            double s = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                // volatile keeps each difference and square as a separately rounded step in
                // coordinate order, so the compiler cannot fuse or reorder them; the reference
                // thus fixes the exact bits the routines must match.
                volatile double d = p[i * dim + k] - p[j * dim + k];
                volatile double sq = d * d;
                s = s + sq;
            }
            out[i * n + j] = std::sqrt(s);
        }
    return out;
}

std::vector<double> cloud(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> p(n * dim);
    for (auto& x : p) x = u(g);
    return p;
}

// Compares raw bytes, so even a last-bit or sign-of-zero difference fails.
bool bitEqual(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
}  // namespace

TEST(CacheDistance, AllRoutinesBitIdenticalToNaive) {
    struct Case {
        std::size_t n, dim;
    };
    for (auto c : {Case{1, 3}, Case{2, 1}, Case{17, 3}, Case{100, 7}, Case{257, 5}}) {
        // The seed is derived from n and dim, so each case gets its own reproducible cloud.
        auto p = cloud(c.n, c.dim, static_cast<unsigned>(c.n * 31 + c.dim));
        auto ref = naive(p, c.dim, c.n);
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            // Tile sizes beyond n (up to the largest value) are one tile, not a
            // wrapped tile count that would leave the matrix unfilled.
            for (std::uint64_t tile : {0ull, 1ull, 16ull, 33ull, 512ull, 1ull << 63, ~0ull})
                EXPECT_TRUE(bitEqual(computeDistanceMatrixTiled(p, c.dim, c.n, tile), ref))
                    << "tiled n=" << c.n << " tile=" << tile << " threads=" << threads;
            // Negative and zero partition counts are accepted and still give the full result.
            for (int parts : {-2, 0, 1, 3, 64})
                EXPECT_TRUE(bitEqual(computeDistanceMatrixNumaAware(p, c.dim, c.n, parts), ref))
                    << "partitioned n=" << c.n << " parts=" << parts << " threads=" << threads;
        }
        EXPECT_TRUE(bitEqual(computeDistanceMatrixHierarchical(p, c.dim, c.n), ref)) << "hierarchical n=" << c.n;
    }
    // Restores the default thread count so later tests do not inherit 3.
    omp_set_num_threads(omp_get_num_procs());
}

TEST(CacheDistance, RejectsBadInput) {
    // Coordinates of this size lie just past the range the routines accept, so the case using it
    // must be rejected.
    const double big = 0.25 * std::sqrt(DBL_MAX / 2.0) * 1.01;
    struct Case {
        std::vector<double> pts;
        std::uint64_t dim, n;
        const char* what;
    };
    const Case cases[] = {
        {{0, 0, 1}, 2, 2, "length mismatch"}, {{}, 0, 0, "empty"},          {{0, 0}, 0, 2, "dim 0"},
        {{0, std::nan("")}, 1, 2, "nan"},     {{0, INFINITY}, 1, 2, "inf"}, {{0, 0, big, 0}, 2, 2, "beyond safe range"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(computeDistanceMatrixTiled(c.pts, c.dim, c.n, 0).empty()) << c.what;
        EXPECT_TRUE(computeDistanceMatrixNumaAware(c.pts, c.dim, c.n, 2).empty()) << c.what;
        EXPECT_TRUE(computeDistanceMatrixHierarchical(c.pts, c.dim, c.n).empty()) << c.what;
    }
    // A single point gives a 1x1 matrix holding 0.
    auto one = computeDistanceMatrixTiled({1.0, 2.0}, 2, 1, 0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], 0.0);
}

TEST(CacheDistance, SinglePrecisionSquaredAllPairs) {
    // Three 2-D points use six values, and entries are squared distances stored row-major. For
    // example, m[1] is 3^2+4^2 = 25, and m[5], from point 1 to point 2, is 2^2+3^2 = 13.
    std::vector<float> p = {0, 0, 3, 4, 1, 1, 99};  // extra value ignored
    auto m = computeDistanceMatrixTiledF32(p, 2, 3);
    ASSERT_EQ(m.size(), 9u);
    EXPECT_EQ(m[0], 0.0f);
    EXPECT_EQ(m[1], 25.0f);
    EXPECT_EQ(m[3], 25.0f);
    EXPECT_EQ(m[2], 2.0f);
    EXPECT_EQ(m[5], 13.0f);
    EXPECT_TRUE(computeDistanceMatrixTiledF32(p, 2, 0).empty());
    EXPECT_TRUE(computeDistanceMatrixTiledF32(p, 3, 3).empty());  // too few values
}

TEST(CacheDistance, TileSizeRule) {
    // A zero cache size gives 64. Otherwise the size is 64*sqrt(l2/1536) with integer division
    // first, then rounded down and clamped to [16, 512], as the cases below trace.
    EXPECT_EQ(tileSizeForL2(0), 64u);
    EXPECT_EQ(tileSizeForL2(262144), 512u);    // 64*sqrt(170) = 834 -> 512
    EXPECT_EQ(tileSizeForL2(1536), 64u);       // 64*sqrt(1)
    EXPECT_EQ(tileSizeForL2(1000), 16u);       // 0 -> clamped to 16
    EXPECT_EQ(tileSizeForL2(1536 * 5), 128u);  // 64*sqrt(5)=143.1 -> 143 -> 128
    const auto t = getOptimalTileSize();
    EXPECT_GE(t, 16u);
    EXPECT_LE(t, 512u);
    EXPECT_EQ(t % 16, 0u);
    // The detected cache sizes must all be positive on the host.
    const auto c = detectCacheSizes();
    EXPECT_GT(c.l1, 0u);
    EXPECT_GT(c.l2, 0u);
    EXPECT_GT(c.l3, 0u);
}
