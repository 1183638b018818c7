#pragma once
// The Mapper pipeline: filter values -> cover sets -> clusters per set ->
// nodes with centroids -> overlap-weighted edges -> neighbour lists.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapper/cover.hpp"
#include "mapper/mapper_graph.hpp"

namespace kelvo::algorithms {

// Extension point: maps a point cloud (n_points rows of dim values) to filter
// values, read as n_points rows of the filter dimension.
template <typename T>
class MapperFilter {
public:
    virtual ~MapperFilter() = default;
    virtual std::vector<T> apply(std::span<const T> points, std::size_t n_points, std::size_t dim) const = 0;
};

// Extension point: one label per point of a cover set; a negative label
// leaves the point out of every node of that set.
template <typename T>
class MapperClusterer {
public:
    virtual ~MapperClusterer() = default;
    virtual std::vector<std::int32_t> cluster(std::span<const T> points, std::size_t n_points,
                                              std::size_t dim) const = 0;
};

template <typename T>
class MapperAlgorithm {
public:
    struct Config {
        std::shared_ptr<MapperFilter<T>> filter;  // empty: first coordinate
        std::int32_t cover_resolution = 10;
        T cover_overlap = T(0.25);
        std::shared_ptr<MapperClusterer<T>> clusterer;  // empty: one cluster per point
        bool return_graph = true;                       // informational; the graph is always built
        bool compute_meta = true;                       // fill "n_points", "n_nodes", "n_edges"
    };

    struct Result {
        MapperGraph<T> graph;
        std::vector<T> filter_values;
        std::vector<std::vector<std::size_t>> cover_sets;
        std::unordered_map<std::string, T> metadata;
    };

    explicit MapperAlgorithm(Config config) : config_(std::move(config)) {}

    const Config& config() const { return config_; }

    // The whole pipeline.  Empty or short input (n_points = 0, dim = 0, an
    // overflowing or unavailable n_points * dim) gives an empty result, not
    // an error.  Throws std::invalid_argument on a non-finite coordinate.
    Result compute(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    std::vector<T> apply_filter(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    std::vector<std::vector<std::size_t>> build_cover(std::span<const T> filter_values, std::size_t n_points,
                                                      int filter_dim) const;

    // One node per (cover set, non-negative label) with members, in set order
    // and ascending label order; ids are consecutive from 0 over the call.
    std::vector<MapperNode<T>> cluster_cover_sets(std::span<const T> points, std::size_t dim,
                                                  const std::vector<std::vector<std::size_t>>& cover_sets) const;

    std::vector<T> compute_centroid(std::span<const T> points, std::size_t dim,
                                    std::span<const std::size_t> indices) const;

    // Edges between nodes sharing points, ordered by source then target.
    // Runs in time proportional to the shared-point incidences, not to the
    // square of the node count.
    std::vector<MapperEdge<T>> build_graph(const std::vector<MapperNode<T>>& nodes) const;

private:
    Config config_;
};

extern template class MapperAlgorithm<float>;
extern template class MapperAlgorithm<double>;

}  // namespace kelvo::algorithms
