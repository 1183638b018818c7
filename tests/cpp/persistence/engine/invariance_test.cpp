// Invariances of the cohomology engine that need no oracle: relabelling or
// translating the points leaves the diagram unchanged (within the tie band
// and the death quantum), and the dense and sparse adjacency and every thread
// count give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "common/clouds.hpp"
#include "common/pairs.hpp"
#include "common/radius_graph.hpp"
#include "core/parallel/team_size.hpp"
#include "persistence/engine/cohomology.hpp"
#include "persistence/engine/team.hpp"

namespace {

using kelvo::Pair;
using kelvo::persistence::CohomologyGraph;
using kelvo::persistence::CohomologyResult;
using kelvo::persistence::computeExactCohomologyZ2Fast;
using kelvo_test::Cloud;

Cloud permuted(const Cloud& c, std::uint64_t seed) {
    std::vector<std::size_t> order(c.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    Cloud p;
    p.dim = c.dim;
    for (std::size_t i : order) p.xs.insert(p.xs.end(), c.xs.begin() + i * c.dim, c.xs.begin() + (i + 1) * c.dim);
    return p;
}

Cloud translated(Cloud c, const std::vector<double>& by) {
    for (std::size_t i = 0; i < c.xs.size(); ++i) c.xs[i] += by[i % c.dim];
    return c;
}

// Same diagram up to `birthTolerance` on births and dimension-0 deaths and
// one death quantum more on the quantised deaths of dimension >= 1.
void expectSameDiagram(const std::vector<Pair>& got, const std::vector<Pair>& want, double birthTolerance) {
    const auto a = kelvo_test::sorted(got), b = kelvo_test::sorted(want);
    ASSERT_EQ(a.size(), b.size()) << kelvo_test::show(a) << "\n" << kelvo_test::show(b);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].dimension, b[i].dimension) << i;
        EXPECT_NEAR(a[i].birth, b[i].birth, birthTolerance) << i;
        if (std::isinf(a[i].death) || std::isinf(b[i].death)) {
            EXPECT_EQ(a[i].death, b[i].death) << i;
        } else {
            const double quantum = a[i].dimension >= 1 ? 1e-6 : 0.0;
            EXPECT_NEAR(a[i].death, b[i].death, birthTolerance + quantum) << i;
        }
    }
}

using Case = kelvo_test::CloudCase;

std::vector<Case> cases() {
    return {
        {"uniform", kelvo_test::uniform(70, 3, 5), 0.45, 2},
        {"torus", kelvo_test::torus(90, 8), 1.3, 2},
        {"sphere", kelvo_test::sphere(60, 4), 0.7, 2},
        {"tiedGrid", kelvo_test::grid({5, 4, 3}, 0.5), 1.1, 3},
        {"coincident", kelvo_test::doubled(kelvo_test::uniform(25, 2, 9)), 0.5, 2},
    };
}

TEST(EngineInvariance, RelabellingThePointsLeavesTheDiagram) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const CohomologyResult base =
            computeExactCohomologyZ2Fast(kelvo_test::csrGraph(c.cloud, c.radius), c.max_dim, c.radius);
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            const Cloud p = permuted(c.cloud, seed);
            const CohomologyResult r =
                computeExactCohomologyZ2Fast(kelvo_test::csrGraph(p, c.radius), c.max_dim, c.radius);
            // Edge lengths are the same doubles in any labelling; only the
            // order inside a tie group (1e-12) depends on the labels.
            expectSameDiagram(r.pairs, base.pairs, 1e-12);
            EXPECT_EQ(r.betti_numbers, base.betti_numbers);
        }
    }
}

TEST(EngineInvariance, TranslatingThePointsLeavesTheDiagram) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const CohomologyGraph g = kelvo_test::csrGraph(c.cloud, c.radius);
        const std::vector<double> by = {3.25, -1.5, 0.125};
        const CohomologyGraph gt = kelvo_test::csrGraph(translated(c.cloud, by), c.radius);
        // No length of these clouds lies within rounding of the radius: both
        // graphs have the same edges.
        ASSERT_EQ(g.neighbors, gt.neighbors);
        const CohomologyResult base = computeExactCohomologyZ2Fast(g, c.max_dim, c.radius);
        const CohomologyResult r = computeExactCohomologyZ2Fast(gt, c.max_dim, c.radius);
        // Translation changes every length by a few units in the last place.
        expectSameDiagram(r.pairs, base.pairs, 1e-12);
        EXPECT_EQ(r.betti_numbers, base.betti_numbers);
    }
}

TEST(EngineInvariance, DenseAndSparseAdjacencyGiveIdenticalBits) {
    using kelvo::persistence::detail::Adjacency;
    using kelvo::persistence::detail::computeCohomologyWithAdjacency;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (double radius : {c.radius * 0.6, c.radius, 1e9}) {
            const CohomologyGraph g = kelvo_test::csrGraph(c.cloud, radius);
            const CohomologyResult dense = computeCohomologyWithAdjacency(g, c.max_dim, radius, Adjacency::Dense);
            const CohomologyResult sparse = computeCohomologyWithAdjacency(g, c.max_dim, radius, Adjacency::Sparse);
            const CohomologyResult automatic = computeExactCohomologyZ2Fast(g, c.max_dim, radius);
            kelvo_test::expectIdenticalPairs(dense.pairs, sparse.pairs);
            kelvo_test::expectIdenticalPairs(automatic.pairs, sparse.pairs);
            EXPECT_EQ(dense.betti_numbers, sparse.betti_numbers);
        }
    }
}

// A complete graph on a uniform cloud whose lengths are moved so that every
// tenth distinct length, in ascending order, lies 4e-13 above the one before
// it: tie groups of two values all along the value ids, which the dense
// table resolves from the value ids alone.
CohomologyGraph nearTies(std::size_t n, std::uint64_t seed) {
    CohomologyGraph g = kelvo_test::csrGraph(kelvo_test::uniform(n, 3, seed), 1e9);
    std::vector<double> lengths(g.lengths);
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    std::vector<std::pair<double, double>> moved;  // ascending by the old length
    for (std::size_t r = 10; r < lengths.size(); r += 10)
        if (lengths[r - 1] + 4e-13 < lengths[r]) moved.emplace_back(lengths[r], lengths[r - 1] + 4e-13);
    for (double& l : g.lengths) {
        const auto it = std::lower_bound(moved.begin(), moved.end(), std::make_pair(l, -1.0));
        if (it != moved.end() && it->first == l) l = it->second;
    }
    return g;
}

// The lattice points of 2-D Vietoris-Rips test fixture with every length
// raised by its rank among the edges times 1e-14: each set of equal lengths
// becomes a tie group of distinct values, and the filtration of the groups
// (one cycle born at sqrt(2), dead at sqrt(5)) must come out of both forms.
CohomologyGraph perturbedFixture() {
    Cloud c;
    c.dim = 2;
    c.xs = {0, 1, 0, 2, 1, 0, 1, 3, 2, 1, 2, 2};
    CohomologyGraph g = kelvo_test::csrGraph(c, 5.0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::uint32_t v = 0; v < g.n; ++v)
        for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p)
            if (g.neighbors[p] > v) edges.emplace_back(v, g.neighbors[p]);
    for (std::uint32_t v = 0; v < g.n; ++v)
        for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
            const std::pair<std::uint32_t, std::uint32_t> e{std::min(v, g.neighbors[p]), std::max(v, g.neighbors[p])};
            const auto rank = std::find(edges.begin(), edges.end(), e) - edges.begin();
            g.lengths[p] += static_cast<double>(rank) * 1e-14;
        }
    return g;
}

TEST(EngineInvariance, DenseAndSparseAgreeOnTieGroupsOfSeveralValues) {
    using kelvo::persistence::detail::Adjacency;
    using kelvo::persistence::detail::computeCohomologyWithAdjacency;
    {
        SCOPED_TRACE("perturbed fixture");
        const CohomologyGraph g = perturbedFixture();
        const CohomologyResult dense = computeCohomologyWithAdjacency(g, 1, 5.0, Adjacency::Dense);
        const CohomologyResult sparse = computeCohomologyWithAdjacency(g, 1, 5.0, Adjacency::Sparse);
        kelvo_test::expectIdenticalPairs(dense.pairs, sparse.pairs);
        std::vector<Pair> one;
        for (const Pair& p : dense.pairs)
            if (p.dimension == 1) one.push_back(p);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_NEAR(one[0].birth, std::sqrt(2.0), 1e-12);
        EXPECT_EQ(one[0].death, static_cast<double>(2236068) * 0.000001);
    }
    const CohomologyGraph g = nearTies(80, 31);
    for (const double radius : {0.35, 0.6, 1e9}) {
        SCOPED_TRACE(radius);
        const CohomologyResult dense = computeCohomologyWithAdjacency(g, 2, radius, Adjacency::Dense);
        const CohomologyResult sparse = computeCohomologyWithAdjacency(g, 2, radius, Adjacency::Sparse);
        kelvo_test::expectIdenticalPairs(dense.pairs, sparse.pairs);
        EXPECT_EQ(dense.betti_numbers, sparse.betti_numbers);
    }
}

// Helper threads take whole chunks of the column assembly in any order; the
// result must still be that of the calling thread alone, in the same order.
// Team::EveryStep shares every step with more than one chunk, so these small
// clouds run the shared path (and a prefix on the calling thread) in every
// dimension.  The suite name puts it in the ThreadSanitizer run.
TEST(CohomologyTeamConcurrency, EveryThreadCountGivesIdenticalBits) {
    using kelvo::persistence::detail::Adjacency;
    using kelvo::persistence::detail::computeCohomologyWithAdjacency;
    using kelvo::persistence::detail::Team;
    std::vector<Case> all = cases();
    all.push_back({"uniform220", kelvo_test::uniform(220, 3, 21), 0.3, 3});
    // No radius limit: long columns, whose working column piles up many
    // entries that cancel in pairs.
    all.push_back({"uniform260_full", kelvo_test::uniform(260, 3, 23), 1e9, 1});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        const CohomologyGraph g = kelvo_test::csrGraph(c.cloud, c.radius);
        const CohomologyResult one = computeCohomologyWithAdjacency(g, c.max_dim, c.radius, Adjacency::Sparse, 1);
        for (const Adjacency adjacency : {Adjacency::Sparse, Adjacency::Dense}) {
            for (const std::uint64_t threads : {2u, 3u, 8u}) {
                SCOPED_TRACE(threads);
                const CohomologyResult r =
                    computeCohomologyWithAdjacency(g, c.max_dim, c.radius, adjacency, threads, Team::EveryStep);
                kelvo_test::expectIdenticalPairs(r.pairs, one.pairs);
                EXPECT_EQ(r.betti_numbers, one.betti_numbers);
            }
        }
    }
}

// Under the tests' full-team switch the engine's helper teams are full
// whatever the machine's load: a small call with eight threads starts helpers
// (on a busy machine the load rule alone would keep it on one thread, and a
// comparison across thread counts could not fail).
TEST(CohomologyFullTeams, SmallCallUnderTheSwitchStartsHelpers) {
    using kelvo::persistence::detail::Adjacency;
    using kelvo::persistence::detail::computeCohomologyWithAdjacency;
    const Cloud cloud = kelvo_test::uniform(120, 3, 5);
    const CohomologyGraph g = kelvo_test::csrGraph(cloud, 0.5);
    const CohomologyResult one = computeCohomologyWithAdjacency(g, 2, 0.5, Adjacency::Sparse, 1);
    const kelvo::core::FullTeams full;
    const std::uint64_t before = kelvo::persistence::team::helpersStarted.load();
    const CohomologyResult eight = computeCohomologyWithAdjacency(g, 2, 0.5, Adjacency::Sparse, 8);
    EXPECT_GT(kelvo::persistence::team::helpersStarted.load(), before);
    kelvo_test::expectIdenticalPairs(eight.pairs, one.pairs);
}

}  // namespace
