#pragma once
// Vietoris-Rips complexes by clique expansion of a radius graph, and the
// dispatch strategy that shrinks a cloud by edge collapse before the front.
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/algebra/simplicial_complex.hpp"
#include "core/error_result.hpp"
#include "persistence/records.hpp"

namespace kelvo::persistence {

namespace detail {

/// Hash of a sorted vertex-id list used by the visited sets of the expanders.
struct VertexListHash {
    std::size_t operator()(const std::vector<std::int32_t>& key) const noexcept {
        std::uint64_t h = key.size();
        for (std::int32_t x : key)
            h ^= (h >> 2) + (h << 6) + static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) + 0x9e3779b9ULL;
        return static_cast<std::size_t>(h);
    }
};

using VisitedSet = std::unordered_set<std::vector<std::int32_t>, VertexListHash>;

}  // namespace detail

/// Builds all cliques of a radius graph up to max_dim + 2 vertices, with the
/// longest edge (read from the distance matrix) as filtration value.  The
/// graph and the matrix are borrowed and must outlive the expander.
class ParallelCliqueExpander {
public:
    using Graph = std::vector<std::vector<std::int32_t>>;

    /// Over a matrix given as n rows of n values.
    ParallelCliqueExpander(const Graph& graph, const std::vector<std::vector<double>>& matrix, std::uint64_t max_dim,
                           double max_radius);
    /// Over a flat row-major n x n matrix (the medium-size path keeps its
    /// matrix flat to avoid a second copy).
    ParallelCliqueExpander(const Graph& graph, const double* flat_matrix, std::size_t n, std::uint64_t max_dim,
                           double max_radius);

    /// Adds the vertices 0..n-1, the graph's edges, then the cliques of 3 and
    /// more vertices size by size.  Cliques are found in parallel (OpenMP) into
    /// per-root buffers and added in root order, so the complex is the same
    /// for every thread count.  An exception raised by a worker reaches the caller.
    /// Throws std::invalid_argument, before adding anything, when the graph has
    /// fewer than n lists or names a vertex outside 0 .. n-1, or when the
    /// matrix is smaller than n x n.
    void expand(std::uint64_t n, kelvo::algebra::SimplicialComplex& complex, detail::VisitedSet& visited);

    /// Recursive step: extends R by candidates P until it holds k vertices;
    /// cliques within the radius are appended (sorted) to `found`.
    void expandCliquesThread(std::vector<std::int32_t>& R, std::vector<std::int32_t> P, std::size_t k,
                             std::vector<std::pair<std::vector<std::int32_t>, double>>& found) const;

private:
    double distance(std::int32_t i, std::int32_t j) const {
        return flat_ ? flat_[static_cast<std::size_t>(i) * stride_ + static_cast<std::size_t>(j)]
                     : (*nested_)[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    }

    const Graph& graph_;
    const std::vector<std::vector<double>>* nested_ = nullptr;
    const double* flat_ = nullptr;
    std::size_t stride_ = 0;
    std::uint64_t max_dim_;
    double max_radius_;
};

/// Configuration of the dispatch strategy.
struct VRDispatchConfig {
    std::uint64_t max_dim = 2;
    double max_radius = 1.0;
    bool enable_edge_collapse = false;
    bool enable_apparent_pairs = true;
    bool enable_clearing = true;
    bool enable_profiling = true;  // copied into the run configuration
    bool enable_verbose = false;
    std::int32_t threads = 0;
    std::uint64_t collapse_min_points = 100;
    double collapse_min_reduction = 0.15;
};

struct VRDispatchBenchmark {
    std::uint64_t num_points = 0;
    std::uint64_t dimension = 0;
    double baseline_ms = 0.0;
    double dispatch_ms = 0.0;
    double speedup = 0.0;
    std::uint64_t baseline_pairs = 0;
    std::uint64_t dispatch_pairs = 0;
    bool results_match = false;
};

/// Preset: collapse on from 100 points, reduction threshold 0.15.
VRDispatchConfig getVrDispatchConfig(std::size_t n, std::size_t dim);

/// Optionally collapses the cloud's radius graph, then runs the front on the
/// remaining points.
std::vector<kelvo::Pair> computeVrPersistenceDispatch(kelvo::core::BufferView<const double> points, std::size_t dim,
                                                      const VRDispatchConfig& cfg);

/// Times the dispatch against a plain front run and compares the diagrams
/// (both put in canonical order first).
VRDispatchBenchmark benchmarkVrDispatch(kelvo::core::BufferView<const double> points, std::size_t dim,
                                        const VRDispatchConfig& cfg);

}  // namespace kelvo::persistence
