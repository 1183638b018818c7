// Mapper graph: neighbour lists, connected components and diameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "mapper/mapper_graph.hpp"

using kelvo::algorithms::connected_components;
using kelvo::algorithms::graph_diameter;
using kelvo::algorithms::MapperEdge;
using kelvo::algorithms::MapperGraph;
using Lists = std::vector<std::vector<std::size_t>>;

namespace {

// Node i gets id i, and every edge gets weight 1 and overlap 1. Ends are not checked, so edges may
// point past the nodes.
template <typename T>
MapperGraph<T> make_graph(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
    MapperGraph<T> g;
    g.nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) g.nodes[i].id = i;
    for (auto [s, t] : edges) g.edges.push_back(MapperEdge<T>{s, t, T(1), 1});
    return g;
}

}  // namespace

template <typename T>
class MapperGraphTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MapperGraphTest, Precisions);

// Adjacency lists follow edge order and record both ends. In the four-node case, components list
// nodes breadth-first from the lowest unvisited node: 0, then 2 and 1, then 3. The diameter is the
// longest shortest path inside a component (1-0-2-3 is 3); pairs in different components are
// ignored.
TYPED_TEST(MapperGraphTest, AdjacencyComponentsAndDiameterOfSmallGraphs) {
    struct Case {
        std::size_t n;
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        Lists adjacency;
        Lists components;
        std::size_t diameter;
    };
    const std::vector<Case> cases = {
        {0, {}, {}, {}, 0},
        {1, {}, {{}}, {{0}}, 0},
        {2, {}, {{}, {}}, {{0}, {1}}, 0},
        {4, {{0, 2}, {0, 1}, {2, 3}}, {{2, 1}, {0}, {0, 3}, {2}}, {{0, 2, 1, 3}}, 3},
        {3, {{0, 1}, {1, 2}}, {{1}, {0, 2}, {1}}, {{0, 1, 2}}, 2},
        {4, {{0, 1}, {1, 2}}, {{1}, {0, 2}, {1}, {}}, {{0, 1, 2}, {3}}, 2},
        // target equal to the node count: skipped everywhere
        {3, {{0, 1}, {1, 3}, {3, 0}}, {{1}, {0}, {}}, {{0, 1}, {2}}, 1},
        // the same edge twice: two entries per end, same components and diameter
        {2, {{0, 1}, {0, 1}}, {{1, 1}, {0, 0}}, {{0, 1}}, 1},
        // a self-loop puts the node twice into its own list
        {2, {{1, 1}}, {{}, {1, 1}}, {{0}, {1}}, 0},
    };
    // Each case runs first with no stored lists, then again after build_adjacency, so both the
    // derived and the stored paths must agree.
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        auto g = make_graph<TypeParam>(cases[c].n, cases[c].edges);
        // Free functions derive their own lists when none are stored ...
        EXPECT_EQ(connected_components(g), cases[c].components);
        EXPECT_EQ(graph_diameter(g), cases[c].diameter);
        EXPECT_TRUE(g.adjacency.empty());  // ... and leave the graph alone
        g.build_adjacency();
        EXPECT_EQ(g.adjacency, cases[c].adjacency);
        EXPECT_EQ(connected_components(g), cases[c].components);
        EXPECT_EQ(graph_diameter(g), cases[c].diameter);
    }
}

// Stored lists whose count equals the node count are used as they stand. Here three empty lists
// hide both edges, giving three singletons and diameter 0.
TYPED_TEST(MapperGraphTest, StoredListsAreTrustedWhenTheirCountMatches) {
    auto g = make_graph<TypeParam>(3, {{0, 1}, {1, 2}});
    g.adjacency.assign(3, {});  // stale: no entries although edges exist
    EXPECT_EQ(connected_components(g), (Lists{{0}, {1}, {2}}));
    EXPECT_EQ(graph_diameter(g), 0u);
    // Out-of-range entries in stored lists are ignored.
    g.adjacency = {{1, 99}, {0, 2, 7}, {1}};
    EXPECT_EQ(connected_components(g), (Lists{{0, 1, 2}}));
    EXPECT_EQ(graph_diameter(g), 2u);
    // A list count that differs from the node count is ignored entirely.
    g.adjacency = {{}};
    EXPECT_EQ(connected_components(g), (Lists{{0, 1, 2}}));
}

// The nodes carry ids 10 to 12, but components report positions 0 and 2.
TYPED_TEST(MapperGraphTest, ComponentsHoldPositionsNotIds) {
    auto g = make_graph<TypeParam>(3, {{0, 2}});
    for (std::size_t i = 0; i < 3; ++i) g.nodes[i].id = 10 + i;
    g.build_adjacency();
    EXPECT_EQ(connected_components(g), (Lists{{0, 2}, {1}}));
}

// The three stale lists are replaced by exactly one list per node.
TYPED_TEST(MapperGraphTest, RebuildReplacesPreviousLists) {
    auto g = make_graph<TypeParam>(2, {{0, 1}});
    g.adjacency = {{5, 5}, {}, {}};
    g.build_adjacency();
    EXPECT_EQ(g.adjacency, (Lists{{1}, {0}}));
}

// Random graphs against independent references: union-find for the
// partition and Floyd-Warshall for the diameter.
TEST(MapperGraphRandom, MatchesBruteForce) {
    // A fixed seed keeps the 200 trials the same on every run.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = rng() % 12;
        const std::size_t m = n ? rng() % (2 * n + 1) : 0;
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        // Ends are drawn from 0 to n, so some equal n and exercise the skipped-end rule.
        for (std::size_t e = 0; e < m; ++e) edges.emplace_back(rng() % (n + 1), rng() % (n + 1));
        auto g = make_graph<double>(n, edges);
        g.build_adjacency();

        // 1000 exceeds any path length among at most 11 nodes, and the sum of two such values
        // cannot overflow.
        const std::size_t inf = 1000;
        std::vector<std::vector<std::size_t>> d(n, std::vector<std::size_t>(n, inf));
        for (std::size_t i = 0; i < n; ++i) d[i][i] = 0;
        for (auto [s, t] : edges) {
            // Self-loops and out-of-range ends add no distance, which matches how the graph
            // functions treat them.
            if (s < n && t < n && s != t) d[s][t] = d[t][s] = 1;
        }
        // Floyd-Warshall: k must be the outer loop so that paths through all earlier intermediates
        // are settled first.
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
        std::size_t diameter = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                if (d[i][j] < inf) diameter = std::max(diameter, d[i][j]);
        EXPECT_EQ(graph_diameter(g), diameter);

        // The checks below require that each component is non-empty and starts at its smallest
        // position. Starts must increase from one component to the next. Every member must be
        // reachable from the start, every reachable node must be listed, and each node must appear
        // exactly once overall.
        const auto comps = connected_components(g);
        std::vector<int> seen(n, 0);
        std::size_t previous_first = 0;
        for (std::size_t c = 0; c < comps.size(); ++c) {
            ASSERT_FALSE(comps[c].empty());
            const std::size_t first = comps[c][0];
            EXPECT_EQ(first, *std::min_element(comps[c].begin(), comps[c].end()));
            if (c) {
                EXPECT_GT(first, previous_first);
            }
            previous_first = first;
            for (std::size_t x : comps[c]) {
                ++seen[x];
                EXPECT_LT(d[first][x], inf);  // connected to the component's start
            }
            for (std::size_t y = 0; y < n; ++y) {
                if (d[first][y] < inf) {
                    EXPECT_NE(std::find(comps[c].begin(), comps[c].end(), y), comps[c].end());
                }
            }
        }
        for (std::size_t x = 0; x < n; ++x) EXPECT_EQ(seen[x], 1);
    }
}
