#pragma once
// Medium-size strategy (about 1k to 10k points): the whole distance matrix,
// its radius graph, clique expansion into a simplicial complex and exact Z2
// reduction.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error_result.hpp"
#include "persistence/front/vr_front.hpp"
#include "persistence/records.hpp"

namespace kelvo::persistence {

namespace detail {
struct ExecutionPlan {
    bool numa_aware = false;            // build with the partitioned routine instead of the tiled one
    std::uint32_t partition_count = 1;  // partitions for the partitioned routine
};
}  // namespace detail

struct HybridWorkDistribution {
    double gpu_fraction = 0.0;
    bool use_gpu = false;
    std::uint64_t tile_size = 0;
    std::uint32_t num_threads = 0;
};

/// CPU work split; the GPU share stays 0 on a machine without a usable GPU.
HybridWorkDistribution computeOptimalWorkDistribution(std::size_t n, std::size_t dim, double gpu_weight);

/// Full matrix as n rows of n values (emptied when it cannot be built).
void buildDistanceMatrixOptimized(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                  std::vector<std::vector<double>>& matrix, const detail::ExecutionPlan& plan,
                                  const HybridWorkDistribution& work);

/// Radius graph of a matrix: list i holds every j != i with a finite entry
/// [i][j] <= radius, ascending; only entries above the diagonal are read.
void buildRadiusGraph(const std::vector<std::vector<double>>& matrix, double radius,
                      std::vector<std::vector<std::int32_t>>& lists);

/// The medium-size path; hands fewer than 1024 points to the small-input path
/// and more than 10000 to the front.  Invalid input gives an empty list.
std::vector<kelvo::Pair> computeVrPersistenceMediumHybrid(kelvo::core::BufferView<const double> points, std::size_t dim,
                                                          const kelvo::common::VRConfig& config);

/// Plan for n points of dimension dim: partitioned from 32 MiB of matrix and
/// points on, two partitions when the machine has more than 16 threads.
detail::ExecutionPlan planDistanceMatrix(std::size_t n, std::size_t dim, unsigned hardware_threads);

}  // namespace kelvo::persistence
