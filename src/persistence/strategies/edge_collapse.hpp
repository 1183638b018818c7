#pragma once
// Edge collapse of a radius graph: a vertex whose neighbourhood (apart from one
// neighbour) lies inside that neighbour's neighbourhood is dominated by it and
// is folded into it.  Repeating this leaves a smaller graph with the same
// persistent homology.
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvo::persistence {

struct EdgeCollapseResult {
    /// (dominated vertex, dominating vertex) for every removed vertex, in removal order.
    std::vector<std::pair<std::int32_t, std::int32_t>> collapsed_pairs;
    /// One flag per vertex: true for the vertices still present at the end.
    std::vector<bool> kept_vertices;
    /// Working adjacency lists at the end: empty for removed vertices; kept
    /// vertices still list removed neighbours, followed by edges added while folding.
    std::vector<std::vector<std::int32_t>> adjacency;
    std::int32_t vertices_before = 0;  // number of adjacency lists given
    std::int32_t edges_before = 0;     // weights that are at most the radius
    std::int32_t vertices_after = 0;   // kept vertices
    std::int32_t edges_after = 0;      // pairs i < j of kept vertices with j in i's final list
};

struct CollapseStatistics {
    double vertex_reduction = 0.0;
    double edge_reduction = 0.0;
    double estimated_triangle_reduction = 0.0;
    std::uint64_t collapsed_count = 0;
};

/// Collapses dominated vertices of the graph given by symmetric adjacency lists
/// (no self loops).  The weights are the edge lengths; they are validated and
/// counted but do not steer the collapse.
/// Throws std::invalid_argument "Maximum radius must be finite and greater than 0"
/// or "Edge weights must be finite and non-negative" (checked in that order),
/// and, for a graph of at most 2^31 - 1 lists, "Adjacency vertex ids must lie
/// in [0, number of lists)" when a list names a vertex that has no list.
EdgeCollapseResult collapseEdges(const std::vector<std::vector<std::int32_t>>& adjacency,
                                 const std::vector<double>& weights, double radius);

/// The same operation under the accelerator name; it runs on the CPU.
EdgeCollapseResult collapseEdgesGPU(const std::vector<std::vector<std::int32_t>>& adjacency,
                                    const std::vector<double>& weights, double radius);

/// Reduction ratios of a collapse result.
CollapseStatistics analyzeCollapse(const EdgeCollapseResult& result);

/// Whether a collapse is worth trying for n vertices, m edges and a density ratio.
bool shouldUseEdgeCollapse(std::uint64_t n, std::uint64_t m, double ratio);

/// True when every neighbour of u other than v is in v's neighbour set.
bool isEdgeDominated(std::int32_t u, std::int32_t v, const std::vector<std::vector<std::int32_t>>& lists,
                     const std::vector<std::unordered_set<std::int32_t>>& neighbour_sets);

}  // namespace kelvo::persistence
