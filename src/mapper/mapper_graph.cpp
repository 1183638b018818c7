/*
 * Derives neighbour lists from a graph's edges and runs breadth-first searches over them.
 * build_adjacency stores the derived lists in the graph. connected_components and graph_diameter
 * search a private copy picked by working_lists, so they read the graph without changing it.
 * Neighbour entries at or beyond the node count are ignored during the searches.
 */
#include "mapper/mapper_graph.hpp"

#include <deque>

namespace kelvo::algorithms {

namespace {

using AdjacencyLists = std::vector<std::vector<std::size_t>>;

template <typename T>
AdjacencyLists adjacency_from_edges(const MapperGraph<T>& graph) {
    const std::size_t n = graph.nodes.size();
    AdjacencyLists lists(n);
    for (const auto& e : graph.edges) {
        // Each in-range edge adds both directions: edges (0,1) and (1,2) over 3 nodes give
        // [[1],[0,2],[1]], and a self-edge lists its node twice.
        if (e.source < n && e.target < n) {
            lists[e.source].push_back(e.target);
            lists[e.target].push_back(e.source);
        }
    }
    return lists;
}

// The searches trust stored lists whose count matches the node count (even
// if stale) and derive their own otherwise.  A private copy is taken so the
// graph stays untouched and concurrent readers are safe.
template <typename T>
AdjacencyLists working_lists(const MapperGraph<T>& graph) {
    // Returns a copy, so the searches never write into the graph.
    if (graph.adjacency.size() == graph.nodes.size()) return graph.adjacency;
    return adjacency_from_edges(graph);
}

}  // namespace

template <typename T>
void MapperGraph<T>::build_adjacency() {
    adjacency = adjacency_from_edges(*this);
}

template <typename T>
std::vector<std::vector<std::size_t>> connected_components(const MapperGraph<T>& graph) {
    const std::size_t n = graph.nodes.size();
    std::vector<std::vector<std::size_t>> components;
    if (n == 0) return components;
    const AdjacencyLists lists = working_lists(graph);
    std::vector<char> visited(n, 0);
    std::deque<std::size_t> queue;
    // Starts are tried in ascending order, so each component begins at its smallest position.
    for (std::size_t s = 0; s < n; ++s) {
        if (visited[s]) continue;
        // Marking at enqueue time keeps each node in the queue at most once.
        visited[s] = 1;
        queue.push_back(s);
        std::vector<std::size_t> component;
        while (!queue.empty()) {
            const std::size_t x = queue.front();
            queue.pop_front();
            component.push_back(x);
            for (std::size_t y : lists[x]) {
                // The y < n guard covers stored lists that hold out-of-range entries.
                if (y < n && !visited[y]) {
                    visited[y] = 1;
                    queue.push_back(y);
                }
            }
        }
        components.push_back(std::move(component));
    }
    return components;
}

template <typename T>
std::size_t graph_diameter(const MapperGraph<T>& graph) {
    const std::size_t n = graph.nodes.size();
    // An empty graph or a single node has no pair to measure.
    if (n <= 1) return 0;
    const AdjacencyLists lists = working_lists(graph);
    std::size_t best = 0;
    std::vector<std::size_t> dist(n);
    std::vector<std::size_t> queue;
    queue.reserve(n);
    // Runs a full breadth-first search from every node, so the cost grows with nodes times (nodes
    // + edges).
    for (std::size_t s = 0; s < n; ++s) {
        // n is safe as a marker because a real hop distance is at most n - 1.
        std::fill(dist.begin(), dist.end(), n);  // n marks "not reached"
        dist[s] = 0;
        queue.clear();
        queue.push_back(s);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::size_t x = queue[head];
            for (std::size_t y : lists[x]) {
                if (y < n && dist[y] == n) {
                    dist[y] = dist[x] + 1;
                    // Only reached nodes update best, so unconnected pairs never count; on the
                    // path 0-1-2, the search from node 0 gives 2.
                    if (dist[y] > best) best = dist[y];
                    queue.push_back(y);
                }
            }
        }
    }
    return best;
}

template struct MapperGraph<float>;
template struct MapperGraph<double>;
template std::vector<std::vector<std::size_t>> connected_components<float>(const MapperGraph<float>&);
template std::vector<std::vector<std::size_t>> connected_components<double>(const MapperGraph<double>&);
template std::size_t graph_diameter<float>(const MapperGraph<float>&);
template std::size_t graph_diameter<double>(const MapperGraph<double>&);

}  // namespace kelvo::algorithms
