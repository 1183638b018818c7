// The Mapper pipeline: filter, cover, clustering per set, nodes, edges.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "mapper/mapper_algorithm.hpp"

using namespace kelvo::algorithms;
using Sets = std::vector<std::vector<std::size_t>>;

namespace {

template <typename T>
class FixedLabels : public MapperClusterer<T> {
public:
    explicit FixedLabels(std::vector<std::int32_t> labels) : labels_(std::move(labels)) {}
    // Ignores the points and the dimension. With no stored labels it returns n zeros, so a whole
    // cover set becomes one node; otherwise it returns the stored vector whatever n is, which lets
    // a test hand the algorithm a label count that does not match the set size.
    std::vector<std::int32_t> cluster(std::span<const T>, std::size_t n, std::size_t) const override {
        if (labels_.empty()) return std::vector<std::int32_t>(n, 0);  // everything in one cluster
        return labels_;
    }

private:
    std::vector<std::int32_t> labels_;
};

// Filter stub that returns its stored values for any input. The number of values relative to the
// point count is what the algorithm sees as the filter output, including lengths that do not
// divide evenly into points.
template <typename T>
class FixedFilter : public MapperFilter<T> {
public:
    explicit FixedFilter(std::vector<T> values) : values_(std::move(values)) {}
    std::vector<T> apply(std::span<const T>, std::size_t, std::size_t) const override { return values_; }

private:
    std::vector<T> values_;
};

// Builds a Config with only resolution and overlap set. A null clusterer or filter keeps the field
// empty, which the defaults test shows is also the default-constructed state.
template <typename T>
typename MapperAlgorithm<T>::Config config(int resolution, T overlap,
                                           std::shared_ptr<MapperClusterer<T>> clusterer = {},
                                           std::shared_ptr<MapperFilter<T>> filter = {}) {
    typename MapperAlgorithm<T>::Config c;
    c.cover_resolution = resolution;
    c.cover_overlap = overlap;
    c.clusterer = std::move(clusterer);
    c.filter = std::move(filter);
    return c;
}

// Keeps only each node's point indices, in node order, so whole-graph comparisons ignore ids and
// centroids.
std::vector<std::vector<std::size_t>> point_lists(const auto& nodes) {
    std::vector<std::vector<std::size_t>> out;
    for (const auto& n : nodes) out.push_back(n.point_indices);
    return out;
}

}  // namespace

template <typename T>
class MapperPipelineTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Every typed test below runs once with float and once with double.
TYPED_TEST_SUITE(MapperPipelineTest, Precisions);

TYPED_TEST(MapperPipelineTest, DefaultsOfTheConfiguration) {
    typename MapperAlgorithm<TypeParam>::Config c;
    EXPECT_FALSE(c.filter);
    EXPECT_FALSE(c.clusterer);
    EXPECT_EQ(c.cover_resolution, 10);
    EXPECT_EQ(c.cover_overlap, TypeParam(0.25));
    EXPECT_TRUE(c.return_graph);
    EXPECT_TRUE(c.compute_meta);
}

// Each case is unusable in a different way: no points; zero dimension; three 2-D points needing
// six values from a four-value span; and a point count of SIZE_MAX. Each must give empty graph,
// filter and cover output.
TYPED_TEST(MapperPipelineTest, DegenerateInputGivesEmptyResults) {
    using T = TypeParam;
    const std::vector<T> pts = {T(1), T(2), T(3), T(4)};
    struct Case {
        std::size_t n, dim, span_len;
    };
    for (auto c : {Case{0, 2, 4}, Case{5, 0, 4}, Case{3, 2, 4}, Case{SIZE_MAX, 2, 4}}) {
        for (bool meta : {true, false}) {
            auto cfg = config<T>(10, T(0.25));
            cfg.compute_meta = meta;
            auto r = MapperAlgorithm<T>(cfg).compute(std::span<const T>(pts.data(), c.span_len), c.n, c.dim);
            EXPECT_TRUE(r.graph.nodes.empty() && r.graph.edges.empty() && r.graph.adjacency.empty());
            EXPECT_TRUE(r.filter_values.empty() && r.cover_sets.empty());
            if (meta) {
                // With metadata on, n_points still echoes the requested count even though nothing
                // was processed, so the SIZE_MAX case expects T(SIZE_MAX) here.
                EXPECT_EQ(r.metadata, (std::unordered_map<std::string, T>{
                                          {"n_points", T(c.n)}, {"n_nodes", T(0)}, {"n_edges", T(0)}}));
            } else {
                EXPECT_TRUE(r.metadata.empty());
            }
        }
    }
}

// The NaN sits at index 3. With n=2, dim=2 all four values are read and compute throws; with n=3,
// dim=1 only indices 0..2 are read. apply_filter reports the same input under a different message.
TYPED_TEST(MapperPipelineTest, NonFinitePointsAreRejectedUpToTheUsedLength) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    MapperAlgorithm<T> algo(config<T>(10, T(0.25)));
    std::vector<T> pts = {T(0), T(1), T(2), nan};
    try {
        algo.compute(std::span<const T>(pts), 2, 2);
        ADD_FAILURE() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "mapper point cloud contains non-finite value");
    }
    EXPECT_NO_THROW(algo.compute(std::span<const T>(pts), 3, 1));  // NaN stored after the points
    try {
        algo.apply_filter(std::span<const T>(pts), 2, 2);
        ADD_FAILURE() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "points contains non-finite value");
    }
}

// Three 1-D points, two intervals, no overlap. Point 1 at 0.5 lies on the boundary and lands in
// both cover sets, and the default clusterer makes a node per point here: four nodes, with node 1
// and node 2 both holding point 1.
TYPED_TEST(MapperPipelineTest, ThreePointExample) {
    using T = TypeParam;
    const std::vector<T> pts = {T(0), T(0.5), T(1)};
    auto r = MapperAlgorithm<T>(config<T>(2, T(0))).compute(std::span<const T>(pts), 3, 1);
    EXPECT_EQ(r.filter_values, pts);
    EXPECT_EQ(r.cover_sets, (Sets{{0, 1}, {1, 2}}));
    ASSERT_EQ(r.graph.nodes.size(), 4u);
    EXPECT_EQ(point_lists(r.graph.nodes), (Sets{{0}, {1}, {1}, {2}}));
    const std::vector<T> centroids = {T(0), T(0.5), T(0.5), T(1)};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.graph.nodes[i].id, i);
        EXPECT_EQ(r.graph.nodes[i].centroid, std::vector<T>{centroids[i]});
    }
    ASSERT_EQ(r.graph.edges.size(), 1u);
    EXPECT_EQ(r.graph.edges[0].source, 1u);
    EXPECT_EQ(r.graph.edges[0].target, 2u);
    // Overlap 1 divided by the smaller node size 1 gives weight 1.
    EXPECT_EQ(r.graph.edges[0].weight, T(1));
    EXPECT_EQ(r.graph.edges[0].overlap_size, 1u);
    // Adjacency lists each node's neighbours in both directions: node 1 lists 2 and node 2 lists
    // 1.
    EXPECT_EQ(r.graph.adjacency, (Sets{{}, {2}, {1}, {}}));
    EXPECT_EQ(r.metadata,
              (std::unordered_map<std::string, T>{{"n_points", T(3)}, {"n_nodes", T(4)}, {"n_edges", T(1)}}));

    // One cluster per cover set.
    auto one = std::make_shared<FixedLabels<T>>(std::vector<std::int32_t>{});
    // All-zero labels make one node per cover set. Centroids are the means (0+0.5)/2=0.25 and
    // (0.5+1)/2=0.75, and the shared point 1 gives weight 1/min(2,2)=0.5.
    auto r2 = MapperAlgorithm<T>(config<T>(2, T(0), one)).compute(std::span<const T>(pts), 3, 1);
    EXPECT_EQ(point_lists(r2.graph.nodes), (Sets{{0, 1}, {1, 2}}));
    EXPECT_EQ(r2.graph.nodes[0].centroid, std::vector<T>{T(0.25)});
    EXPECT_EQ(r2.graph.nodes[1].centroid, std::vector<T>{T(0.75)});
    ASSERT_EQ(r2.graph.edges.size(), 1u);
    EXPECT_EQ(r2.graph.edges[0].weight, T(0.5));
    EXPECT_EQ(r2.graph.edges[0].overlap_size, 1u);
}

// Labels returned by a clusterer for the single three-member set.
TYPED_TEST(MapperPipelineTest, LabelTable) {
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<std::int32_t> labels;
        Sets nodes;
    };
    // Nodes come out in ascending label order and negative labels drop their points. A label count
    // that differs from the set size falls back to one node per point, and unused label values
    // between those present take no node id.
    const std::vector<Case> cases = {
        {"negative leaves a point out", {-1, 0, 0}, {{11, 12}}},
        {"all negative: no node", {-1, -1, -1}, {}},
        {"wrong label count: default labels", {0, 0}, {{10}, {11}, {12}}},
        {"gaps use no id", {0, 2, 2}, {{10}, {11, 12}}},
        {"ascending label order", {5, 3, 5}, {{11}, {10, 12}}},
        {"largest int label", {INT_MAX, 0, INT_MAX}, {{11}, {10, 12}}},
        {"extreme labels", {INT_MAX, INT_MIN, 0}, {{12}, {10}}},
    };
    // Thirteen 2-D points so that indices 10..12 are in range.
    const std::vector<T> pts(13 * 2, T(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto algo = MapperAlgorithm<T>(config<T>(1, T(0), std::make_shared<FixedLabels<T>>(c.labels)));
        // two sets: the labels apply to each; ids keep counting across sets
        auto nodes = algo.cluster_cover_sets(std::span<const T>(pts), 2, Sets{{10, 11, 12}, {10, 11, 12}});
        Sets expected = c.nodes;
        expected.insert(expected.end(), c.nodes.begin(), c.nodes.end());
        EXPECT_EQ(point_lists(nodes), expected);
        for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].id, i);
    }
}

// Three 2-D points: (0,0), (2,4), (6,8).
TYPED_TEST(MapperPipelineTest, BadCoverSetsAreSkipped) {
    using T = TypeParam;
    const std::vector<T> pts = {T(0), T(0), T(2), T(4), T(6), T(8)};  // three points, dim 2
    MapperAlgorithm<T> algo(config<T>(10, T(0.25), std::make_shared<FixedLabels<T>>(std::vector<std::int32_t>{})));
    // The empty set and {1,3}, whose index 3 is past the three points, give no node at all. {2,1}
    // keeps its given order, and its centroid is ((6+2)/2, (8+4)/2) = (4,6).
    auto nodes = algo.cluster_cover_sets(std::span<const T>(pts), 2, Sets{{0, 1}, {}, {1, 3}, {2, 1}});
    EXPECT_EQ(point_lists(nodes), (Sets{{0, 1}, {2, 1}}));
    EXPECT_EQ(nodes[1].id, 1u);
    EXPECT_EQ(nodes[1].centroid, (std::vector<T>{T(4), T(6)}));
    // Zero dimension yields no nodes even for a valid set.
    EXPECT_TRUE(algo.cluster_cover_sets(std::span<const T>(pts), 0, Sets{{0}}).empty());

    // Index 7 is past the three points; the result equals point 0, the origin. A list with only an
    // out-of-range index still yields a zero vector of length dim, while dim 0 yields an empty
    // one.
    const std::size_t idx[] = {0, 7};
    EXPECT_EQ(algo.compute_centroid(std::span<const T>(pts), 2, idx), (std::vector<T>{T(0), T(0)}));
    const std::size_t only_bad[] = {9};
    EXPECT_EQ(algo.compute_centroid(std::span<const T>(pts), 2, only_bad), (std::vector<T>{T(0), T(0)}));
    EXPECT_TRUE(algo.compute_centroid(std::span<const T>(pts), 0, idx).empty());
}

// Four 1-D points; the filter object alone decides the filter values and hence their dimension.
TYPED_TEST(MapperPipelineTest, FilterObjectsDecideTheFilterDimension) {
    using T = TypeParam;
    const std::vector<T> pts = {T(0), T(1), T(2), T(3)};  // 4 points, dim 1
    auto run = [&](std::vector<T> fv) {
        auto f = std::make_shared<FixedFilter<T>>(std::move(fv));
        return MapperAlgorithm<T>(config<T>(2, T(0), {}, f)).compute(std::span<const T>(pts), 4, 1);
    };
    // Eight values for four points give 2-D filter values p0=(0,0), p1=(0,1), p2=(1,0), p3=(1,1).
    // Resolution 2 per axis gives four cells, listed with the first filter coordinate varying
    // fastest: {0},{2},{1},{3}.
    auto grid = run({T(0), T(0), T(1), T(0), T(0), T(1), T(1), T(1)});
    EXPECT_EQ(grid.cover_sets, (Sets{{0}, {2}, {1}, {3}}));
    EXPECT_EQ(grid.graph.nodes.size(), 4u);
    // Two values for four points are kept as filter_values but produce no cover sets or nodes.
    auto short_fv = run({T(0), T(1)});
    EXPECT_EQ(short_fv.filter_values.size(), 2u);
    EXPECT_TRUE(short_fv.cover_sets.empty());
    EXPECT_TRUE(short_fv.graph.nodes.empty());
    EXPECT_TRUE(run({}).graph.nodes.empty());
    try {
        // A NaN from the filter object is rejected with its own message, separate from the
        // point-cloud check.
        run({T(0), std::numeric_limits<T>::quiet_NaN(), T(1), T(2)});
        ADD_FAILURE() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "filter values contains non-finite value");
    }
}

TYPED_TEST(MapperPipelineTest, EdgeWeightIsOverlapOverTheSmallerNode) {
    using T = TypeParam;
    // Node 0 {1,2,3} and node 1 {3,4} share point 3: 1/min(3,2)=0.5. Node 0 and node 3 {1,2} share
    // two points: 2/min(3,2)=1. Empty node 2 joins nothing, and nodes 1 and 3 share nothing, so no
    // edge. Edges are ordered by source, then target.
    MapperAlgorithm<T> algo(config<T>(10, T(0.25)));
    std::vector<MapperNode<T>> nodes(4);
    nodes[0].point_indices = {1, 2, 3};
    nodes[1].point_indices = {3, 4};
    nodes[2].point_indices = {};
    nodes[3].point_indices = {1, 2};
    auto edges = algo.build_graph(nodes);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].source, 0u);
    EXPECT_EQ(edges[0].target, 1u);
    EXPECT_EQ(edges[0].overlap_size, 1u);
    EXPECT_EQ(edges[0].weight, T(0.5));
    EXPECT_EQ(edges[1].source, 0u);
    EXPECT_EQ(edges[1].target, 3u);
    EXPECT_EQ(edges[1].overlap_size, 2u);
    EXPECT_EQ(edges[1].weight, T(1));
}

// The edge builder against the all-pairs definition on random node lists:
// duplicates inside a node, empty nodes, and sparse huge indices (which take
// the sorted-key path of the index).
template <typename T>
std::vector<MapperEdge<T>> naive_edges(const std::vector<MapperNode<T>>& nodes) {
    // For each pair i<j it counts every entry of node j found in node i's set. Duplicates in j
    // count each time, while duplicates in i collapse. The divisor uses the raw list sizes,
    // duplicates included, and edges come out in (i,j) order, which the fast builder must
    // reproduce exactly.
    std::vector<MapperEdge<T>> edges;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::set<std::size_t> mine(nodes[i].point_indices.begin(), nodes[i].point_indices.end());
        for (std::size_t j = i + 1; j < nodes.size(); ++j) {
            std::size_t overlap = 0;
            for (std::size_t p : nodes[j].point_indices) overlap += mine.count(p);
            if (overlap == 0) continue;
            const std::size_t smaller = std::min(nodes[i].point_indices.size(), nodes[j].point_indices.size());
            edges.push_back({i, j, T(overlap) / T(smaller), overlap});
        }
    }
    return edges;
}

TYPED_TEST(MapperPipelineTest, FastEdgeBuilderEqualsNaiveReference) {
    using T = TypeParam;
    MapperAlgorithm<T> algo(config<T>(10, T(0.25)));
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 150; ++trial) {
        // Up to 39 nodes of up to 7 indices drawn from at most 60 values, so overlaps and repeats
        // are frequent.
        const std::size_t n_nodes = rng() % 40;
        const std::size_t universe = 1 + rng() % 60;
        const bool sparse = trial % 3 == 0;
        std::vector<MapperNode<T>> nodes(n_nodes);
        for (auto& node : nodes) {
            const std::size_t len = rng() % 8;
            for (std::size_t k = 0; k < len; ++k) {
                std::size_t p = rng() % universe;
                // Distinct p stay distinct: even p map to small multiples, odd p to values above
                // SIZE_MAX/2. Overlap counts therefore match the dense case while the indices are
                // far apart.
                if (sparse) p = p * 1000003ull + (p % 2 ? SIZE_MAX / 2 : 0);
                node.point_indices.push_back(p);
            }
        }
        const auto fast = algo.build_graph(nodes);
        const auto slow = naive_edges(nodes);
        ASSERT_EQ(fast.size(), slow.size()) << "trial " << trial;
        for (std::size_t e = 0; e < fast.size(); ++e) {
            EXPECT_EQ(fast[e].source, slow[e].source);
            EXPECT_EQ(fast[e].target, slow[e].target);
            EXPECT_EQ(fast[e].overlap_size, slow[e].overlap_size);
            // Exact comparison holds because both sides compute T(overlap)/T(smaller).
            EXPECT_EQ(fast[e].weight, slow[e].weight);
        }
    }
}

// End to end in one dimension with the default configuration: every point
// belongs to a node, and the graph matches the cover it came from.
TYPED_TEST(MapperPipelineTest, DefaultRunCoversEveryPoint) {
    using T = TypeParam;
    // 500 points in 2-D, coordinates uniform in [-3,3], run with a default-constructed Config.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> unit(-3.0, 3.0);
    const std::size_t n = 500;
    std::vector<T> pts(2 * n);
    for (auto& x : pts) x = T(unit(rng));
    pts[0] = T(0.1);  // include the extremes of the fixture that used to get lost
    auto r = MapperAlgorithm<T>(typename MapperAlgorithm<T>::Config{}).compute(std::span<const T>(pts), n, 2);
    std::vector<int> hit(n, 0);
    for (const auto& node : r.graph.nodes) {
        // In this run each node holds exactly one point, and its centroid must equal that point's
        // two coordinates bit for bit.
        ASSERT_EQ(node.point_indices.size(), 1u);
        ++hit[node.point_indices[0]];
        EXPECT_EQ(node.centroid[0], pts[2 * node.point_indices[0]]);
        EXPECT_EQ(node.centroid[1], pts[2 * node.point_indices[0] + 1]);
    }
    for (std::size_t p = 0; p < n; ++p) EXPECT_GE(hit[p], 1);
    std::size_t memberships = 0;
    for (const auto& s : r.cover_sets) memberships += s.size();
    // One node per cover-set membership, so a point in k sets yields k nodes.
    EXPECT_EQ(r.graph.nodes.size(), memberships);
    for (const auto& e : r.graph.edges) {
        // An edge can only join two single-point nodes holding the same point, which happens for a
        // point lying in two cover sets; weight is 1/1.
        EXPECT_EQ(r.graph.nodes[e.source].point_indices, r.graph.nodes[e.target].point_indices);
        EXPECT_EQ(e.weight, T(1));
    }
    EXPECT_EQ(r.metadata.at("n_nodes"), T(r.graph.nodes.size()));
}
