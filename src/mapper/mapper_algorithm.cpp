/*
 * Runs the Mapper pipeline over a row-major point cloud. compute validates the input, then takes
 * filter values from the configured filter or from the first coordinate. It builds cover sets
 * through Cover, turns each set into nodes by clustering its member rows, links nodes that share
 * points, and fills the graph's neighbour lists. Each step also guards its own inputs, so it can
 * be called on its own. When compute_meta is set, the counts are written on every return path of
 * compute, including the early empty ones.
 */
#include "mapper/mapper_algorithm.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace kelvo::algorithms {

namespace {

// The builtin stores the wrapped product in *out and returns true when it did not fit, so n_points
// * dim is rejected before it is compared with the span size.
bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) { return __builtin_mul_overflow(a, b, out); }

// Counts are stored as T; a float holds integers exactly only up to 2^24, so a larger count may be
// rounded.
template <typename T>
void store_counts(typename MapperAlgorithm<T>::Result& result, std::size_t n_points, std::size_t n_nodes,
                  std::size_t n_edges) {
    result.metadata["n_points"] = static_cast<T>(n_points);
    result.metadata["n_nodes"] = static_cast<T>(n_nodes);
    result.metadata["n_edges"] = static_cast<T>(n_edges);
}

}  // namespace

template <typename T>
typename MapperAlgorithm<T>::Result MapperAlgorithm<T>::compute(std::span<const T> points, std::size_t n_points,
                                                                std::size_t dim) const {
    Result result;
    std::size_t total = 0;
    // The span-size check comes before the finiteness scan, so the scan never reads past the span;
    // a short span still records n_points in the counts.
    if (n_points == 0 || dim == 0 || mul_overflows(n_points, dim, &total) || points.size() < total) {
        if (config_.compute_meta) store_counts<T>(result, n_points, 0, 0);
        return result;
    }
    // Only the first n_points * dim values are checked; values beyond them in the span are
    // ignored.
    for (std::size_t i = 0; i < total; ++i) {
        if (!std::isfinite(points[i])) {
            throw std::invalid_argument("mapper point cloud contains non-finite value");
        }
    }

    // With a custom filter, the length of its output decides filter_dim; with none, one value per
    // point comes back.
    result.filter_values = apply_filter(points, n_points, dim);

    std::size_t filter_dim = 1;
    if (!result.filter_values.empty()) {
        // Integer division: 10 points with 25 filter values give filter_dim 2, and 7 values for 10
        // points give 0, which is raised to 1.
        filter_dim = result.filter_values.size() / n_points;
        if (filter_dim == 0) filter_dim = 1;
        // Cover::build takes the dimension count as int, so a larger count cannot be passed and
        // the result stays empty.
        if (filter_dim > static_cast<std::size_t>(INT_MAX)) {
            if (config_.compute_meta) store_counts<T>(result, n_points, 0, 0);
            return result;
        }
    }

    // With no filter values, filter_dim stays 1 and the span is empty, which Cover::build answers
    // with no sets, so the graph ends up empty.
    result.cover_sets = build_cover(std::span<const T>(result.filter_values), n_points, static_cast<int>(filter_dim));
    std::vector<MapperNode<T>> nodes = cluster_cover_sets(points, dim, result.cover_sets);
    std::vector<MapperEdge<T>> edges = build_graph(nodes);
    result.graph.nodes = std::move(nodes);
    result.graph.edges = std::move(edges);
    // Runs after both vectors are moved in, so the neighbour lists match the final edges.
    result.graph.build_adjacency();

    if (config_.compute_meta) {
        store_counts<T>(result, n_points, result.graph.nodes.size(), result.graph.edges.size());
    }
    return result;
}

template <typename T>
std::vector<T> MapperAlgorithm<T>::apply_filter(std::span<const T> points, std::size_t n_points,
                                                std::size_t dim) const {
    // A custom filter's output is returned as-is, without the checks below.
    if (config_.filter) return config_.filter->apply(points, n_points, dim);
    std::size_t total = 0;
    if (n_points == 0 || dim == 0 || mul_overflows(n_points, dim, &total) || points.size() < total) {
        return {};
    }
    for (std::size_t i = 0; i < total; ++i) {
        if (!std::isfinite(points[i])) throw std::invalid_argument("points contains non-finite value");
    }
    std::vector<T> values(n_points);
    // With dim 3, the values come from offsets 0, 3, 6 and so on, the first coordinate of each
    // row.
    for (std::size_t i = 0; i < n_points; ++i) values[i] = points[i * dim];
    return values;
}

template <typename T>
std::vector<std::vector<std::size_t>> MapperAlgorithm<T>::build_cover(std::span<const T> filter_values,
                                                                      std::size_t n_points, int filter_dim) const {
    typename Cover<T>::Config cover_config;
    cover_config.resolution = config_.cover_resolution;
    cover_config.overlap = config_.cover_overlap;
    // Resolution and overlap pass through unchanged; Cover's own config rules decide how values
    // out of range act.
    return Cover<T>(cover_config).build(filter_values, n_points, filter_dim);
}

template <typename T>
std::vector<MapperNode<T>> MapperAlgorithm<T>::cluster_cover_sets(
    std::span<const T> points, std::size_t dim, const std::vector<std::vector<std::size_t>>& cover_sets) const {
    std::vector<MapperNode<T>> nodes;
    // dim 0 would divide by zero in the next line.
    if (dim == 0) return nodes;
    // Counts complete rows only; a set naming any index at or past this number is skipped whole.
    const std::size_t rows = points.size() / dim;
    std::size_t next_id = 0;

    std::vector<std::int32_t> labels;
    std::vector<std::size_t> order;
    std::vector<std::size_t> members;
    for (const auto& set : cover_sets) {
        const std::size_t m = set.size();
        if (m == 0 || m > static_cast<std::size_t>(INT_MAX)) continue;
        std::size_t buffer_len = 0;
        // buffer_len is m * dim; a set whose copy size would wrap is skipped.
        if (mul_overflows(m, dim, &buffer_len)) continue;

        std::vector<T> buffer(buffer_len);  // throws std::length_error beyond max_size()
        bool in_range = true;
        // Copies member rows in set order, so row j of the buffer is point set[j], the same order
        // the labels follow.
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t p = set[j];
            if (p >= rows) {
                in_range = false;
                break;
            }
            std::copy_n(points.data() + p * dim, dim, buffer.data() + j * dim);
        }
        if (!in_range) continue;

        bool default_labels = true;
        if (config_.clusterer) {
            // labels is reused across sets; labels[j] belongs to set[j].
            labels = config_.clusterer->cluster(std::span<const T>(buffer), m, dim);
            // A label vector of the wrong length falls back to one node per member instead of
            // reading labels out of range.
            default_labels = labels.size() != m;
        }
        // Frees the copied rows before the nodes are built, so only one set's buffer is alive at a
        // time.
        buffer = std::vector<T>();

        if (default_labels) {
            // Every member is a cluster of its own, in member order.
            for (std::size_t j = 0; j < m; ++j) {
                MapperNode<T> node;
                // next_id runs across all sets, so each id equals the node's position in the
                // returned vector.
                node.id = next_id++;
                node.point_indices.assign(1, set[j]);
                node.centroid = compute_centroid(points, dim, std::span<const std::size_t>(node.point_indices));
                nodes.push_back(std::move(node));
            }
            continue;
        }

        // Bucket the members by label: a stable sort keeps member order within
        // a label and costs O(m log m) whatever the label values are.
        order.clear();
        for (std::size_t j = 0; j < m; ++j) {
            // Negative labels are dropped here; if every label is negative, the set adds no node.
            if (labels[j] >= 0) order.push_back(j);
        }
        if (order.empty()) continue;
        // Example: set [7,3,9,4,5] with labels [2,0,2,-1,0] gives order [0,1,2,4], sorted to
        // [1,4,0,2]. That yields node {3,5} for label 0 and node {7,9} for label 2, and point 4
        // joins no node.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
        // Each run of equal labels in the sorted order becomes one node, in ascending label order.
        for (std::size_t i = 0; i < order.size();) {
            const std::int32_t label = labels[order[i]];
            members.clear();
            while (i < order.size() && labels[order[i]] == label) members.push_back(set[order[i++]]);
            MapperNode<T> node;
            node.id = next_id++;
            node.point_indices = members;
            node.centroid = compute_centroid(points, dim, std::span<const std::size_t>(node.point_indices));
            nodes.push_back(std::move(node));
        }
    }
    return nodes;
}

template <typename T>
std::vector<T> MapperAlgorithm<T>::compute_centroid(std::span<const T> points, std::size_t dim,
                                                    std::span<const std::size_t> indices) const {
    // The result always has dim entries, all zero when nothing can be averaged.
    std::vector<T> centroid(dim, T(0));
    if (dim == 0 || indices.empty()) return centroid;
    const std::size_t rows = points.size() / dim;
    std::size_t count = 0;
    for (std::size_t idx : indices) {
        // Indices past the span's complete rows are skipped and not counted, so the mean covers
        // readable rows only.
        if (idx >= rows) continue;
        const T* row = points.data() + idx * dim;
        for (std::size_t d = 0; d < dim; ++d) centroid[d] += row[d];
        ++count;
    }
    if (count == 0) return centroid;
    // Rows (1,2) and (3,6) sum to (4,8), and dividing by a count of 2 gives (2,4).
    const T divisor = static_cast<T>(count);
    for (std::size_t d = 0; d < dim; ++d) centroid[d] /= divisor;
    return centroid;
}

template <typename T>
std::vector<MapperEdge<T>> MapperAlgorithm<T>::build_graph(const std::vector<MapperNode<T>>& nodes) const {
    // Inverted index point -> nodes.  overlap(i, j) for i < j is the number of
    // entries of node j's list whose point occurs in node i's list, so the
    // index keeps one entry per list entry (repeats included) and node i's
    // points are visited once each.
    const std::size_t n_nodes = nodes.size();
    std::vector<MapperEdge<T>> edges;
    std::size_t entries = 0;
    std::size_t max_point = 0;
    for (const auto& node : nodes) {
        // entries counts every membership, repeats included, and max_point is the largest index;
        // together they size the slot table.
        entries += node.point_indices.size();
        for (std::size_t p : node.point_indices) max_point = std::max(max_point, p);
    }
    // No memberships means no shared points, so there are no edges.
    if (entries == 0) return edges;

    // Map point indices to dense slots: directly when they are compact (the
    // pipeline's case), through a sorted key table otherwise.
    const bool direct = max_point <= 2 * entries + 1024;
    std::vector<std::size_t> keys;
    if (!direct) {
        keys.reserve(entries);
        for (const auto& node : nodes) keys.insert(keys.end(), node.point_indices.begin(), node.point_indices.end());
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    // With 100 entries and a max point of 1200, 1200 <= 1224 picks direct slots (1201 of them);
    // with a max point of 5000, slots are the positions of the distinct points in sorted keys.
    const std::size_t n_slots = direct ? max_point + 1 : keys.size();
    auto slot_of = [&](std::size_t p) -> std::size_t {
        if (direct) return p;
        // lower_bound always finds p here, because keys holds every indexed point.
        return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), p) - keys.begin());
    };

    // CSR layout: offsets per slot, node positions in ascending order.
    std::vector<std::size_t> offsets(n_slots + 1, 0);
    for (const auto& node : nodes) {
        // Counts holders per slot, shifted by one, so the prefix sum that follows turns offsets[s]
        // and offsets[s+1] into the bounds of slot s.
        for (std::size_t p : node.point_indices) ++offsets[slot_of(p) + 1];
    }
    for (std::size_t s = 0; s < n_slots; ++s) offsets[s + 1] += offsets[s];
    std::vector<std::size_t> holders(entries);
    {
        // fill starts at each slot's offset and advances per placement; nodes are placed in
        // ascending j, so each slot's holders ascend, which the upper_bound search below relies
        // on.
        std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::size_t j = 0; j < n_nodes; ++j) {
            for (std::size_t p : nodes[j].point_indices) holders[fill[slot_of(p)]++] = j;
        }
    }

    // overlap[j] counts the shared entries between the current node i and node j; it is reset as
    // each edge is emitted, so it is all zero again before the next i.
    std::vector<std::size_t> overlap(n_nodes, 0);
    std::vector<std::size_t> touched;
    // SIZE_MAX never equals a node position, so every slot starts out unvisited.
    std::vector<std::size_t> seen(n_slots, SIZE_MAX);  // last node i that visited the slot
    for (std::size_t i = 0; i < n_nodes; ++i) {
        touched.clear();
        for (std::size_t p : nodes[i].point_indices) {
            const std::size_t s = slot_of(p);
            if (seen[s] == i) continue;  // repeated point of node i
            seen[s] = i;
            // holders of a slot ascend, so skip to the first one after i.
            auto first = std::upper_bound(holders.begin() + static_cast<std::ptrdiff_t>(offsets[s]),
                                          holders.begin() + static_cast<std::ptrdiff_t>(offsets[s + 1]), i);
            for (auto it = first; it != holders.begin() + static_cast<std::ptrdiff_t>(offsets[s + 1]); ++it) {
                // Each holder j > i gets one count per entry of j on this point; touched records j
                // on its first hit, so only touched counters need resetting.
                if (overlap[*it]++ == 0) touched.push_back(*it);
            }
        }
        // Sorting targets, with sources taken in ascending i, gives edges ordered by source then
        // target.
        std::sort(touched.begin(), touched.end());
        const std::size_t size_i = nodes[i].point_indices.size();
        for (std::size_t j : touched) {
            const std::size_t shared = overlap[j];
            overlap[j] = 0;
            const std::size_t smaller = std::min(size_i, nodes[j].point_indices.size());
            MapperEdge<T> edge;
            edge.source = i;
            edge.target = j;
            edge.overlap_size = shared;
            // Nodes of sizes 4 and 10 sharing 3 points get weight 3 / 4 = 0.75 and overlap_size 3;
            // smaller is never zero, because both ends hold the shared point.
            edge.weight = static_cast<T>(shared) / static_cast<T>(smaller);
            edges.push_back(edge);
        }
    }
    return edges;
}

// Explicit instantiations matching the extern declarations in the header.
template class MapperAlgorithm<float>;
template class MapperAlgorithm<double>;

}  // namespace kelvo::algorithms
