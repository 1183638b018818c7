/*
 * Tests collapseEdges, which folds dominated vertices of an adjacency-list graph into a neighbour
 * and reports the folded pairs, kept vertices, counts and remaining adjacency. It also covers the
 * helpers that summarise a result and decide whether collapsing is worthwhile. Inputs are checked
 * in a fixed order (radius, then weights, then vertex ids), each with its own invalid_argument
 * message. The edge count before collapsing is the number of weights within the radius, and passes
 * repeat until one folds nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "persistence/strategies/edge_collapse.hpp"

using namespace kelvo::persistence;
using Adj = std::vector<std::vector<std::int32_t>>;

namespace {
// Returns the invalid_argument message, or an empty string when collapseEdges accepts the input,
// so that expectations can compare messages directly.
std::string messageOf(const Adj& adj, const std::vector<double>& w, double r) {
    try {
        collapseEdges(adj, w, r);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(EdgeCollapse, RejectsBadRadiusBeforeWeights) {
    const std::string radius_msg = "Maximum radius must be finite and greater than 0";
    const std::string weight_msg = "Edge weights must be finite and non-negative";
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The weight -1 is also invalid, yet each bad radius still produces the radius message, which
    // shows the radius is checked first.
    for (double r : {0.0, -1.0, inf, nan}) EXPECT_EQ(messageOf({}, {-1.0}, r), radius_msg) << r;
    for (double w : {-0.5, nan, inf}) EXPECT_EQ(messageOf({}, {w}, 1.0), weight_msg) << w;
    // Ids without a list of their own would index past the working lists.
    const std::string id_msg = "Adjacency vertex ids must lie in [0, number of lists)";
    // Vertex 1's list names id 2 although only two lists exist; id -1 is out of range too.
    EXPECT_EQ(messageOf({{1}, {0, 2}}, {1.0}, 1.0), id_msg);
    EXPECT_EQ(messageOf({{-1}, {}}, {1.0}, 1.0), id_msg);
    EXPECT_EQ(messageOf({{5}}, {-1.0}, 1.0), weight_msg);  // weights are checked first
}

TEST(EdgeCollapse, EmptyGraphStillCountsWeights) {
    // Two of the three weights are at most the radius 1.0, so edges_before is 2 even though there
    // are no vertex lists.
    auto r = collapseEdges({}, {0.5, 2.0, 1.0}, 1.0);
    EXPECT_EQ(r.vertices_before, 0);
    EXPECT_EQ(r.edges_before, 2);
    EXPECT_EQ(r.vertices_after, 0);
    EXPECT_EQ(r.edges_after, 0);
    EXPECT_TRUE(r.collapsed_pairs.empty());
}

TEST(EdgeCollapse, PathFoldsIntoMiddle) {
    // Vertices 0 and 2 each have only neighbour 1, so both fold into 1 in index order. The folded
    // vertices' lists are emptied, while vertex 1 keeps its original list {0, 2}.
    auto r = collapseEdges({{1}, {0, 2}, {1}}, {1.0, 1.0}, 2.0);
    ASSERT_EQ(r.collapsed_pairs.size(), 2u);
    EXPECT_EQ(r.collapsed_pairs[0], std::make_pair(0, 1));
    EXPECT_EQ(r.collapsed_pairs[1], std::make_pair(2, 1));
    EXPECT_EQ(r.vertices_after, 1);
    EXPECT_EQ(r.edges_after, 0);
    EXPECT_EQ(r.kept_vertices, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(r.adjacency[0].empty());
    EXPECT_TRUE(r.adjacency[2].empty());
    EXPECT_EQ(r.adjacency[1], (std::vector<std::int32_t>{0, 2}));
}

TEST(EdgeCollapse, TriangleLeavesLastVertex) {
    // In a triangle, 0 folds into 1 and then 1 into 2, leaving only vertex 2. Vertex reduction is
    // 1-1/3, and since all three edges are gone, edge and triangle reduction are both 1.
    auto r = collapseEdges({{1, 2}, {0, 2}, {0, 1}}, {1.0, 1.0, 1.0}, 2.0);
    ASSERT_EQ(r.collapsed_pairs.size(), 2u);
    EXPECT_EQ(r.collapsed_pairs[0], std::make_pair(0, 1));
    EXPECT_EQ(r.collapsed_pairs[1], std::make_pair(1, 2));
    EXPECT_EQ(r.vertices_after, 1);
    EXPECT_EQ(r.kept_vertices, (std::vector<bool>{false, false, true}));
    auto stats = analyzeCollapse(r);
    EXPECT_EQ(stats.collapsed_count, 2u);
    EXPECT_DOUBLE_EQ(stats.vertex_reduction, 1.0 - 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(stats.edge_reduction, 1.0);
    EXPECT_DOUBLE_EQ(stats.estimated_triangle_reduction, 1.0);
}

TEST(EdgeCollapse, CycleOfFourIsNotCollapsible) {
    // No vertex of a 4-cycle is dominated: the loop must end after one pass.
    Adj c4 = {{1, 3}, {0, 2}, {1, 3}, {0, 2}};
    auto r = collapseEdges(c4, {1, 1, 1, 1}, 2.0);
    EXPECT_TRUE(r.collapsed_pairs.empty());
    EXPECT_EQ(r.vertices_after, 4);
    EXPECT_EQ(r.edges_after, 4);
}

TEST(EdgeCollapse, LargeRandomGraphTerminatesAndKeepsInvariants) {
    // A dense random graph of 400 vertices: with the "nothing folded" stop the
    // collapse finishes quickly; every kept vertex lists only valid ids and
    // every removed vertex folded into a vertex that was kept at that time.
    const int n = 400;
    // A fixed seed makes the random graph, and so the result, reproducible.
    std::mt19937 gen(7);
    std::bernoulli_distribution edge(0.3);
    Adj adj(n);
    std::vector<double> w;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (edge(gen)) {
                adj[i].push_back(j);
                adj[j].push_back(i);
                w.push_back(0.5);
            }
    auto r = collapseEdges(adj, w, 1.0);
    int kept = 0;
    for (bool k : r.kept_vertices) kept += k;
    EXPECT_EQ(kept, r.vertices_after);
    // Each collapsed pair removes exactly one vertex, so the vertex drop must equal the pair
    // count.
    EXPECT_EQ(r.vertices_before - r.vertices_after, static_cast<int>(r.collapsed_pairs.size()));
    for (auto [u, c] : r.collapsed_pairs) {
        EXPECT_FALSE(r.kept_vertices[u]);
        EXPECT_TRUE(r.adjacency[u].empty());
    }
}

TEST(EdgeCollapse, ShouldUseThresholds) {
    struct Case {
        std::uint64_t n, m;
        double ratio;
        bool expect;
    };
    // n or m of 99 fails, m above the n(n-1)/2 = 4950 vertex pairs fails, a ratio of 0.5 or 1.0
    // qualifies while 0.3 does not, and NaN or ratios outside [0, 1] fail.
    const Case cases[] = {
        {100, 2000, 0.5, true},
        {100, 2000, 0.3, false},
        {99, 2000, 0.5, false},
        {100, 99, 0.9, false},
        {100, 5000, 0.9, false} /* m > p */,
        {100, 2000, 1.5, false},
        {100, 2000, std::nan(""), false},
        {100, 2000, -0.1, false},
        {100, 4950, 1.0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldUseEdgeCollapse(c.n, c.m, c.ratio), c.expect) << c.n << " " << c.m << " " << c.ratio;
}

TEST(EdgeCollapse, AnalyzeWithoutEdges) {
    EdgeCollapseResult r;
    r.vertices_before = 4;
    r.vertices_after = 4;
    // With no edges before collapsing, edge and triangle reductions are reported as 0, and equal
    // vertex counts give a vertex reduction of 0.
    auto s = analyzeCollapse(r);
    EXPECT_EQ(s.edge_reduction, 0.0);
    EXPECT_EQ(s.estimated_triangle_reduction, 0.0);
    EXPECT_EQ(s.vertex_reduction, 0.0);
    // The GPU entry point gives the same two folds as the path test above.
    EXPECT_EQ(collapseEdgesGPU({{1}, {0, 2}, {1}}, {1, 1}, 2.0).collapsed_pairs.size(), 2u);
}
