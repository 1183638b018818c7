// The Vietoris-Rips front: input check, routing between the small-input and
// the exact path with their distance arithmetic, the graph handed to the
// engine, the output order and the two wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/pairs.hpp"
#include "persistence/engine/cohomology.hpp"
#include "persistence/front/vr_front.hpp"

using kelvo::Pair;
using kelvo::common::VRConfig;
using namespace kelvo::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Cloud {
    std::vector<double> coords;
    std::size_t dim = 0;
    std::size_t n() const { return coords.size() / dim; }
    PointsView view() const { return PointsView(coords.data(), coords.size()); }
};

Cloud randomCloud(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Cloud c{std::vector<double>(n * dim), dim};
    for (double& x : c.coords) x = u(rng);
    return c;
}

VRConfig config(double radius, std::uint64_t max_dim, std::int32_t strategy = 0) {
    VRConfig c;
    c.max_radius = radius;
    c.max_dim = max_dim;
    c.strategy = strategy;
    return c;
}

double fmaLength(const double* a, const double* b, std::size_t d) {
    double acc = 0.0;
    for (std::size_t k = 0; k < d; ++k) acc = std::fma(a[k] - b[k], a[k] - b[k], acc);
    return std::sqrt(acc);
}

double plainLength(const double* a, const double* b, std::size_t d) {
    double acc = 0.0;
    for (std::size_t k = 0; k < d; ++k) acc += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(acc);
}

using kelvo_test::canonicalLess;

/// What the front must compute, built the long way: adjacency lists and an
/// edge-length map keyed (min << 32) | max with the given arithmetic, the
/// engine's adjacency-list entry point, the dimension filter and the
/// canonical order.  Not independent of the engine: it checks the front's
/// graph building, arithmetic paths, filter and order, not the engine.
std::vector<Pair> engineOnAdjacencyLists(const Cloud& c, double radius, std::int32_t max_dim, bool fused) {
    const std::size_t n = c.n();
    std::vector<std::vector<std::int32_t>> adj(n);
    std::unordered_map<std::uint64_t, double> lengths;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double* a = &c.coords[i * c.dim];
            const double* b = &c.coords[j * c.dim];
            const double len = fused ? fmaLength(a, b, c.dim) : plainLength(a, b, c.dim);
            if (len <= radius) {
                adj[i].push_back(static_cast<std::int32_t>(j));
                adj[j].push_back(static_cast<std::int32_t>(i));
                lengths[(std::uint64_t{i} << 32) | j] = len;
            }
        }
    }
    for (auto& row : adj) std::sort(row.begin(), row.end());
    auto r = computeExactCohomologyZ2Fast(static_cast<std::int32_t>(n), max_dim, radius, adj, lengths);
    std::vector<Pair> out;
    for (const Pair& p : r.pairs) {
        if (p.dimension <= max_dim) out.push_back(p);
    }
    std::sort(out.begin(), out.end(), canonicalLess);
    return out;
}

void expectSamePairs(const std::vector<Pair>& got, const std::vector<Pair>& want) {
    kelvo_test::expectIdenticalPairs(got, want);
}

/// Two points P, Q whose distance rounds differently with fused
/// multiply-add and with plain sums, then `extra` points copied from `fill`.
/// Zero padding up to `dim` coordinates leaves both sums unchanged.
Cloud fmaWitness(std::size_t dim, const std::vector<std::vector<double>>& extra) {
    Cloud c{{}, dim};
    auto push = [&](std::vector<double> p) {
        p.resize(dim, 0.0);
        c.coords.insert(c.coords.end(), p.begin(), p.end());
    };
    push({0.0, 0.0});
    push({0.806, 0.402});
    for (const auto& p : extra) push(p);
    return c;
}

/// The dimension-0 death of the component {P, Q}: the PQ edge length.
double deathOfPQ(const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs) {
        if (p.dimension == 0 && p.death > 0.8 && p.death < 1.0) return p.death;
    }
    return -1.0;
}

}  // namespace

TEST(VrFront, CoordinateBound) {
    // 0.25 * sqrt(DBL_MAX / d): the largest accepted double and the next one.
    const std::pair<std::size_t, double> cases[] = {{1, 3.351951982485649e153}, {16, 8.379879956214122e152}};
    for (const auto& [dim, largest] : cases) {
        std::vector<double> pts(dim, 0.0);
        pts[dim - 1] = -largest;
        EXPECT_EQ(computeVrPersistenceFast(PointsView(pts.data(), dim), dim, config(1.0, 0)).size(), 1u) << dim;
        pts[dim - 1] = -std::nextafter(largest, kInf);
        EXPECT_TRUE(computeVrPersistenceFast(PointsView(pts.data(), dim), dim, config(1.0, 0)).empty()) << dim;
    }
    EXPECT_EQ(vrCoordinateBound(0), 0.0L);
}

TEST(VrFront, InvalidInputGivesEmptyListsAndCode0x604) {
    const std::vector<double> two = {0.0, 0.0, 1.0, 0.0};
    const std::vector<double> seven(7, 0.0);
    const std::vector<double> huge = {3.4e153, 0.0};
    const std::vector<double> nan_point = {0.0, std::nan("")};
    struct Case {
        const char* what;
        const std::vector<double>* coords;
        std::size_t size;
        std::size_t dim;
        VRConfig cfg;
    };
    const std::vector<Case> cases = {
        {"no elements", &two, 0, 2, config(1.0, 2)},
        {"dimension 0", &two, 4, 0, config(1.0, 2)},
        {"7 elements, dimension 2", &seven, 7, 2, config(1.0, 2)},
        {"negative radius", &two, 4, 2, config(-0.5, 2)},
        {"NaN radius", &two, 4, 2, config(std::nan(""), 2)},
        {"-inf radius", &two, 4, 2, config(-kInf, 2)},
        {"max_dim 2^31", &two, 4, 2, config(1.0, std::uint64_t{1} << 31)},
        {"coordinate above the bound", &huge, 2, 1, config(1.0, 2)},
        {"NaN coordinate", &nan_point, 2, 1, config(1.0, 2)},
    };
    for (const Case& c : cases) {
        const PointsView v(c.coords->data(), c.size);
        EXPECT_TRUE(computeVrPersistenceFast(v, c.dim, c.cfg).empty()) << c.what;
        EXPECT_TRUE(computeVrPersistenceFastSimd(v, c.dim, c.cfg).empty()) << c.what;
        EXPECT_TRUE(computeVrPersistenceExact(v, c.dim, c.cfg).empty()) << c.what;
        for (const PairsResult& r : {computeVrPersistenceFastResult(v, c.dim, c.cfg),
                                     computeVrPersistenceAdaptiveAcceleration(v, c.dim, c.cfg)}) {
            EXPECT_EQ(r.code, 0x604u) << c.what;
            EXPECT_TRUE(r.message.empty()) << c.what;
            EXPECT_FALSE(r.value_.has_value()) << c.what;
        }
    }
}

TEST(VrFront, EdgeValuesThatAreAccepted) {
    // One point: a single essential class.
    const std::vector<double> one = {3.3e153};  // just below the bound for dimension 1
    auto pairs = computeVrPersistenceFast(PointsView(one.data(), 1), 1, config(1.0, 2));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].death, kInf);

    // The largest accepted max_dim gives the pairs of max_dim n - 1 on both
    // paths, without sizing anything by max_dim.
    const Cloud five = randomCloud(5, 2, 9);
    for (const std::int32_t strategy : {0, 4}) {
        expectSamePairs(computeVrPersistenceFast(five.view(), 2, config(2.0, (std::uint64_t{1} << 31) - 1, strategy)),
                        computeVrPersistenceFast(five.view(), 2, config(2.0, 4, strategy)));
    }

    // +inf radius: the complete graph, the same as any radius above the
    // diameter.
    const Cloud c = randomCloud(30, 3, 5);
    expectSamePairs(computeVrPersistenceFast(c.view(), 3, config(kInf, 2)),
                    computeVrPersistenceFast(c.view(), 3, config(10.0, 2)));
    EXPECT_FALSE(computeVrPersistenceExact(c.view(), 3, config(kInf, 1)).empty());
}

TEST(VrFront, PathsHandTheEngineTheRadiusGraphWithTheirArithmetic) {
    struct Case {
        const char* what;
        std::size_t n, dim;
        std::int32_t strategy;
        double radius;
        std::int32_t max_dim;
        bool fused;  // small-input path
    };
    const Case cases[] = {
        {"strategy 0, small", 60, 3, 0, 0.45, 2, true},
        {"strategy 0, 201 points", 201, 3, 0, 0.25, 2, false},
        {"strategy 0, dimension 17", 40, 17, 0, 1.3, 1, false},
        {"strategy 1, 300 points", 300, 3, 1, 0.2, 1, true},
        {"strategy 4", 60, 3, 4, 0.45, 2, false},
        {"strategy -1", 60, 3, -1, 0.45, 1, false},
        {"strategy 7", 60, 3, 7, 0.45, 1, false},
        {"strategy 2 below its range", 511, 2, 2, 0.05, 1, false},
        {"strategy 3 below its range", 300, 2, 3, 0.08, 1, false},
        {"max_dim 0", 60, 3, 0, 0.45, 0, true},
    };
    for (const Case& c : cases) {
        const Cloud cloud = randomCloud(c.n, c.dim, static_cast<unsigned>(c.n + c.dim));
        const auto got = computeVrPersistenceFast(cloud.view(), c.dim,
                                                  config(c.radius, static_cast<std::uint64_t>(c.max_dim), c.strategy));
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(got.empty());
        expectSamePairs(got, engineOnAdjacencyLists(cloud, c.radius, c.max_dim, c.fused));
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), canonicalLess));
        for (const Pair& p : got) EXPECT_LE(p.dimension, c.max_dim);
    }
}

TEST(VrFront, DimensionZeroDeathsAreTheMinimumSpanningForestEdges) {
    // Independent truth for dimension 0: Kruskal on the complete graph cut at
    // the radius; a finite death per merging edge of positive length.
    for (const std::size_t n : {80u, 220u}) {
        const Cloud c = randomCloud(n, 2, 17u + static_cast<unsigned>(n));
        const double radius = 0.2;
        const bool fused = n <= 200;
        std::vector<std::tuple<double, std::size_t, std::size_t>> edges;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double* a = &c.coords[2 * i];
                const double* b = &c.coords[2 * j];
                const double len = fused ? fmaLength(a, b, 2) : plainLength(a, b, 2);
                if (len <= radius) edges.emplace_back(len, i, j);
            }
        }
        std::sort(edges.begin(), edges.end());
        std::vector<std::size_t> parent(n);
        for (std::size_t v = 0; v < n; ++v) parent[v] = v;
        auto find = [&](std::size_t x) {
            while (parent[x] != x) x = parent[x] = parent[parent[x]];
            return x;
        };
        std::vector<double> deaths;
        std::size_t components = n;
        for (const auto& [len, i, j] : edges) {
            const std::size_t a = find(i), b = find(j);
            if (a == b) continue;
            parent[std::max(a, b)] = std::min(a, b);
            --components;
            deaths.push_back(len);
        }
        std::vector<double> got_deaths;
        std::size_t essential = 0;
        for (const Pair& p : computeVrPersistenceFast(c.view(), 2, config(radius, 0))) {
            ASSERT_EQ(p.dimension, 0);
            EXPECT_EQ(p.birth, 0.0);
            if (p.death == kInf)
                ++essential;
            else
                got_deaths.push_back(p.death);
        }
        EXPECT_EQ(essential, components);
        std::sort(got_deaths.begin(), got_deaths.end());
        EXPECT_EQ(got_deaths, deaths);
    }
}

// The radius test is `length <= radius` on the length each path computes:
// a radius equal to an edge length keeps the edge, the next double below
// drops it.  Tiny inputs, coincident points and a tie-heavy grid on both
// paths (strategy 0 = small-input, 4 = exact) against the long-way build.
TEST(VrFront, BoundaryRadiiAndTinyInputsOnBothPaths) {
    const Cloud pair34{{0.0, 0.0, 3.0, 4.0}, 2};
    const Cloud twins{{0.25, 0.5, 0.25, 0.5}, 2};
    Cloud grid{{}, 2};
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 3; ++y) grid.coords.insert(grid.coords.end(), {0.1 * x, 0.1 * y});
    const double gridDiagFused = fmaLength(&grid.coords[0], &grid.coords[8], 2);  // (0,0)-(0.1,0.1)
    const double gridDiagPlain = plainLength(&grid.coords[0], &grid.coords[8], 2);
    const double gridSide = fmaLength(&grid.coords[0], &grid.coords[2], 2);
    struct Case {
        const char* what;
        const Cloud* cloud;
        double radius;
        std::int32_t max_dim;
        std::size_t finite0, essential0;  // dimension-0 pairs; ~0 = do not check
    };
    const std::size_t any = ~std::size_t{0};
    const Case cases[] = {
        {"3-4-5 pair at radius 5", &pair34, 5.0, 1, 1, 1},
        {"3-4-5 pair just below 5", &pair34, std::nextafter(5.0, 0.0), 1, 0, 2},
        {"3-4-5 pair, max_dim 4", &pair34, 5.0, 4, 1, 1},
        {"coincident twins at radius 0", &twins, 0.0, 2, 0, 1},
        {"coincident twins, max_dim 3", &twins, 1.0, 3, 0, 1},
        {"0.1 grid at its side", &grid, gridSide, 2, any, any},
        {"0.1 grid at its fused diagonal", &grid, gridDiagFused, 2, any, any},
        {"0.1 grid at its plain diagonal", &grid, gridDiagPlain, 2, any, any},
    };
    for (const Case& c : cases) {
        for (const std::int32_t strategy : {0, 4}) {
            SCOPED_TRACE(std::string(c.what) + (strategy == 0 ? ", small-input" : ", exact"));
            const auto got = computeVrPersistenceFast(
                c.cloud->view(), c.cloud->dim, config(c.radius, static_cast<std::uint64_t>(c.max_dim), strategy));
            expectSamePairs(got, engineOnAdjacencyLists(*c.cloud, c.radius, c.max_dim, strategy == 0));
            std::size_t finite0 = 0, essential0 = 0;
            for (const Pair& p : got) {
                EXPECT_LE(p.birth, p.death);
                if (p.dimension == 0) ++(p.death == kInf ? essential0 : finite0);
            }
            if (c.finite0 != any) {
                EXPECT_EQ(finite0, c.finite0);
                EXPECT_EQ(essential0, c.essential0);
            }
            if (c.cloud == &pair34 && c.finite0 == 1) {
                EXPECT_EQ(got[0].death, 5.0);
            }
        }
    }
}

TEST(VrFront, RoutingShowsInTheBitsOfTheEdgeLengths) {
    const Cloud base = fmaWitness(2, {});
    const double fused = fmaLength(&base.coords[0], &base.coords[2], 2);
    const double plain = plainLength(&base.coords[0], &base.coords[2], 2);
    ASSERT_NE(fused, plain);

    auto isolated = [](std::size_t count) {
        std::vector<std::vector<double>> pts;
        for (std::size_t k = 0; k < count; ++k) pts.push_back({-10.0 * static_cast<double>(k + 1), 0.0});
        return pts;
    };
    auto coincident = [](std::size_t count) { return std::vector<std::vector<double>>(count, {50.0, 50.0}); };

    struct Case {
        const char* what;
        Cloud cloud;
        double expected;
    };
    const Case cases[] = {
        {"200 points of dimension 16", fmaWitness(16, isolated(198)), fused},
        {"201 points of dimension 16", fmaWitness(16, isolated(199)), plain},
        {"dimension 17", fmaWitness(17, isolated(10)), plain},
        {"65 coincident points: 64 neighbours each", fmaWitness(2, coincident(65)), fused},
        {"66 coincident points: 65 neighbours each", fmaWitness(2, coincident(66)), plain},
    };
    for (const Case& c : cases) {
        const auto pairs = computeVrPersistenceFast(c.cloud.view(), c.cloud.dim, config(1.0, 1));
        EXPECT_EQ(deathOfPQ(pairs), c.expected) << c.what;
        EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(), canonicalLess)) << c.what;
    }

    // Called directly, the small-input path hands large inputs to the front.
    const Cloud wide = fmaWitness(2, isolated(1100));
    EXPECT_EQ(deathOfPQ(computeVrPersistenceFastSimd(wide.view(), 2, config(1.0, 0))), plain);
    const Cloud wide_strategy1 = fmaWitness(2, isolated(1022));  // 1024 points
    EXPECT_EQ(deathOfPQ(computeVrPersistenceFast(wide_strategy1.view(), 2, config(1.0, 0, 1))), fused);
    const Cloud over = fmaWitness(2, isolated(1023));  // 1025 points
    EXPECT_EQ(deathOfPQ(computeVrPersistenceFast(over.view(), 2, config(1.0, 0, 1))), plain);
}

TEST(VrFront, WrappersReportTheMissingAccelerator) {
    const Cloud c = randomCloud(20, 2, 3);
    const auto plain = computeVrPersistenceFast(c.view(), 2, config(0.5, 1));
    for (int flag = 0; flag < 4; ++flag) {
        VRConfig cfg = config(0.5, 1);
        cfg.acceleration_flags[static_cast<std::size_t>(flag)] = true;
        const PairsResult r = computeVrPersistenceFastResult(c.view(), 2, cfg);
        if (flag == 0 || flag == 2) {
            EXPECT_EQ(r.code, 0x200u) << flag;
            EXPECT_TRUE(r.message.empty());
            EXPECT_FALSE(r.value_.has_value());
        } else {
            ASSERT_EQ(r.code, 0u) << flag;
            expectSamePairs(r.value(), plain);
        }
        EXPECT_EQ(computeVrPersistenceAdaptiveAcceleration(c.view(), 2, cfg).code, 0x200u);
    }
    const PairsResult none = computeVrPersistenceFastResult(c.view(), 2, config(0.5, 1));
    ASSERT_EQ(none.code, 0u);
    expectSamePairs(none.value(), plain);
}

TEST(VrFront, SimdProbes) {
    EXPECT_FALSE(isAvx512Available());
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 128}, {4, 128}, {5, 64}, {100, 64}};
    for (const auto& [dim, block] : cases) EXPECT_EQ(getOptimalSimdBlockSize(dim), block) << dim;
}

namespace {

// The engine on every edge of length <= radius (plain distances, as the
// exact path computes them), in the front's output order.
std::vector<Pair> engineOnAllEdges(const Cloud& c, double radius, std::int32_t max_dim) {
    const std::size_t n = c.n();
    CohomologyGraph g;
    g.n = n;
    g.offsets.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            const double len = plainLength(&c.coords[std::min(i, j) * c.dim], &c.coords[std::max(i, j) * c.dim], c.dim);
            if (len <= radius) {
                g.neighbors.push_back(static_cast<std::uint32_t>(j));
                g.lengths.push_back(len);
            }
        }
        g.offsets.push_back(g.neighbors.size());
    }
    return kelvo_test::sorted(computeExactCohomologyZ2Fast(g, max_dim, radius, 1).pairs);
}

}  // namespace

// The exact path leaves out the edges beyond the smallest distance within
// which one vertex sees all others, unless a tie chain crosses it: the pairs
// must be those of the engine on every edge.  Cases: random clouds, a
// lattice (large tie groups), and a line whose second-shortest edge beyond
// that distance lies 4e-13 above it (one tie group across the cut, so every
// edge must be kept).
TEST(VrFrontEnclosingCut, EarlyCutChangesNoPair) {
    Cloud lattice{{}, 3};
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
            for (int z = 0; z < 4; ++z) lattice.coords.insert(lattice.coords.end(), {double(x), double(y), double(z)});
    Cloud line{{0.0, 1.0, 2.0, -(1.0 + 4e-13)}, 1};
    const struct {
        const char* name;
        Cloud cloud;
        std::uint64_t max_dim;
    } cases[] = {{"uniform3", randomCloud(120, 3, 5), 2},
                 {"uniform8", randomCloud(90, 8, 6), 2},
                 {"lattice", lattice, 2},
                 {"line", line, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const double radius : {kInf, 1e6}) {
            const std::vector<Pair> got =
                computeVrPersistenceExact(c.cloud.view(), c.cloud.dim, config(radius, c.max_dim));
            kelvo_test::expectIdenticalPairs(got,
                                             engineOnAllEdges(c.cloud, radius, static_cast<std::int32_t>(c.max_dim)));
        }
    }
}

// Helper threads scan blocks of rows in any order; the edges, hence the
// pairs, must be those of one thread.  The clouds are large enough for the
// measured pace to call helpers (radius limit: the row scan; no limit: also
// the pass that finds the enclosing distance).  The suite name puts it in
// the ThreadSanitizer run.
TEST(VrFrontScanConcurrency, EveryThreadCountGivesIdenticalBits) {
    const struct {
        Cloud cloud;
        double radius;
        std::uint64_t max_dim;
    } cases[] = {{randomCloud(2500, 3, 11), 0.06, 1}, {randomCloud(1200, 2, 12), kInf, 0}};
    for (const auto& c : cases) {
        VRConfig one = config(c.radius, c.max_dim, 4);
        one.threads = 1;
        const std::vector<Pair> want = computeVrPersistenceFast(c.cloud.view(), c.cloud.dim, one);
        for (const std::uint64_t threads : {2u, 8u}) {
            VRConfig cfg = one;
            cfg.threads = threads;
            kelvo_test::expectIdenticalPairs(computeVrPersistenceFast(c.cloud.view(), c.cloud.dim, cfg), want);
        }
    }
}
