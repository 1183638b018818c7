#pragma once
// Mapper graph records and the graph algorithms over them.
//
// Nodes are identified by their position in `MapperGraph::nodes` everywhere
// (edges, neighbour lists, components); the `id` field is informational and is
// only written out by the exporters.
#include <cstddef>
#include <vector>

namespace kelvo::algorithms {

// One cluster of input points.
template <typename T>
struct MapperNode {
    std::size_t id = 0;                      // identifier assigned by the pipeline
    std::vector<std::size_t> point_indices;  // member rows, in cover-set order
    std::vector<T> centroid;                 // coordinate-wise mean of the members

    std::size_t size() const { return point_indices.size(); }
};

// Undirected edge between two node positions; stored once.
template <typename T>
struct MapperEdge {
    std::size_t source = 0;        // position of one end in the node list
    std::size_t target = 0;        // position of the other end
    T weight = T(0);               // shared points / point count of the smaller end
    std::size_t overlap_size = 0;  // number of shared points
};

template <typename T>
struct MapperGraph {
    std::vector<MapperNode<T>> nodes;
    std::vector<MapperEdge<T>> edges;
    // Derived data: one neighbour list per node position, one entry per edge
    // end.  Valid only after `build_adjacency` ran following the last change
    // of `nodes` or `edges`.
    std::vector<std::vector<std::size_t>> adjacency;

    std::size_t n_nodes() const { return nodes.size(); }
    std::size_t n_edges() const { return edges.size(); }

    // Rebuilds `adjacency` from `edges`.  Edges with an end at or beyond the
    // node count are skipped; lists keep edge order and are not deduplicated.
    void build_adjacency();
};

// Connected components as lists of node positions: components ordered by
// their smallest position, members in breadth-first discovery order.  Uses
// the stored neighbour lists when their count equals the node count, else
// derives private lists from the edges.  Never throws on graph content.
template <typename T>
std::vector<std::vector<std::size_t>> connected_components(const MapperGraph<T>& graph);

// Largest hop distance between two connected nodes (0 for graphs without
// edges).  Same neighbour-list rule as `connected_components`.
template <typename T>
std::size_t graph_diameter(const MapperGraph<T>& graph);

extern template struct MapperGraph<float>;
extern template struct MapperGraph<double>;
extern template std::vector<std::vector<std::size_t>> connected_components<float>(const MapperGraph<float>&);
extern template std::vector<std::vector<std::size_t>> connected_components<double>(const MapperGraph<double>&);
extern template std::size_t graph_diameter<float>(const MapperGraph<float>&);
extern template std::size_t graph_diameter<double>(const MapperGraph<double>&);

}  // namespace kelvo::algorithms
