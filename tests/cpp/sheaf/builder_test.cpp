// Parallel sheaf builder, spatial hash, stalk operations and benchmark.
#include <gtest/gtest.h>

#include <algorithm>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sheaf/large_pages.hpp"
#include "sheaf/parallel.hpp"

#include "sheaf_test_support.hpp"

using sheaf_test::bits;
using sheaf_test::makeMap;
using sheaf_test::messageOf;
using namespace kelvo::sheaf;
using namespace kelvo::sheaf::parallel;

namespace {

ParallelSheafBuilder::SheafConfig config(int n, int d, int threads) {
    ParallelSheafBuilder::SheafConfig c;
    c.num_stalks = n;
    c.stalk_dimension = d;
    c.num_threads = threads;
    return c;
}

}  // namespace

TEST(SheafBuilder, ThreeStalkExample) {
    ParallelSheafBuilder b(config(3, 2, 0));
    b.build();
    const auto stalks = b.getStalks();
    ASSERT_EQ(stalks.size(), 3u);
    EXPECT_EQ(stalks[0].data[0], 0.774f);  // r = 774
    EXPECT_EQ(stalks[0].data[1], 0.015f);  // r = 15
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stalks[i].id, i);
        EXPECT_EQ(stalks[i].dimension, 2);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&stalks[i]) % 64, 0u);
    }
    const auto pos = b.getPositions();
    EXPECT_EQ(pos[1].x, 1.0f);
    EXPECT_EQ(pos[2].x, 2.0f);
    EXPECT_EQ(pos[2].y, 0.0f);
    EXPECT_EQ(b.neighbourTotal(), 4u);
    float sum = 0.0f;  // component-major: value 0 of every stalk, then value 1
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3; ++i) sum += stalks[i].data[c];
    EXPECT_EQ(bits(b.valueSum()), bits(sum));
}

TEST(SheafBuilder, LatticeNeighbourCountIsAnalytic) {
    ParallelSheafBuilder b(config(1000, 1, 0));
    b.build();
    // Per axis, 10 grid values have 2 (ends) or 3 neighbours within 1,
    // self included: 2*2 + 8*3 = 28.  Ordered pairs of distinct points
    // differing by at most 1 per coordinate: 28^3 - 1000.
    EXPECT_EQ(b.neighbourTotal(), 28u * 28u * 28u - 1000u);
}

// Every thread count (the builder runs some sequential work on threads of
// its own beside a narrower team) gives the stalks of the formula, one
// neighbour total and the component-major sum made here the plain way; the
// calling thread's default team size is the configured one afterwards.  A
// rebuild (which rewrites the records of the first build) gives them again.
TEST(SheafBuilder, ThreadCountsGiveIdenticalStalksEqualToFormula) {
    const auto value = [](int i, int j) {
        const std::uint32_t h = (static_cast<std::uint32_t>(j) + 1u) * 2246822519u;
        const std::uint32_t g = (static_cast<std::uint32_t>(i) + 1u) * 2654435761u;
        return static_cast<float>((h ^ g) % 1000u) / 1000.0f;
    };
    const int saved_threads = omp_get_max_threads();
    for (const auto& [n, d] : {std::pair{1013, 5}, std::pair{5000, 3}}) {
        float expect_sum = 0.0f;
        for (int j = 0; j < d; ++j) {
            for (int i = 0; i < n; ++i) expect_sum += value(i, j);
        }
        std::uint64_t first_total = 0;
        for (const int threads : {1, 2, 3, 6, 8}) {
            ParallelSheafBuilder b(config(n, d, threads));
            for (const int round : {1, 2}) {
                b.build();
                EXPECT_EQ(omp_get_max_threads(), threads);
                const auto stalks = b.getStalks();
                ASSERT_EQ(stalks.size(), static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(stalks[i].id, i);
                    ASSERT_EQ(stalks[i].dimension, d);
                    ASSERT_EQ(stalks[i].data.size(), static_cast<std::size_t>(d));
                    for (int j = 0; j < d; ++j) {
                        ASSERT_EQ(bits(stalks[i].data[j]), bits(value(i, j))) << i << "," << j << " " << round;
                    }
                }
                if (threads == 1 && round == 1) first_total = b.neighbourTotal();
                EXPECT_EQ(b.neighbourTotal(), first_total) << n << " " << threads << " " << round;
                EXPECT_EQ(bits(b.valueSum()), bits(expect_sum)) << n << " " << threads << " " << round;
                const auto pos = b.getPositions();
                ASSERT_EQ(pos.size(), static_cast<std::size_t>(n));
                EXPECT_EQ(pos[n - 1].z, static_cast<float>((n - 1) / 100));
            }
        }
    }
    omp_set_num_threads(saved_threads);
}

// The neighbour total against a reference made the plain way: a hash filled
// by single insertions and one nearby-list per stalk, counting the ids that
// differ from the stalk.  Sizes cover partial rows and layers of the grid
// and a hash large enough to be filled by the team.
TEST(SheafBuilder, NeighbourTotalMatchesPlainLookups) {
    for (const int n : {1, 2, 9, 10, 11, 99, 100, 101, 250, 1234, 4096, 6001}) {
        std::uint64_t expect = 0;
        {
            StalkSpatialHash h(1.0f);
            std::vector<Point> points(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                points[i] =
                    Point{static_cast<float>(i % 10), static_cast<float>((i / 10) % 10), static_cast<float>(i / 100)};
                h.insertStalk(i, points[i]);
            }
            for (int i = 0; i < n; ++i) {
                for (const std::int32_t id : h.getNearbyStalks(points[i])) expect += (id != i) ? 1 : 0;
            }
        }
        for (const int threads : {1, 3}) {
            ParallelSheafBuilder b(config(n, 1, threads));
            b.build();
            EXPECT_EQ(b.neighbourTotal(), expect) << "n=" << n << " threads=" << threads;
        }
    }
}

TEST(SheafBuilder, EmptyAndDimensionZero) {
    ParallelSheafBuilder empty(config(0, 4, 0));
    empty.build();
    EXPECT_TRUE(empty.getStalks().empty());
    EXPECT_EQ(empty.valueSum(), 0.0f);
    ParallelSheafBuilder flat(config(5, 0, 0));
    EXPECT_TRUE(flat.getStalks().empty());  // before build
    flat.build();
    ASSERT_EQ(flat.getStalks().size(), 5u);
    EXPECT_EQ(flat.getStalks()[4].dimension, 0);
    EXPECT_TRUE(flat.getStalks()[4].data.empty());
}

TEST(SheafBuilder, ConstructorChecksInOrderAndBoundsThreads) {
    EXPECT_EQ(messageOf([] { ParallelSheafBuilder b(config(-1, -1, -1)); }), "num_stalks must be non-negative");
    EXPECT_EQ(messageOf([] { ParallelSheafBuilder b(config(0, -1, -1)); }), "stalk_dimension must be non-negative");
    EXPECT_EQ(messageOf([] { ParallelSheafBuilder b(config(0, 0, -1)); }), "num_threads must be non-negative");
    EXPECT_THROW(ParallelSheafBuilder(config(1, 1, 100000)), std::invalid_argument);
    EXPECT_THROW(ParallelSheafBuilder(config(1, 1, std::numeric_limits<int>::max())), std::invalid_argument);
    EXPECT_NO_THROW(ParallelSheafBuilder(config(1, 1, 1024)));
}

TEST(SheafBuilder, ImpossibleSizeFailsBeforeAllocatingAndKeepsPreviousBuild) {
    ParallelSheafBuilder b(config(3, 2, 0));
    b.build();
    ParallelSheafBuilder huge(config(std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0));
    EXPECT_THROW(huge.build(), std::bad_alloc);
    EXPECT_TRUE(huge.getStalks().empty());
    EXPECT_THROW(benchmarkParallelSheaf(std::numeric_limits<int>::max(), 1 << 20, 0), std::bad_alloc);
    EXPECT_EQ(b.getStalks().size(), 3u);
}

// Builds large enough for every array to be a block of its own, three times
// over: the second build reuses the first build's scratch blocks and the
// third the first build's tables (hash slots included, which must be cleared
// again).  The neighbour total of full 10 x 10 x L layers is analytic: per
// axis the points within 1 of each other, self included, number 28 in x and
// y and 3L - 2 in z.
TEST(SheafBuilder, RebuildsReusingBlocksMatchTheAnalyticCount) {
    const int saved_threads = omp_get_max_threads();
    constexpr int kLayers = 3000;
    constexpr int n = 100 * kLayers;
    const std::uint64_t expect = 28ull * 28ull * (3ull * kLayers - 2ull) - static_cast<std::uint64_t>(n);
    for (const int threads : {1, 4}) {
        ParallelSheafBuilder b(config(n, 2, threads));
        for (int round = 1; round <= 3; ++round) {
            b.build();
            EXPECT_EQ(b.neighbourTotal(), expect) << threads << " " << round;
            if (round > 1) {
                EXPECT_GT(kelvo::sheaf::detail::keptLargeBlockBytes(), 0u);
            }
            const auto stalks = b.getStalks();
            ASSERT_EQ(stalks.size(), static_cast<std::size_t>(n));
            for (int i = 0; i < n; i += 997) {
                ASSERT_EQ(stalks[i].id, i);
                ASSERT_EQ(bits(stalks[i].data[1]), bits(ParallelSheafBuilder::stalkValue(i, 1)));
            }
        }
    }
    EXPECT_EQ(kelvo::sheaf::detail::keptLargeBlockBytes(), 0u);  // every builder is gone
    omp_set_num_threads(saved_threads);
}

// Released blocks are kept only inside a reuse scope and within the cap;
// a block allocated as zero-filled is zero even when dirty blocks are kept.
TEST(SheafLargeBlocks, KeptOnlyWhileAScopeLivesAndWithinTheCap) {
    namespace d = kelvo::sheaf::detail;
    constexpr std::size_t kBytes = 3u << 20;  // kept as 4 MiB
    ASSERT_EQ(d::keptLargeBlockBytes(), 0u);
    d::releaseLargeBlock(d::acquireLargeBlock(kBytes), kBytes);
    EXPECT_EQ(d::keptLargeBlockBytes(), 0u);  // no scope: unmapped
    {
        d::LargeBlockReuse outer;
        void* dirty = d::acquireLargeBlock(kBytes);
        std::memset(dirty, 0xab, kBytes);
        {
            d::LargeBlockReuse inner;
            d::releaseLargeBlock(dirty, kBytes);
            EXPECT_EQ(d::keptLargeBlockBytes(), 4u << 20);
        }
        EXPECT_EQ(d::keptLargeBlockBytes(), 4u << 20);  // the outer scope still lives
        auto* zero = static_cast<unsigned char*>(d::allocateLargeBlock(kBytes));
        EXPECT_NE(static_cast<void*>(zero), dirty);
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < kBytes; i += 4093) nonzero += zero[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        EXPECT_EQ(d::acquireLargeBlock(kBytes), dirty);  // the kept block comes back
        EXPECT_EQ(d::keptLargeBlockBytes(), 0u);
        d::releaseLargeBlock(zero, kBytes);
        d::releaseLargeBlock(dirty, kBytes);
        EXPECT_EQ(d::keptLargeBlockBytes(), 8u << 20);
        // Blocks beyond the cap are unmapped (address space only: never touched).
        std::vector<void*> blocks;
        for (int i = 0; i < 40; ++i) blocks.push_back(d::acquireLargeBlock(8u << 20));
        for (void* b : blocks) d::releaseLargeBlock(b, 8u << 20);
        EXPECT_LE(d::keptLargeBlockBytes(), d::kKeptBlockBytes);
        EXPECT_GE(d::keptLargeBlockBytes(), d::kKeptBlockBytes - (8u << 20));
    }
    EXPECT_EQ(d::keptLargeBlockBytes(), 0u);
}

// Threads with scopes of their own acquire, write and release blocks at the
// same time; a block is never handed to two threads (each checks its own
// pattern before releasing it), and nothing stays kept once every scope ends.
TEST(SheafLargeBlocksTsan, ConcurrentScopesAcquireAndRelease) {
    namespace d = kelvo::sheaf::detail;
    std::vector<std::thread> threads;
    std::vector<int> faults(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &faults] {
            d::LargeBlockReuse scope;
            for (int r = 0; r < 40; ++r) {
                const std::size_t bytes = (std::size_t{2} + static_cast<std::size_t>((r + t) % 3)) << 20;
                auto* block = static_cast<unsigned char*>(d::acquireLargeBlock(bytes));
                const auto mark = static_cast<unsigned char>(t * 40 + r);
                for (std::size_t i = 0; i < bytes; i += 4096) block[i] = mark;
                for (std::size_t i = 0; i < bytes; i += 4096) faults[t] += block[i] != mark;
                d::releaseLargeBlock(block, bytes);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(faults, std::vector<int>(4, 0));
    EXPECT_EQ(d::keptLargeBlockBytes(), 0u);
}

TEST(SheafStalkOps, ElementwiseBitForBit) {
    StalkData a(1, 3), b(2, 5), out(9, 0);
    a.data = {0.1f, 0.2f, 0.3f};
    b.data = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    SIMDStalkOperations::addStalks(a, b, out);
    ASSERT_EQ(out.data.size(), 3u);
    EXPECT_EQ(out.dimension, 3);
    EXPECT_EQ(out.id, 9);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(out.data[i]), bits(a.data[i] + b.data[i]));

    SIMDStalkOperations::addStalks(a, a, a);  // output aliases both inputs
    EXPECT_EQ(bits(a.data[2]), bits(0.3f + 0.3f));
    EXPECT_EQ(a.id, 1);

    StalkData c(3, 2);
    c.data = {1.5f, -2.0f, 7.0f};  // data longer than dimension: cut to 2
    SIMDStalkOperations::scaleStalk(c, 2.0f, c);
    ASSERT_EQ(c.data.size(), 2u);
    EXPECT_EQ(c.data[0], 3.0f);
    EXPECT_EQ(c.data[1], -4.0f);

    StalkData p(0, 3), q(0, 3);
    p.data = {0.1f, 0.7f, 1e8f};
    q.data = {0.3f, 0.9f, -1e8f};
    float expect = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float prod = p.data[i] * q.data[i];
        expect = expect + prod;
    }
    EXPECT_EQ(bits(SIMDStalkOperations::dotProduct(p, q)), bits(expect));
    StalkData negative(0, 0);
    negative.dimension = -4;
    negative.data = {1.0f};
    EXPECT_EQ(SIMDStalkOperations::dotProduct(negative, negative), 0.0f);

    StalkData zero(0, 3);
    SIMDStalkOperations::normalizeStalk(zero);
    EXPECT_EQ(zero.data, std::vector<float>(3, 0.0f));
    StalkData v(0, 2);
    v.data = {3.0f, 4.0f};
    SIMDStalkOperations::normalizeStalk(v);
    EXPECT_EQ(bits(v.data[0]), bits(3.0f * 0.2f));
    EXPECT_EQ(bits(v.data[1]), bits(4.0f * 0.2f));
}

TEST(SheafSpatialHash, DocumentedExamples) {
    StalkSpatialHash tiny(0.0f);
    EXPECT_EQ(tiny.cellSize(), 1e-6f);

    StalkSpatialHash h(1.0f);
    EXPECT_TRUE(h.getNearbyStalks(Point{0, 0, 0}).empty());
    h.insertStalk(1, Point{0.5f, 0.5f, 0.5f});
    h.insertStalk(2, Point{-0.5f, 0.0f, 0.0f});
    EXPECT_EQ(h.getNearbyStalks(Point{0.5f, 0.5f, 0.5f}), (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(h.getNearbyStalks(Point{-0.5f, 0.0f, 0.0f}), (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(h.getNearbyStalks(Point{1.9f, 0.0f, -0.9f}), (std::vector<std::int32_t>{1}));
    EXPECT_TRUE(h.getNearbyStalks(Point{2.5f, 0.5f, 0.5f}).empty());
    EXPECT_TRUE(h.getNearbyStalks(Point{50.0f, 50.0f, 50.0f}).empty());
    h.insertStalk(1, Point{0.5f, 0.5f, 0.5f});
    EXPECT_EQ(h.getNearbyStalks(Point{0.5f, 0.5f, 0.5f}), (std::vector<std::int32_t>{2, 1, 1}));
}

TEST(SheafSpatialHash, VisitsCellsXOuterZInner) {
    StalkSpatialHash h(1.0f);
    // One id per cell of the 3x3x3 block around (5, 5, 5), inserted in a
    // scrambled order; the query lists them in x, y, z order.
    std::vector<std::int32_t> expect;
    for (int i = 0; i < 27; ++i) expect.push_back(i);
    for (int s = 0; s < 27; ++s) {
        const int id = (s * 10) % 27;
        const int dx = id / 9, dy = (id / 3) % 3, dz = id % 3;
        h.insertStalk(id, Point{4.5f + dx, 4.5f + dy, 4.5f + dz});
    }
    EXPECT_EQ(h.getNearbyStalks(Point{5.5f, 5.5f, 5.5f}), expect);
}

// A long sequence inserted at once into an empty hash (by the team) gives
// the same lists, in insertion order with repeats, as one insertion at a
// time: with many ids in few cells (long lists), and with many distinct
// cells (a well filled table, where probes run across the parts of the table
// that different threads fill).
TEST(SheafSpatialHash, SequenceInsertionEqualsSingleInsertions) {
    const int saved_threads = omp_get_max_threads();
    const auto few = [](int i) {
        return Point{static_cast<float>((i * 7) % 13) * 0.5f, static_cast<float>(i % 5), -2.0f * (i % 3)};
    };
    const auto many = [](int i) {
        return Point{static_cast<float>(i % 40), static_cast<float>((i / 40) % 40), static_cast<float>(i / 1600)};
    };
    for (const bool distinct : {false, true}) {
        const int n = distinct ? 60000 : 9000;
        std::vector<Point> points(n);
        for (int i = 0; i < n; ++i) points[i] = distinct ? many(i) : few(i);
        for (const int threads : {1, 3, 8}) {
            StalkSpatialHash single(1.0f);
            for (int i = 0; i < n; ++i) single.insertStalk(i, points[i]);
            omp_set_num_threads(threads);
            StalkSpatialHash bulk(1.0f);
            bulk.insertSequence(points.data(), points.size());
            std::vector<std::uint64_t> keys(n);  // the same sequence given by its cell keys
            for (int i = 0; i < n; ++i) {
                const auto cell = [](float v) {
                    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::floor(v)));
                };
                keys[i] = StalkSpatialHash::cellKey(cell(points[i].x), cell(points[i].y), cell(points[i].z));
            }
            StalkSpatialHash keyed(1.0f);
            keyed.insertKeys(keys.data(), keys.size());
            const int step = distinct ? 1 : 150;
            for (int i = 0; i < n; i += step) {
                const auto expect = single.getNearbyStalks(points[i]);
                ASSERT_EQ(bulk.getNearbyStalks(points[i]), expect) << i << " " << threads;
                ASSERT_EQ(keyed.getNearbyStalks(points[i]), expect) << i << " " << threads;
            }
            EXPECT_TRUE(bulk.getNearbyStalks(Point{-100.0f, 100.0f, 1e6f}).empty());
            bulk.insertStalk(n, points[0]);  // later single insertions extend the lists
            single.insertStalk(n, points[0]);
            EXPECT_EQ(bulk.getNearbyStalks(points[0]), single.getNearbyStalks(points[0]));
        }
    }
    omp_set_num_threads(saved_threads);
}

TEST(SheafSpatialHash, KeyOfInRangeCellsFollowsTheFormula) {
    EXPECT_EQ(StalkSpatialHash::cellKey(0xffffffffu, 2u, 3u),
              (0xffffffffULL * 73856093ULL) ^ (2ULL * 19349663ULL) ^ (3ULL * 83492791ULL));
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(-0.5f, 1.0f), -1);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(2.99f, 1.0f), 2);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(-7.0f, 2.0f), -4);
}

TEST(SheafSpatialHash, ExtremeCoordinatesAreClamped) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::int32_t imax = std::numeric_limits<std::int32_t>::max();
    const std::int32_t imin = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(nan, 1.0f), 0);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(1e30f, 1.0f), imax);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(inf, 1.0f), imax);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(-1e30f, 1.0f), imin);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(-inf, 1.0f), imin);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(2147483648.0f, 1.0f), imax);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(-2147483648.0f, 1.0f), imin);
    EXPECT_EQ(StalkSpatialHash::cellCoordinate(1e4f, 1e-6f), imax);

    StalkSpatialHash h(1.0f);
    h.insertStalk(1, Point{1e30f, 0, 0});
    h.insertStalk(2, Point{inf, 0, 0});
    EXPECT_EQ(h.getNearbyStalks(Point{1e30f, 0, 0}), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(h.getNearbyStalks(Point{inf, 0, 0}), (std::vector<std::int32_t>{1, 2}));
    h.insertStalk(3, Point{nan, 0.5f, 0.5f});
    EXPECT_EQ(h.getNearbyStalks(Point{0.5f, 0.5f, 0.5f}), (std::vector<std::int32_t>{3}));
    // The neighbourhood stops at the extremes: the cells of INT32_MIN and
    // INT32_MAX are not neighbours (their unsigned patterns are adjacent).
    h.insertStalk(4, Point{-inf, 0, 0});
    EXPECT_EQ(h.getNearbyStalks(Point{2147483648.0f, 0, 0}), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(h.getNearbyStalks(Point{-2147483648.0f, 0, 0}), (std::vector<std::int32_t>{4}));
    StalkSpatialHash fine(1e-6f);
    fine.insertStalk(5, Point{1e4f, -1e4f, nan});
    EXPECT_EQ(fine.getNearbyStalks(Point{1e4f, -1e4f, 0.0f}), (std::vector<std::int32_t>{5}));
}

// Neighbourhoods against a reference that steps through the cells in 64-bit
// arithmetic and leaves out every cell beyond the int32 range, on points
// near 0 and near both extremes: in-range neighbourhoods are unchanged, and
// x = 3e9 and x = -3e9 are not each other's neighbours.
TEST(SheafSpatialHash, NeighbourhoodStopsAtTheInt32Extremes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float big = 2147483520.0f;  // the largest float below 2^31
    std::vector<Point> points;
    for (const float x : {3e9f, -3e9f, 2147483648.0f, -2147483648.0f, big, -big, inf, -inf, 0.5f, -0.5f, 1.5f})
        for (const float y : {0.5f, -2147483648.0f, 3e9f})
            for (const float z : {-0.5f, 3e9f}) points.push_back(Point{x, y, z});
    for (const float cell : {1.0f, 128.0f, 1e-6f}) {
        SCOPED_TRACE(cell);
        StalkSpatialHash h(cell);
        for (std::size_t i = 0; i < points.size(); ++i) h.insertStalk(static_cast<std::int32_t>(i), points[i]);
        const auto reference = [&](const Point& q) {
            const std::int64_t c[3] = {StalkSpatialHash::cellCoordinate(q.x, cell),
                                       StalkSpatialHash::cellCoordinate(q.y, cell),
                                       StalkSpatialHash::cellCoordinate(q.z, cell)};
            const auto inRange = [](std::int64_t v) {
                return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
            };
            std::vector<std::int32_t> out;
            for (std::int64_t dx = -1; dx <= 1; ++dx)
                for (std::int64_t dy = -1; dy <= 1; ++dy)
                    for (std::int64_t dz = -1; dz <= 1; ++dz) {
                        if (!inRange(c[0] + dx) || !inRange(c[1] + dy) || !inRange(c[2] + dz)) continue;
                        const std::uint64_t key = StalkSpatialHash::cellKey(static_cast<std::uint32_t>(c[0] + dx),
                                                                            static_cast<std::uint32_t>(c[1] + dy),
                                                                            static_cast<std::uint32_t>(c[2] + dz));
                        for (std::size_t i = 0; i < points.size(); ++i) {
                            const Point& p = points[i];
                            if (StalkSpatialHash::cellKey(
                                    static_cast<std::uint32_t>(StalkSpatialHash::cellCoordinate(p.x, cell)),
                                    static_cast<std::uint32_t>(StalkSpatialHash::cellCoordinate(p.y, cell)),
                                    static_cast<std::uint32_t>(StalkSpatialHash::cellCoordinate(p.z, cell))) == key)
                                out.push_back(static_cast<std::int32_t>(i));
                        }
                    }
            return out;
        };
        StalkSpatialHash::LookupCache cache;
        for (std::size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(i);
            const auto want = reference(points[i]);
            EXPECT_EQ(h.getNearbyStalks(points[i]), want);
            const auto self = static_cast<std::int32_t>(i);
            const auto others = static_cast<std::uint64_t>(
                std::count_if(want.begin(), want.end(), [&](std::int32_t id) { return id != self; }));
            EXPECT_EQ(h.countNearbyOthers(points[i], static_cast<std::int32_t>(i)), others);
            EXPECT_EQ(h.countNearbyOthers(points[i], static_cast<std::int32_t>(i), cache), others);
        }
    }
    // The fixture: with cell size 1, 3e9 and -3e9 each find only themselves.
    StalkSpatialHash h(1.0f);
    h.insertStalk(1, Point{3e9f, 0, 0});
    h.insertStalk(2, Point{-3e9f, 0, 0});
    EXPECT_EQ(h.getNearbyStalks(Point{3e9f, 0, 0}), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(h.getNearbyStalks(Point{-3e9f, 0, 0}), (std::vector<std::int32_t>{2}));
}

TEST(SheafBenchmark, RecordEdgesAndErrors) {
    const auto zero = benchmarkParallelSheaf(0, 0, 0);
    EXPECT_EQ(zero.num_stalks, 0);
    EXPECT_EQ(zero.simd_time_ms, 0.0);
    EXPECT_EQ(zero.speedup_simd, 1.0);
    const auto one = benchmarkParallelSheaf(1, 4, 0);
    EXPECT_EQ(one.simd_time_ms, 0.0);
    EXPECT_EQ(one.speedup_simd, 1.0);
    EXPECT_EQ(one.stalk_dim, 4);
    const auto some = benchmarkParallelSheaf(200, 8, 2);
    EXPECT_GE(some.sequential_time_ms, 0.0);
    EXPECT_GE(some.parallel_time_ms, 0.0);
    EXPECT_GT(some.speedup_parallel, 0.0);
    EXPECT_EQ(some.num_threads, 2);
    EXPECT_EQ(messageOf([] { benchmarkParallelSheaf(-1, -1, -1); }), "num_stalks must be non-negative");
    EXPECT_EQ(messageOf([] { benchmarkParallelSheaf(0, -1, -1); }), "stalk_dim must be non-negative");
    EXPECT_EQ(messageOf([] { benchmarkParallelSheaf(0, 0, -1); }), "num_threads must be non-negative");
    EXPECT_THROW(benchmarkParallelSheaf(1, 1, 100000), std::invalid_argument);
}
