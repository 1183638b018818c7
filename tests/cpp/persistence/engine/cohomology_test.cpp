// Vietoris-Rips cohomology engine against a brute-force homology reference,
// named fixtures, edge cases of its input and its limits.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clouds.hpp"
#include "common/pairs.hpp"
#include "common/radius_graph.hpp"
#include "common/vietoris_rips_reference.hpp"
#include "persistence/engine/cohomology.hpp"

namespace {

using kelvo::Pair;
using kelvo::persistence::CohomologyGraph;
using kelvo::persistence::CohomologyResult;
using kelvo::persistence::computeExactCohomologyZ2Fast;
using kelvo_test::bruteForceVietorisRips;
using kelvo_test::Cloud;
using kelvo_test::csrGraph;
using kelvo_test::dist;
using kelvo_test::doubled;
using kelvo_test::grid;
using kelvo_test::jittered;
using kelvo_test::points;
using kelvo_test::scaled;
using kelvo_test::show;
using kelvo_test::sorted;
using kelvo_test::sphere;
using kelvo_test::torus;
using kelvo_test::twoClusters;
using kelvo_test::uniform;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Radius graph in the front's form (adjacency lists + keyed length map).
struct MapGraph {
    // One row per vertex, listing each neighbour within the radius; every edge appears in both
    // endpoints' rows.
    std::vector<std::vector<std::int32_t>> adj;
    // Edge lengths keyed by (smaller id << 32) | larger id, so each edge is stored once; edge (0,
    // 1) has key 1 and edge (1, 2) has key (1 << 32) | 2.
    std::unordered_map<std::uint64_t, double> len;
};

// Tests all n(n-1)/2 point pairs; a NaN distance fails `d <= radius` and is skipped like an edge
// beyond the radius.
MapGraph mapGraph(const Cloud& c, double radius) {
    MapGraph g;
    const std::size_t n = c.size();
    g.adj.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = dist(c, i, j);
            if (!(d <= radius)) continue;
            g.adj[i].push_back(static_cast<std::int32_t>(j));
            g.adj[j].push_back(static_cast<std::int32_t>(i));
            g.len[(static_cast<std::uint64_t>(i) << 32) | j] = d;
        }
    for (auto& r : g.adj) std::sort(r.begin(), r.end());
    return g;
}

// Builds the map-form graph and hands it to the adjacency-and-map overload; the point count is
// narrowed to int32, and the radius doubles as the filtration cap.
CohomologyResult runMap(const Cloud& c, double radius, int max_dim) {
    const MapGraph g = mapGraph(c, radius);
    return computeExactCohomologyZ2Fast(static_cast<std::int32_t>(c.size()), max_dim, radius, g.adj, g.len);
}

// Exact (bitwise) agreement of two pair multisets.
void expectSamePairs(const std::vector<Pair>& got, const std::vector<Pair>& want) {
    // Both sides are sorted first, so the pairs must match as multisets with identical bits, not
    // in engine order.
    const auto a = sorted(got);
    kelvo_test::expectIdenticalPairs(a, sorted(want));
    for (const Pair& p : a) {
        // Every pair must have birth <= death, and neither form fills in its birth or death
        // simplex (both stay -1).
        EXPECT_LE(p.birth, p.death);
        EXPECT_EQ(p.birth_simplex, -1);
        EXPECT_EQ(p.death_simplex, -1);
    }
}

using Case = kelvo_test::CloudCase;

// The cloud with the origin added as its first point.
Cloud withOrigin(const Cloud& c) {
    Cloud o = c;
    // Inserts dim zeros at the front, so the origin becomes point 0 and every original point's
    // index shifts up by one.
    o.xs.insert(o.xs.begin(), c.dim, 0.0);
    return o;
}

// Each case is name, cloud, radius, max_dim; names become test names, so they must stay unique and
// use only letters, digits and underscores.
std::vector<Case> cases() {
    return {
        {"uniform2d_d1", uniform(40, 2, 1), 0.35, 1},
        {"uniform2d_d2", uniform(30, 2, 2), 0.4, 2},
        {"uniform3d_d3", uniform(22, 3, 3), 0.6, 3},
        {"uniform3d_full_d2", uniform(18, 3, 4), 10.0, 2},
        // Every pair is an edge, but the centre is within 1 of every point:
        // the cut there leaves under a third of the pairs, so the graph
        // first taken for a table ends up held as sorted rows.
        {"sphere_with_centre_full_d1", withOrigin(sphere(40, 21)), 10.0, 1},
        {"sphere_d2", sphere(28, 5), 0.9, 2},
        {"sphere_d3", sphere(16, 6), 1.3, 3},
        {"torus_d2", torus(36, 7), 1.6, 2},
        {"two_clusters_d1", twoClusters(30, 8), 0.5, 1},
        {"two_clusters_far_d2", twoClusters(24, 9), 7.0, 2},
        {"int_grid2d_d1", grid({5, 5}, 1.0), 1.5, 1},
        {"int_grid2d_d2", grid({4, 4}, 1.0), 2.3, 2},
        {"int_grid2d_d3", grid({4, 3}, 1.0), 2.3, 3},
        {"int_grid3d_d2", grid({3, 3, 3}, 1.0), 1.5, 2},
        {"int_grid3d_d3", grid({3, 3, 2}, 1.0), 1.8, 3},
        {"step_grid_d2", grid({5, 4}, 0.1), 0.25, 2},
        {"step_grid_full_d3", grid({3, 3}, 0.1), 1.0, 3},
        {"tied_lengths_fixture", points(2, {0, 1, 0, 2, 1, 0, 1, 3, 2, 1, 2, 2}), 5.0, 1},
        {"tiny_triangle_fixture", points(2, {0, 0, 1e-7, 0, 0, 1.5e-7}), 1.0, 2},
        {"octahedron_d3", points(3, {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1}), 1.5, 3},
        {"scaled_square_d2", points(2, {0, 0, 3000, 0, 3000, 3000, 0, 3000}), 5000.0, 2},
        {"unit_square_d2", points(2, {0, 0, 1, 0, 1, 1, 0, 1}), 1.5, 2},
        {"uniform3d_scaled_1e9_d2", scaled(uniform(20, 3, 15), 1e9), 0.7e9, 2},
        {"sphere_scaled_4000_d3", scaled(sphere(14, 16), 4000.0), 5000.0, 3},
        {"jittered_grid2d_d2", jittered(grid({4, 4}, 1.0), 12), 2.3, 2},
        {"jittered_grid3d_d3", jittered(grid({3, 3, 2}, 1.0), 13), 1.8, 3},
        {"jittered_hexagon_d2",
         jittered(points(2, {1, 0, 0.5, 0.8660254037844386, -0.5, 0.8660254037844386, -1, 0, -0.5, -0.8660254037844386,
                             0.5, -0.8660254037844386}),
                  14),
         2.5, 2},
        {"duplicated_grid_d2", doubled(grid({3, 3}, 1.0)), 1.5, 2},
        {"duplicated_square_d3", doubled(points(2, {0, 0, 1, 0, 1, 1, 0, 1})), 1.5, 3},
        {"radius_equals_side_d1", grid({4, 4}, 1.0), 1.0, 1},
        {"radius_equals_diagonal_d2", grid({4, 4}, 1.0), std::sqrt(2.0), 2},
        {"radius_equals_step_diagonal_d2", grid({4, 3}, 0.1), dist(grid({2, 2}, 0.1), 0, 3), 2},
        {"max_dim_above_clique_d5", points(2, {0, 0, 1, 0, 1, 1, 0, 1}), 1.2, 5},
        {"triangle_max_dim_6", points(2, {0, 0, 1, 0, 0.5, 0.8}), 2.0, 6},
        {"single_point_d2", points(2, {0.5, 0.5}), 1.0, 2},
        {"two_points_d1", points(2, {0, 0, 0.75, 0}), 1.0, 1},
        {"two_coincident_points_d1", points(2, {0.3, 0.3, 0.3, 0.3}), 1.0, 1},
        {"two_points_beyond_radius_d1", points(2, {0, 0, 2, 0}), 1.0, 1},
    };
}

class Differential : public ::testing::TestWithParam<Case> {};

// Runs every case through both graph forms, the map built by runMap and the CSR graph from
// csrGraph, and requires both to equal the brute-force pairs and Betti numbers.
TEST_P(Differential, MatchesBruteForceBothGraphForms) {
    const Case& c = GetParam();
    const auto want = bruteForceVietorisRips(c.cloud, c.radius, c.max_dim);
    const CohomologyResult viaMap = runMap(c.cloud, c.radius, c.max_dim);
    expectSamePairs(viaMap.pairs, want.pairs);
    EXPECT_EQ(viaMap.betti_numbers, want.betti);
    const CohomologyResult viaCsr = computeExactCohomologyZ2Fast(csrGraph(c.cloud, c.radius), c.max_dim, c.radius);
    expectSamePairs(viaCsr.pairs, want.pairs);
    EXPECT_EQ(viaCsr.betti_numbers, want.betti);
}

INSTANTIATE_TEST_SUITE_P(Families, Differential, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Named fixtures with hand-computed answers.
// ---------------------------------------------------------------------------
TEST(Fixtures, TiedLengthsGiveTheTrueDimensionOnePair) {
    // Six points with many equal edge lengths; the loop is born when edges of length √2 close it
    // and dies at √5 ≈ 2.2360680, which the engine reports as 2236068 × 0.000001.
    const Cloud c = points(2, {0, 1, 0, 2, 1, 0, 1, 3, 2, 1, 2, 2});
    const CohomologyResult r = runMap(c, 5.0, 1);
    std::vector<Pair> one;
    for (const Pair& p : r.pairs)
        if (p.dimension == 1) one.push_back(p);
    ASSERT_EQ(one.size(), 1u) << show(r.pairs);
    EXPECT_EQ(one[0].birth, std::sqrt(2.0));
    EXPECT_EQ(one[0].death, static_cast<double>(2236068) * 0.000001);
    EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0}));
}

TEST(Fixtures, UnitSquareExamples) {
    const Cloud sq = points(2, {0, 0, 1, 0, 1, 1, 0, 1});
    {
        // At radius 1.5: the four sides (length 1) merge three components and close a loop, and
        // the diagonals (√2) fill it, so the loop dies at the quantised √2, 1.414214.
        const CohomologyResult r = runMap(sq, 1.5, 2);
        const auto p = sorted(r.pairs);
        ASSERT_EQ(p.size(), 5u) << show(p);
        // In the order sorted gives here, the three finite dimension-0 pairs come first, then the
        // surviving component, then the loop.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i].death, 1.0);
        EXPECT_TRUE(std::isinf(p[3].death));
        EXPECT_EQ(p[4].dimension, 1);
        EXPECT_EQ(p[4].birth, 1.0);
        EXPECT_EQ(p[4].death, static_cast<double>(1414214) * 0.000001);
        EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0, 0}));
    }
    {
        // At radius 1.2 the diagonals never enter, so the loop has an infinite death and β1 is 1.
        const CohomologyResult r = runMap(sq, 1.2, 2);
        const auto p = sorted(r.pairs);
        ASSERT_EQ(p.size(), 5u) << show(p);
        EXPECT_EQ(p[4].dimension, 1);
        EXPECT_EQ(p[4].birth, 1.0);
        EXPECT_TRUE(std::isinf(p[4].death));
        EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 1, 0}));
    }
    {
        // Scaled by 3000: quantised deaths above 2147.48 stay exact.
        const Cloud big = points(2, {0, 0, 3000, 0, 3000, 3000, 0, 3000});
        const CohomologyResult r = runMap(big, 5000.0, 1);
        const auto p = sorted(r.pairs);
        ASSERT_EQ(p.size(), 5u) << show(p);
        EXPECT_EQ(p[4].birth, 3000.0);
        // 3000√2 ≈ 4242.640687 gives 4242640687 micro-units, more than 2^31 (2147.483648 in these
        // units).
        EXPECT_EQ(p[4].death, static_cast<double>(4242640687LL) * 0.000001);
    }
}

TEST(Fixtures, LineAndTinyTriangle) {
    {
        const Cloud line = points(1, {0, 1, 3});
        // Points 0, 1, 3 merge at 1 and 2; edge 0–3 of length 3 closes a triangle at once, so
        // there is no dimension-1 pair.
        const auto p = sorted(runMap(line, 3.0, 1).pairs);
        ASSERT_EQ(p.size(), 3u) << show(p);
        EXPECT_EQ(p[0].death, 1.0);
        EXPECT_EQ(p[1].death, 2.0);
        EXPECT_TRUE(std::isinf(p[2].death));
    }
    {
        // Deaths quantise to 0 below their births: nothing but the component.
        const Cloud tiny = points(2, {0, 0, 1e-7, 0, 0, 1.5e-7});
        // All three edges are under 2e-7, so every finite pair lasts almost nothing and is not
        // reported.
        const CohomologyResult r = runMap(tiny, 1.0, 2);
        ASSERT_EQ(r.pairs.size(), 1u) << show(r.pairs);
        EXPECT_TRUE(std::isinf(r.pairs[0].death));
        EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0, 0}));
    }
}

TEST(Fixtures, OctahedronHasOneTwoSphere) {
    // Opposite vertices are 2 apart and neighbours √2, so at radius 1.5 the complex is the
    // octahedron's surface: β2 = 1.
    const Cloud o = points(3, {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1});
    const CohomologyResult r = runMap(o, 1.5, 3);
    EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0, 1, 0}));
    // At radius 2.5 the opposite edges at 2 fill the sphere: the void born at √2 dies at 2.
    const CohomologyResult full = runMap(o, 2.5, 3);
    EXPECT_EQ(full.betti_numbers, (std::vector<std::uint64_t>{1, 0, 0, 0}));
    const auto p = sorted(full.pairs);
    ASSERT_EQ(p.back().dimension, 2);
    EXPECT_EQ(p.back().birth, std::sqrt(2.0));
    EXPECT_EQ(p.back().death, 2.0);
}

// ---------------------------------------------------------------------------
// Contract edge cases.
// ---------------------------------------------------------------------------
TEST(EdgeCases, EmptySingleAndTwoPoints) {
    // With no vertices, the Betti vector still has max_dim + 1 entries, all zero.
    const CohomologyResult none = computeExactCohomologyZ2Fast(0, 2, 1.0, {}, {});
    EXPECT_TRUE(none.pairs.empty());
    EXPECT_EQ(none.betti_numbers, (std::vector<std::uint64_t>{0, 0, 0}));

    const CohomologyResult one = computeExactCohomologyZ2Fast(1, 1, 1.0, {{}}, {});
    ASSERT_EQ(one.pairs.size(), 1u);
    EXPECT_TRUE(std::isinf(one.pairs[0].death));
    EXPECT_EQ(one.betti_numbers, (std::vector<std::uint64_t>{1, 0}));

    const std::vector<std::vector<std::int32_t>> adj{{1}, {0}};
    // Key 1 is edge (0, 1). A merge at 0.5 gives a finite pair plus the essential one; at 0.000009
    // or 0 only the essential pair is reported. The sparse test below likewise expects every
    // finite pair to last at least 0.00001.
    for (const auto& [d, expect] : std::vector<std::pair<double, std::size_t>>{{0.5, 2}, {0.000009, 1}, {0.0, 1}}) {
        const CohomologyResult two = computeExactCohomologyZ2Fast(2, 0, 1.0, adj, {{1, d}});
        EXPECT_EQ(two.pairs.size(), expect) << d;
        EXPECT_EQ(two.betti_numbers, (std::vector<std::uint64_t>{1}));
    }
    // Negative max_dim: no Betti entries, dimension 0 still computed.
    EXPECT_TRUE(computeExactCohomologyZ2Fast(2, -1, 1.0, adj, {{1, 0.5}}).betti_numbers.empty());
}

TEST(EdgeCases, MissingOrLongEdgesLeaveTheComplex) {
    // Triangle whose third edge is absent from the map, then longer than the radius.
    const std::vector<std::vector<std::int32_t>> adj{{1, 2}, {0, 2}, {0, 1}};
    // Keys 1 and (1 << 32) | 2 are edges (0, 1) and (1, 2); edge (0, 2) is listed in adj but has
    // no length, so the path 0–1–2 has no loop.
    const std::unordered_map<std::uint64_t, double> twoEdges{{1, 1.0}, {(1ULL << 32) | 2, 1.0}};
    EXPECT_EQ(computeExactCohomologyZ2Fast(3, 1, 2.0, adj, twoEdges).betti_numbers, (std::vector<std::uint64_t>{1, 0}));
    std::unordered_map<std::uint64_t, double> three = twoEdges;
    // Key 2 is edge (0, 2); at length 1.9 it exceeds radius 1.5 and is left out, leaving two
    // merges at 1.0 plus the surviving component.
    three[2] = 1.9;
    EXPECT_EQ(computeExactCohomologyZ2Fast(3, 1, 1.5, adj, three).betti_numbers, (std::vector<std::uint64_t>{1, 0}));
    const auto p = sorted(computeExactCohomologyZ2Fast(3, 1, 1.5, adj, three).pairs);
    EXPECT_EQ(p.size(), 3u);
}

TEST(EdgeCases, MalformedInputIsRejectedOrCanonicalised) {
    // Rejected inputs: a negative vertex count, an adjacency with fewer rows than vertices, and a
    // negative edge length.
    EXPECT_THROW(computeExactCohomologyZ2Fast(-1, 1, 1.0, {}, {}), std::invalid_argument);
    EXPECT_THROW(computeExactCohomologyZ2Fast(3, 1, 1.0, {{1}, {0}}, {}), std::invalid_argument);
    EXPECT_THROW(computeExactCohomologyZ2Fast(2, 1, 1.0, {{1}, {0}}, {{1, -0.5}}), std::invalid_argument);
    // Unsorted, duplicated, self and foreign ids are tolerated.
    const std::vector<std::vector<std::int32_t>> messy{{2, 1, 1, 0, 7, -3}, {0}, {0}};
    const CohomologyResult r = computeExactCohomologyZ2Fast(3, 1, 5.0, messy, {{1, 1.0}, {2, 2.0}});
    EXPECT_EQ(sorted(r.pairs).size(), 3u);

    // CSR layout: offsets has n + 1 entries, and vertex v's neighbours and lengths lie at
    // positions offsets[v] up to offsets[v + 1].
    CohomologyGraph g;
    g.n = 2;
    g.offsets = {0, 1, 1};
    g.neighbors = {1};
    g.lengths = {1.0};
    EXPECT_THROW(computeExactCohomologyZ2Fast(g, 1, 2.0), std::invalid_argument);  // not symmetric
    g.offsets = {0, 1};
    EXPECT_THROW(computeExactCohomologyZ2Fast(g, 1, 2.0), std::invalid_argument);  // sizes
    g.offsets = {0, 1, 2};
    g.neighbors = {1, 0};
    g.lengths = {1.0, 1.5};
    EXPECT_THROW(computeExactCohomologyZ2Fast(g, 1, 2.0), std::invalid_argument);  // lengths differ

    // The edge-list form: a < b < n, ordered by a, then b, each edge once.
    using kelvo::persistence::RadiusEdge;
    // One rule broken per list, in order: a > b, a repeated edge, b out of order, a out of order,
    // b not below n = 3, and a negative length.
    const std::vector<std::vector<RadiusEdge>> bad{{{1, 0, 1.0}},
                                                   {{0, 1, 1.0}, {0, 1, 1.0}},
                                                   {{0, 2, 1.0}, {0, 1, 1.0}},
                                                   {{1, 2, 1.0}, {0, 1, 1.0}},
                                                   {{0, 3, 1.0}},
                                                   {{0, 1, -1.0}}};
    for (const auto& edges : bad) {
        std::vector<RadiusEdge> copy = edges;
        EXPECT_THROW(computeExactCohomologyZ2Fast(3, std::move(copy), 1, 2.0, 1), std::invalid_argument);
    }
    // A triangle with one edge beyond the radius: the same pairs as the CSR form.
    const Cloud tri = points(2, {0, 0, 1, 0, 0, 1.5});
    const CohomologyResult viaCsr = computeExactCohomologyZ2Fast(csrGraph(tri, 1.6), 1, 1.6);
    // Edge (1, 2) has length √3.25 ≈ 1.80, above radius 1.6; the edge-list form must leave it out
    // just as csrGraph does.
    std::vector<RadiusEdge> edges{{0, 1, dist(tri, 0, 1)}, {0, 2, dist(tri, 0, 2)}, {1, 2, dist(tri, 1, 2)}};
    kelvo_test::expectIdenticalPairs(computeExactCohomologyZ2Fast(3, std::move(edges), 1, 1.6, 1).pairs, viaCsr.pairs);
}

// Vertex ids beyond 65536 and simplex indices far beyond 2^32: the same cloud
// placed on the highest ids of a 70000-vertex graph (every lower vertex in a
// short dumbbell, so none is isolated) gives the same diagram.
TEST(Scale, LargeIdsAndWideIndices) {
    const Cloud c = sphere(14, 11);
    const double radius = 1.4;
    // shift = 70000 − 14 = 69986, the lowest id the cloud occupies in the large graph.
    const std::uint64_t total = 70000, shift = total - c.size();
    CohomologyGraph big = csrGraph(c, radius, shift, total);
    {
        // Rebuild with dumbbells {2i, 2i + 1} of length 0.25 below the cloud.
        CohomologyGraph g;
        g.n = total;
        g.offsets.push_back(0);
        for (std::uint64_t v = 0; v < total; ++v) {
            if (v < shift) {
                // Because shift is even, v ^ 1 pairs 2i with 2i + 1 and never reaches the cloud;
                // the mate < shift check would leave a lone last low vertex without an edge if
                // shift were odd.
                const std::uint64_t mate = v ^ 1u;
                if (mate < shift) {
                    g.neighbors.push_back(static_cast<std::uint32_t>(mate));
                    g.lengths.push_back(0.25);
                }
            } else {
                // Copies the cloud's rows unchanged from big, so its neighbour ids keep the
                // shifted numbering.
                for (std::uint64_t p = big.offsets[v]; p < big.offsets[v + 1]; ++p) {
                    g.neighbors.push_back(big.neighbors[p]);
                    g.lengths.push_back(big.lengths[p]);
                }
            }
            // Appended after each vertex, so offsets ends with total + 1 entries.
            g.offsets.push_back(g.neighbors.size());
        }
        big = std::move(g);
    }
    // max_dim 2 keeps 64-bit indices (C(70000, 4) fits); max_dim 3 needs
    // C(70000, 5) > 2^64 and switches to 128-bit indices.
    for (const int md : {2, 3}) {
        const CohomologyResult small = computeExactCohomologyZ2Fast(csrGraph(c, radius), md, radius);
        const CohomologyResult wide = computeExactCohomologyZ2Fast(big, md, radius);
        std::vector<Pair> a, b;
        std::size_t dumbbells = 0;
        for (const Pair& p : small.pairs)
            if (p.dimension > 0) a.push_back(p);
        for (const Pair& p : wide.pairs) {
            if (p.dimension > 0) b.push_back(p);
            // Each dumbbell adds one dimension-0 pair dying at 0.25, so shift / 2 = 34993 of them
            // are expected, and β0 grows by the same count.
            if (p.dimension == 0 && p.death == 0.25) ++dumbbells;
        }
        ASSERT_FALSE(a.empty());
        expectSamePairs(b, a);
        EXPECT_EQ(dumbbells, shift / 2);
        EXPECT_EQ(wide.betti_numbers[0], shift / 2 + small.betti_numbers[0]);
        for (int d = 1; d <= md; ++d) EXPECT_EQ(wide.betti_numbers[d], small.betti_numbers[d]) << md;
    }
}

TEST(Indices, CombinatorialNumberSystem) {
    using kelvo::persistence::binomialCoefficient;
    using kelvo::persistence::edgeIndex;
    using kelvo::persistence::initBinomialTable;
    using kelvo::persistence::triangleIndex;
    // Sets the table's largest n to 60: C(60, 30) is still exact, while C(61, 1) is out of range.
    initBinomialTable(60);
    EXPECT_EQ(binomialCoefficient(5, 2), 10u);
    EXPECT_EQ(binomialCoefficient(60, 30), 118264581564861424ULL);
    EXPECT_THROW(binomialCoefficient(61, 1), std::out_of_range);
    // A smaller size leaves the larger table in place, so C(60, 3) still works.
    initBinomialTable(10);  // smaller: table unchanged
    EXPECT_EQ(binomialCoefficient(60, 3), 34220u);
    // Colex ranks: every triangle of 0..29 gets a distinct consecutive index.
    std::vector<std::uint64_t> seen;
    for (int c = 2; c < 30; ++c)
        for (int b = 1; b < c; ++b)
            for (int a = 0; a < b; ++a) {
                seen.push_back(triangleIndex(c, a, b));
                // Vertex order doesn't matter: with a < b < c the rank is a + C(b, 2) + C(c, 3);
                // for example (0, 1, 3) has rank 0 + 0 + 1 = 1.
                EXPECT_EQ(triangleIndex(a, b, c), a + binomialCoefficient(b, 2) + binomialCoefficient(c, 3));
            }
    // The loops visit triangles in colex order, so the 4060 triangles of vertices 0..29 must get
    // ranks 0 to 4059 in sequence.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    // Edge (3, 7) ranks 3 + C(7, 2) = 24, with the vertices given in either order.
    EXPECT_EQ(edgeIndex(7, 3), 3u + 21u);
    // Near the top of the 32-bit range: exact values, no overflow.
    EXPECT_EQ(edgeIndex(0, 2147483647), 2147483647ULL * 2147483646ULL / 2);
    const unsigned __int128 z = 3000000;
    // The expected C(3000000, 3) ≈ 4.5e18 is computed in 128 bits, since the product before
    // dividing by 6 exceeds 2^64.
    EXPECT_EQ(triangleIndex(0, 1, 3000000), static_cast<std::uint64_t>(z * (z - 1) * (z - 2) / 6));
}

// Reads the process's peak resident size (VmHWM, in KiB) from the Linux proc file; it returns 0
// when the file can't be opened, so the memory bound then passes.
long highWaterKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

// 2000 points in the unit cube with about 30 neighbours each, up to
// dimension 2: the sparse structures keep the whole process well under 1 GB.
TEST(Scale, SparseCloudStaysSmall) {
    const Cloud c = uniform(2000, 3, 31);
    // Choosing r so that 2000 · (4/3)πr³ = 30 gives about 30 points per ball; r ≈ 0.153 (fewer
    // neighbours near the cube's faces).
    const double radius = std::cbrt(3.0 * 30 / (4.0 * 3.141592653589793 * 2000));
    const CohomologyResult r = computeExactCohomologyZ2Fast(csrGraph(c, radius), 2, radius);
    EXPECT_EQ(r.betti_numbers.size(), 3u);
    EXPECT_GE(r.betti_numbers[0], 1u);
    std::size_t dims[3] = {0, 0, 0};
    for (const Pair& p : r.pairs) {
        ASSERT_LE(p.dimension, 2);
        ++dims[p.dimension];
        // A finite pair must last at least 0.00001.
        EXPECT_TRUE(p.death >= p.birth + 0.00001 || std::isinf(p.death));
    }
    EXPECT_EQ(dims[0], 2000u);  // every point dies or survives in dimension 0
    EXPECT_GT(dims[1], 0u);
    // The bound is 1 GiB (1024 · 1024 KiB), and it covers the whole process's peak so far,
    // including earlier tests in the same run.
    EXPECT_LT(highWaterKiB(), 1024L * 1024L);
}

TEST(Determinism, IdenticalBitsAcrossRunsAndThreadCounts) {
    const Cloud c = uniform(220, 3, 21);  // enough edges and triangles for the parallel assembly
    // The thread count is saved and later restored, so the tests that follow run with the original
    // setting.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    // A single-thread run is the baseline; the later runs must match it in pair order too, not
    // only as a multiset.
    const CohomologyResult a = runMap(c, 0.3, 3);
    for (const int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        const CohomologyResult b = runMap(c, 0.3, 3);
        ASSERT_EQ(a.pairs.size(), b.pairs.size()) << threads;
        for (std::size_t i = 0; i < a.pairs.size(); ++i) {  // same order, same bits
            EXPECT_EQ(a.pairs[i].dimension, b.pairs[i].dimension);
            // Compares raw bytes, so even a sign change on zero or a last-bit difference counts as
            // a mismatch.
            EXPECT_EQ(std::memcmp(&a.pairs[i].birth, &b.pairs[i].birth, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&a.pairs[i].death, &b.pairs[i].death, sizeof(double)), 0);
        }
        EXPECT_EQ(a.betti_numbers, b.betti_numbers);
    }
    omp_set_num_threads(saved);
}

}  // namespace

// Small clouds on a coarse integer lattice: many exact ties, coincident
// points and radii equal to edge lengths, every dimension up to 3.
TEST(Differential, RandomTieHeavyLatticeClouds) {
    // The fixed seed makes the 120 rounds repeat exactly, so a failing round number reproduces.
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 120; ++round) {
        const std::size_t dim = 2 + rng() % 2;
        const std::size_t n = 1 + rng() % 11;
        Cloud c;
        c.dim = dim;
        // Coordinates are integers 0 to 3, so squared distances are integers and many edge lengths
        // tie exactly; repeated coordinates give coincident points.
        for (std::size_t i = 0; i < n * dim; ++i) c.xs.push_back(static_cast<double>(rng() % 4));
        const int max_dim = 1 + static_cast<int>(rng() % 3);
        // A radius equal to some edge length (or 0 / beyond every edge).
        const double radii[] = {0.0, 1.0, std::sqrt(2.0), 2.0, std::sqrt(5.0), std::sqrt(8.0), 10.0};
        const double radius = radii[rng() % 7];
        // Failures inside this round are tagged with its number.
        SCOPED_TRACE("round " + std::to_string(round));
        const auto want = bruteForceVietorisRips(c, radius, max_dim);
        const CohomologyResult viaMap = runMap(c, radius, max_dim);
        expectSamePairs(viaMap.pairs, want.pairs);
        EXPECT_EQ(viaMap.betti_numbers, want.betti);
        const CohomologyResult viaCsr = computeExactCohomologyZ2Fast(csrGraph(c, radius), max_dim, radius);
        expectSamePairs(viaCsr.pairs, want.pairs);
        EXPECT_EQ(viaCsr.betti_numbers, want.betti);
    }
}
