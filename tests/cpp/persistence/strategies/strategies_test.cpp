/*
 * Checks the persistence strategies one by one: the parallel clique expander against itself across
 * thread counts and against a brute-force 4-clique count, the medium hybrid and the dispatch
 * against the front's own paths, the witness presets and landmark complex, and which path the
 * front takes for each strategy id. Helpers build seeded clouds and dense distance matrices, key a
 * complex's simplices by vertex list, and bring diagrams to one quantisation and order so two
 * paths can be compared within tolerance. Tests that change the OpenMP thread count set it back to
 * the processor count before they finish, so later tests do not inherit a reduced count.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "core/determinism/determinism_contract.hpp"
#include "persistence/front/vr_front.hpp"
#include "persistence/strategies/cache_distance.hpp"
#include "persistence/strategies/clique_expansion.hpp"
#include "persistence/strategies/edge_collapse.hpp"
#include "persistence/strategies/medium_hybrid.hpp"
#include "persistence/strategies/witness.hpp"

using namespace kelvo::persistence;
using kelvo::Pair;
using kelvo::common::VRConfig;
using View = kelvo::core::BufferView<const double>;

namespace {

// Row-major n*dim coordinates drawn from [0, scale) by a generator seeded with the given value, so
// each test sees the same cloud on every run.
std::vector<double> uniformCloud(std::size_t n, std::size_t dim, unsigned seed, double scale = 1.0) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, scale);
    std::vector<double> p(n * dim);
    for (auto& x : p) x = u(g);
    return p;
}

// Dense n*n Euclidean matrix with entry (i, j) at i*n + j; both triangles are computed, so it is
// symmetric with a zero diagonal, and its data pointer is handed straight to the expander.
std::vector<double> flatDistances(const std::vector<double>& p, std::size_t dim, std::size_t n) {
    std::vector<double> m(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < dim; ++k)
                s += (p[i * dim + k] - p[j * dim + k]) * (p[i * dim + k] - p[j * dim + k]);
            m[i * n + j] = std::sqrt(s);
        }
    return m;
}

using SimplexSet = std::map<std::vector<int>, double>;

// Keys each simplex by its vertex list, so two complexes compare equal when they hold the same
// simplices at the same filtration, whatever order they were added in.
SimplexSet simplexSet(const kelvo::algebra::SimplicialComplex& c) {
    SimplexSet out;
    for (const auto& s : c.getSimplices(kelvo::core::DeterminismContract())) out[s.vertices()] = c.getFiltration(s);
    return out;
}

// The same quantisation and filters as the Vietoris-Rips engine: deaths of
// dimension >= 1 rounded to 1e-6, pairs within 1e-5 of their birth dropped,
// then canonical order.
std::vector<Pair> normalise(std::vector<Pair> pairs) {
    // Example: a dimension-1 death of 0.1234567 gives 123456.7 + 0.5, truncated to 123457, so
    // 0.123457; dimension-0 deaths are not rounded, and the 1e-5 filter runs after rounding.
    std::vector<Pair> out;
    for (Pair p : pairs) {
        if (std::isfinite(p.death) && p.dimension >= 1) {
            const auto q = static_cast<long long>(p.death * 1000000.0 + 0.5);
            p.death = static_cast<double>(q) * 0.000001;
        }
        if (std::isfinite(p.death) && std::fabs(p.death - p.birth) <= 1e-5) continue;
        // Simplex indices are cleared because only some paths record them; without this, diagrams
        // from different paths could never compare equal.
        p.birth_simplex = p.death_simplex = -1;
        out.push_back(p);
    }
    // Infinite deaths sort last among pairs with the same dimension and birth.
    std::sort(out.begin(), out.end(), [](const Pair& a, const Pair& b) {
        if (a.dimension != b.dimension) return a.dimension < b.dimension;
        if (a.birth != b.birth) return a.birth < b.birth;
        return a.death < b.death;
    });
    return out;
}

// Sizes must match exactly; births may differ by 1e-9 and finite deaths by 2e-6, about two steps
// of the 1e-6 quantisation, while an infinite death must be infinite on both sides.
void expectSameDiagram(const std::vector<Pair>& a, const std::vector<Pair>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].dimension, b[i].dimension) << i;
        EXPECT_NEAR(a[i].birth, b[i].birth, 1e-9) << i;
        if (std::isinf(a[i].death) || std::isinf(b[i].death))
            EXPECT_EQ(a[i].death, b[i].death) << i;
        else
            EXPECT_NEAR(a[i].death, b[i].death, 2e-6) << i;
    }
}

}  // namespace

// Radius 0.35 is used both for the adjacency lists and for the expander, so the brute-force count
// below sees the same edges.
TEST(CliqueExpander, SameSimplicesForAnyThreadCount) {
    const std::size_t n = 120, dim = 3;
    auto p = uniformCloud(n, dim, 11);
    auto m = flatDistances(p, dim, n);
    // Each list holds every neighbour within 0.35 in ascending index order; both directions are
    // stored.
    std::vector<std::vector<std::int32_t>> graph(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && m[i * n + j] <= 0.35) graph[i].push_back(static_cast<std::int32_t>(j));
    std::vector<SimplexSet> sets;
    for (int threads : {1, 2, 5}) {
        omp_set_num_threads(threads);
        kelvo::algebra::SimplicialComplex c;
        detail::VisitedSet visited;
        // Judging by the tetrahedron count checked below, max_dim 2 yields cliques of up to four
        // vertices (max_dim + 2).
        ParallelCliqueExpander(graph, m.data(), n, 2, 0.35).expand(n, c, visited);
        sets.push_back(simplexSet(c));
    }
    // Restores the default so the thread count set in the loop does not leak into later tests.
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(sets[0], sets[1]);
    EXPECT_EQ(sets[0], sets[2]);
    // Brute-force count of tetrahedra (4-cliques) as an independent check.
    std::size_t tets = 0, tets_found = 0;
    // About 8.2 million quadruples (120 choose 4), each checked on all six edges against the same
    // 0.35 bound.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            for (std::size_t c = b + 1; c < n; ++c)
                for (std::size_t d = c + 1; d < n; ++d)
                    if (m[a * n + b] <= 0.35 && m[a * n + c] <= 0.35 && m[a * n + d] <= 0.35 && m[b * n + c] <= 0.35 &&
                        m[b * n + d] <= 0.35 && m[c * n + d] <= 0.35)
                        ++tets;
    for (const auto& [v, f] : sets[0]) tets_found += v.size() == 4;
    EXPECT_EQ(tets, tets_found);
    // Guards against a vacuous pass where both counts are zero.
    EXPECT_GT(tets, 0u);
}

TEST(CliqueExpander, SmallCases) {
    // Three mutually joined vertices, max_dim 1: one triangle at the longest entry.
    std::vector<std::vector<double>> m = {{0, 1, 2}, {1, 0, 1.5}, {2, 1.5, 0}};
    std::vector<std::vector<std::int32_t>> g = {{1, 2}, {0, 2}, {0, 1}};
    kelvo::algebra::SimplicialComplex c;
    detail::VisitedSet visited;
    ParallelCliqueExpander(g, m, 1, 3.0).expand(3, c, visited);
    auto s = simplexSet(c);
    // 3 vertices + 3 edges + 1 triangle.
    EXPECT_EQ(s.size(), 7u);
    EXPECT_EQ(s.at({0, 1, 2}), 2.0);
    EXPECT_EQ(s.at({1, 2}), 1.5);
    // max_dim 0: vertices and edges only.
    kelvo::algebra::SimplicialComplex c0;
    detail::VisitedSet v0;
    ParallelCliqueExpander(g, m, 0, 3.0).expand(3, c0, v0);
    // 3 vertices + 3 edges, no triangle.
    EXPECT_EQ(simplexSet(c0).size(), 6u);
    // The largest max_dim asks for every clique (max_dim + 2 must not wrap
    // around to "no cliques").
    kelvo::algebra::SimplicialComplex call;
    detail::VisitedSet vall;
    // UINT64_MAX + 2 wraps to 1 in unsigned arithmetic, which would allow no clique larger than a
    // vertex.
    ParallelCliqueExpander(g, m, UINT64_MAX, 3.0).expand(3, call, vall);
    EXPECT_EQ(simplexSet(call).size(), 7u);
    // A graph or matrix that does not cover n vertices is refused before
    // anything is added (it would otherwise be read past its end).
    const std::vector<std::vector<std::int32_t>> outside = {{1, 3}, {0}, {}};
    const std::vector<std::vector<double>> short_row = {{0, 1, 2}, {1, 0}, {2, 1.5, 0}};
    struct Bad {
        const std::vector<std::vector<std::int32_t>>* graph;
        const std::vector<std::vector<double>>* matrix;
        std::uint64_t n;
    };
    // In turn: n = 4 for a three-row graph, a neighbour id 3 outside 0..2, and a matrix row of
    // length 2.
    for (const Bad& b : {Bad{&g, &m, 4}, Bad{&outside, &m, 3}, Bad{&g, &short_row, 3}}) {
        kelvo::algebra::SimplicialComplex cb;
        detail::VisitedSet vb;
        EXPECT_THROW(ParallelCliqueExpander(*b.graph, *b.matrix, 1, 3.0).expand(b.n, cb, vb), std::invalid_argument);
        // Checks that validation runs before any simplex is inserted, leaving the complex empty.
        EXPECT_EQ(cb.size(), 0u);
    }
}

TEST(MediumHybrid, EqualsTheCohomologyEngine) {
    // 1024 points run the hybrid itself; the exact path of the front is the
    // independent reference.
    struct Case {
        std::size_t n, dim;
        double radius;
        std::uint64_t max_dim;
        unsigned seed;
    };
    // Both sizes are at or above 1024 points; the second case also reaches dimension 2 in three
    // dimensions.
    for (const Case& c : {Case{1024, 2, 0.05, 1, 3}, Case{1100, 3, 0.12, 2, 4}}) {
        auto p = uniformCloud(c.n, c.dim, c.seed);
        VRConfig cfg;
        cfg.max_dim = c.max_dim;
        cfg.max_radius = c.radius;
        cfg.strategy = kStrategyMediumHybrid;
        auto hybrid = computeVrPersistenceMediumHybrid(View(p.data(), p.size()), c.dim, cfg);
        cfg.strategy = kStrategyExact;
        // Only the strategy differs between the two runs, so any difference in the diagrams comes
        // from the path taken.
        auto exact = computeVrPersistenceFast(View(p.data(), p.size()), c.dim, cfg);
        ASSERT_FALSE(hybrid.empty());
        // Both sides are normalised because the two paths need not round deaths or fill simplex
        // indices the same way.
        expectSameDiagram(normalise(hybrid), normalise(exact));
    }
}

TEST(MediumHybrid, RoutingAndPlans) {
    EXPECT_FALSE(planDistanceMatrix(1024, 2, 64).numa_aware);
    EXPECT_TRUE(planDistanceMatrix(2048, 1, 8).numa_aware);
    EXPECT_EQ(planDistanceMatrix(2048, 1, 8).partition_count, 1u);
    EXPECT_EQ(planDistanceMatrix(2048, 1, 32).partition_count, 2u);
    EXPECT_TRUE(planDistanceMatrix(std::size_t{1} << 40, 3, 8).numa_aware);  // overflow counts as large

    // Hand-offs terminate, also for dimensions above 16 below 1024 points
    // with the hybrid strategy in the configuration.
    VRConfig cfg;
    cfg.max_dim = 1;
    cfg.max_radius = 0.5;
    cfg.strategy = kStrategyMediumHybrid;
    // 20 coordinates per point and 600 points, so the hybrid has to hand the input on rather than
    // run itself.
    auto wide = uniformCloud(600, 20, 5);
    auto r = computeVrPersistenceMediumHybrid(View(wide.data(), wide.size()), 20, cfg);
    EXPECT_FALSE(r.empty());
    // 1023 points is one below the hybrid's own range; the hand-off must reach the small-input
    // SIMD path, which is why births and deaths are compared exactly and in the same order.
    auto small = uniformCloud(1023, 2, 6);
    auto via_hybrid = computeVrPersistenceMediumHybrid(View(small.data(), small.size()), 2, cfg);
    auto via_small = computeVrPersistenceFastSimd(View(small.data(), small.size()), 2, cfg);
    ASSERT_EQ(via_hybrid.size(), via_small.size());
    for (std::size_t i = 0; i < via_small.size(); ++i) {
        EXPECT_EQ(via_hybrid[i].birth, via_small[i].birth);
        EXPECT_EQ(via_hybrid[i].death, via_small[i].death);
    }
    // Invalid input: empty result.
    std::vector<double> bad = {0.0, std::nan(""), 1.0, 1.0};
    EXPECT_TRUE(computeVrPersistenceMediumHybrid(View(bad.data(), bad.size()), 2, cfg).empty());
}

TEST(MediumHybrid, MatrixAndGraphBuilders) {
    // Prefilled so the test shows that the builder replaces old content instead of appending to
    // it.
    std::vector<std::vector<std::int32_t>> lists = {{9}};
    buildRadiusGraph({}, 1.0, lists);
    EXPECT_TRUE(lists.empty());
    buildRadiusGraph({{0.0}}, 1.0, lists);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].empty());
    const double inf = INFINITY;
    // Infinite and NaN entries give no edge, while the length exactly equal to the radius, 1.0, is
    // kept, so the bound is inclusive.
    buildRadiusGraph({{0, 1.0, inf}, {1.0, 0, std::nan("")}, {inf, std::nan(""), 0}}, 1.0, lists);
    EXPECT_EQ(lists, (std::vector<std::vector<std::int32_t>>{{1}, {0}, {}}));

    // Prefilled for the same reason; n = 0 must leave the matrix empty.
    std::vector<std::vector<double>> matrix = {{1, 2}};
    buildDistanceMatrixOptimized({}, 2, 0, matrix, {}, {});
    EXPECT_TRUE(matrix.empty());
    // Points (0, 0) and (3, 4) are 5 apart (a 3-4-5 triangle), giving a symmetric matrix with a
    // zero diagonal.
    buildDistanceMatrixOptimized({0, 0, 3, 4}, 2, 2, matrix, {}, {});
    EXPECT_EQ(matrix, (std::vector<std::vector<double>>{{0, 5}, {5, 0}}));
    // With these arguments no share goes to a GPU, at least one thread is used, and the tile size
    // is the one the global tile-size function reports.
    auto w = computeOptimalWorkDistribution(10, 2, 0.0);
    EXPECT_EQ(w.gpu_fraction, 0.0);
    EXPECT_FALSE(w.use_gpu);
    EXPECT_GE(w.num_threads, 1u);
    EXPECT_EQ(w.tile_size, getOptimalTileSize());
}

TEST(Witness, PresetsAndBounds) {
    EXPECT_EQ(defaultWitnessLandmarkCount(10001), 500u);
    EXPECT_EQ(defaultWitnessLandmarkCount(20000), 1000u);
    EXPECT_EQ(defaultWitnessLandmarkCount(200000), 5000u);
    struct Case {
        std::size_t n, dim, count;
        LandmarkSelector::Strategy method;
    };
    using S = LandmarkSelector::Strategy;
    // The 8-dimensional case picks density-weighted landmarks where 3 dimensions pick maxmin; for
    // 5000 points the count equals n, and an empty cloud gets 0 landmarks.
    for (const Case& c :
         {Case{20000, 3, 2000, S::MAXMIN}, Case{20000, 8, 2000, S::DENSITY_WEIGHTED}, Case{70000, 3, 3500, S::MAXMIN},
          Case{200000, 3, 5000, S::MAXMIN}, Case{5000, 3, 5000, S::MAXMIN}, Case{0, 3, 0, S::MAXMIN}}) {
        auto w = getOptimalWitnessConfig(c.n, c.dim);
        EXPECT_EQ(w.landmark_count, c.count) << c.n;
        EXPECT_EQ(w.method, c.method) << c.n;
    }
    // Coverage is landmarks over points: 50 / 1000 = 0.05.
    auto b = computeWitnessApproximationBounds(1000, 50, 0.1);
    EXPECT_EQ(b.lower_factor, 3.0);
    EXPECT_EQ(b.landmark_count, 50u);
    EXPECT_DOUBLE_EQ(b.coverage_ratio, 0.05);
    // A NaN third argument yields coverage 0, not NaN.
    EXPECT_EQ(computeWitnessApproximationBounds(1000, 50, std::nan("")).coverage_ratio, 0.0);
    auto z = computeWitnessApproximationBounds(1000, 0, 0.1);
    EXPECT_EQ(z.upper_factor, 1.0);
    EXPECT_EQ(z.coverage_ratio, 0.0);
    // 50 landmarks requested from 10 points are clamped to 10, so coverage is 10 / 10 = 1.
    auto big = computeWitnessApproximationBounds(10, 50, 0.1);
    EXPECT_EQ(big.landmark_count, 10u);
    EXPECT_EQ(big.coverage_ratio, 1.0);
}

TEST(Witness, LandmarkComplex) {
    // Landmarks 0, 1, 2 of a right triangle with legs 1: the edges at
    // exactly the radius are joined.
    std::vector<double> pts = {0, 0, 1, 0, 0, 1, 5, 5};
    LazyWitnessComplex all(pts, 2, {0, 1, 2}, 1, 1.0);
    kelvo::algebra::SimplicialComplex c;
    all.buildComplex(c);
    auto s = simplexSet(c);
    EXPECT_EQ(s.size(), 5u);  // 3 vertices + 2 unit edges; the diagonal is longer than 1
    EXPECT_EQ(s.count({0, 1}), 1u);
    // Radius 1.5 also admits the diagonal of length sqrt(2) ≈ 1.414, so the triangle enters at
    // that value.
    LazyWitnessComplex wide(pts, 2, {0, 1, 2}, 1, 1.5);
    kelvo::algebra::SimplicialComplex c2;
    wide.buildComplex(c2);
    EXPECT_DOUBLE_EQ(simplexSet(c2).at({0, 1, 2}), std::sqrt(2.0));
    // max_dim 0 allows edges but no triangles, so no key has more than two vertices.
    LazyWitnessComplex flat(pts, 2, {0, 1, 2}, 0, 1.5);
    kelvo::algebra::SimplicialComplex c3;
    flat.buildComplex(c3);
    for (const auto& [v, f] : simplexSet(c3)) EXPECT_LE(v.size(), 2u);
    // Index 7 is beyond the four points, so the input is reported invalid.
    LazyWitnessComplex bad_index(pts, 2, {0, 7}, 1, 1.5);
    EXPECT_FALSE(bad_index.hasValidInput());
}

// 10001 points pick the preset of 500 landmarks checked above, which is where the count of
// dimension-0 pairs comes from.
TEST(Witness, LargeCloudGoesThroughLandmarks) {
    VRConfig cfg;
    cfg.max_dim = 1;
    cfg.max_radius = 0.08;
    auto p = uniformCloud(10001, 2, 8);
    auto pairs = computeVrPersistenceLargeWitness(View(p.data(), p.size()), 2, cfg, 0);
    std::size_t essential0 = 0, finite0 = 0;
    for (const auto& q : pairs) {
        if (q.dimension == 0) (std::isinf(q.death) ? essential0 : finite0)++;
        EXPECT_LE(q.dimension, 1);
    }
    EXPECT_EQ(essential0 + finite0, 500u);  // one dimension-0 pair per landmark
    EXPECT_GE(essential0, 1u);
    std::vector<double> huge = p;
    // A single coordinate of 1e300 makes the whole call return nothing.
    huge[5] = 1e300;
    EXPECT_TRUE(computeVrPersistenceLargeWitness(View(huge.data(), huge.size()), 2, cfg, 0).empty());
}

TEST(Dispatch, PresetRoutingAndBenchmark) {
    // The collapse turns on at 100 points: 99 leaves it off.
    EXPECT_FALSE(getVrDispatchConfig(99, 3).enable_edge_collapse);
    EXPECT_TRUE(getVrDispatchConfig(100, 3).enable_edge_collapse);
    EXPECT_EQ(getVrDispatchConfig(100, 3).collapse_min_reduction, 0.15);

    auto p = uniformCloud(80, 2, 12);
    // Collapse forced on, but 80 points are below the dispatch's minimum point count, so the
    // front's result must come back unchanged.
    VRDispatchConfig cfg = getVrDispatchConfig(80, 2);
    cfg.enable_edge_collapse = true;
    cfg.max_radius = 0.3;
    cfg.max_dim = 1;
    auto dispatched = computeVrPersistenceDispatch(View(p.data(), p.size()), 2, cfg);
    VRConfig run = getOptimalFastvrConfig(80, 2);
    run.max_dim = 1;
    run.max_radius = 0.3;
    run.strategy = 0;
    auto front = computeVrPersistenceFast(View(p.data(), p.size()), 2, run);
    expectSameDiagram(dispatched, front);  // below collapse_min_points: the front's own result

    // A dense cloud collapses: the dispatch still terminates and reports.
    auto dense = uniformCloud(200, 2, 13, 0.2);
    VRDispatchConfig on = getVrDispatchConfig(200, 2);
    on.max_radius = 0.5;
    on.max_dim = 1;
    auto bench = benchmarkVrDispatch(View(dense.data(), dense.size()), 2, on);
    EXPECT_EQ(bench.num_points, 200u);
    EXPECT_GT(bench.baseline_pairs, 0u);
    EXPECT_GT(bench.dispatch_pairs, 0u);

    // Dimension 0 describes no points: every counter is zero and the two empty results count as
    // matching.
    auto empty = benchmarkVrDispatch(View(dense.data(), dense.size()), 0, on);
    EXPECT_EQ(empty.num_points, 0u);
    EXPECT_EQ(empty.baseline_pairs, 0u);
    EXPECT_EQ(empty.dispatch_pairs, 0u);
    EXPECT_TRUE(empty.results_match);

    VRDispatchConfig bad = on;
    bad.max_radius = 0.0;
    // A zero radius is refused with an exception, not an empty diagram.
    EXPECT_THROW(computeVrPersistenceDispatch(View(dense.data(), dense.size()), 2, bad), std::invalid_argument);
}

TEST(Dispatch, CollapsedPointSetFeedsTheFront) {
    // The collapse graph and the kept points, rebuilt here from the collapse
    // rules: the dispatch must run the front on exactly those points, and on
    // all points when the reduction is too small.
    const std::size_t n = 150, dim = 2;
    auto p = uniformCloud(n, dim, 21, 0.3);
    VRDispatchConfig cfg = getVrDispatchConfig(n, dim);
    cfg.max_radius = 0.12;
    cfg.max_dim = 1;
    std::vector<std::vector<std::int32_t>> lists(n);
    std::vector<double> weights;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < dim; ++k)
                s += (p[i * dim + k] - p[j * dim + k]) * (p[i * dim + k] - p[j * dim + k]);
            // Squares are compared to avoid a square root; the bound is inclusive, like the radius
            // graph builder's.
            if (cfg.max_radius * cfg.max_radius >= s) {
                // Edges are added in increasing i and then j, so each list ends up in ascending
                // order.
                lists[i].push_back(static_cast<std::int32_t>(j));
                lists[j].push_back(static_cast<std::int32_t>(i));
            }
        }
    // One zero weight per edge u < v, in the same order as the edges appear in the lists.
    for (std::size_t i = 0; i < n; ++i)
        for (std::int32_t j : lists[i])
            if (static_cast<std::size_t>(j) > i) weights.push_back(0.0);
    const EdgeCollapseResult collapse = collapseEdges(lists, weights, cfg.max_radius);
    // Both asserts make sure the reduction reaches collapse_min_reduction, so the dispatch really
    // takes the collapsed path the comparison below expects.
    ASSERT_GT(collapse.vertices_after, 0);
    ASSERT_GE(1.0 - double(collapse.vertices_after) / double(n), cfg.collapse_min_reduction);
    // Kept points are copied in original index order, the order the dispatch is expected to pass
    // to the front.
    std::vector<double> kept;
    for (std::size_t u = 0; u < n; ++u)
        if (collapse.kept_vertices[u]) kept.insert(kept.end(), p.begin() + u * dim, p.begin() + (u + 1) * dim);

    VRConfig run = getOptimalFastvrConfig(n, dim);
    run.max_dim = cfg.max_dim;
    run.max_radius = cfg.max_radius;
    run.strategy = 0;
    const auto dispatched = computeVrPersistenceDispatch(View(p.data(), p.size()), dim, cfg);
    expectSameDiagram(dispatched, computeVrPersistenceFast(View(kept.data(), kept.size()), dim, run));

    VRDispatchConfig unreachable = cfg;
    // A reduction is at most 1, so 1.5 can never be met and the dispatch must fall back to all
    // points.
    unreachable.collapse_min_reduction = 1.5;
    expectSameDiagram(computeVrPersistenceDispatch(View(p.data(), p.size()), dim, unreachable),
                      computeVrPersistenceFast(View(p.data(), p.size()), dim, run));
}

TEST(FrontRouting, LibraryStrategiesAtTheirThresholds) {
    // Pairs of the exact Z2 reduction carry their simplex indices; the
    // cohomology paths of the front leave them at -1, so the indices show
    // which path ran.
    const auto reducedExactly = [](const std::vector<Pair>& pairs) {
        return !pairs.empty() &&
               std::all_of(pairs.begin(), pairs.end(), [](const Pair& q) { return q.birth_simplex >= 0; });
    };
    const auto viaCohomology = [](const std::vector<Pair>& pairs) {
        return !pairs.empty() &&
               std::all_of(pairs.begin(), pairs.end(), [](const Pair& q) { return q.birth_simplex == -1; });
    };
    VRConfig cfg;
    cfg.max_dim = 1;
    cfg.max_radius = 0.03;
    cfg.strategy = kStrategyMediumHybrid;
    // 1024 points under the hybrid strategy end in the exact Z2 reduction, whose pairs carry
    // simplex indices.
    auto p1024 = uniformCloud(1024, 2, 31);
    EXPECT_TRUE(reducedExactly(computeVrPersistenceFast(View(p1024.data(), p1024.size()), 2, cfg)));
    // 1023 points, one fewer, take a cohomology path instead.
    auto p1023 = uniformCloud(1023, 2, 32);
    EXPECT_TRUE(viaCohomology(computeVrPersistenceFast(View(p1023.data(), p1023.size()), 2, cfg)));
    auto p10001 = uniformCloud(10001, 2, 33);
    cfg.max_radius = 0.005;
    EXPECT_TRUE(viaCohomology(computeVrPersistenceFast(View(p10001.data(), p10001.size()), 2, cfg)));

    // Strategy 3 from 5000 points on: landmarks (500 of 10001 points).
    cfg.strategy = kStrategyLargeWitness;
    cfg.max_radius = 0.08;
    const auto witness = computeVrPersistenceFast(View(p10001.data(), p10001.size()), 2, cfg);
    EXPECT_TRUE(reducedExactly(witness));
    // One dimension-0 pair per landmark of the 10001-point preset.
    EXPECT_EQ(std::count_if(witness.begin(), witness.end(), [](const Pair& q) { return q.dimension == 0; }), 500);

    // Strategy 5: the dispatch with the collapse off, which ends in the front
    // with strategy 0.
    auto small = uniformCloud(120, 3, 34);
    cfg.strategy = kStrategyDispatch;
    cfg.max_radius = 0.4;
    cfg.max_dim = 2;
    VRConfig zero = cfg;
    zero.strategy = kStrategySmallInput;
    const auto via_dispatch = computeVrPersistenceFast(View(small.data(), small.size()), 3, cfg);
    const auto direct = computeVrPersistenceFast(View(small.data(), small.size()), 3, zero);
    // Exact equality, in the same order, shows the dispatch added no processing of its own.
    ASSERT_EQ(via_dispatch.size(), direct.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
        EXPECT_EQ(via_dispatch[i].birth, direct[i].birth) << i;
        EXPECT_EQ(via_dispatch[i].death, direct[i].death) << i;
        EXPECT_EQ(via_dispatch[i].dimension, direct[i].dimension) << i;
    }
}
