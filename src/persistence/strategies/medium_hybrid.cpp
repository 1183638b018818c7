/*
 * Computes Vietoris–Rips persistence pairs for mid-sized clouds. After validation, inputs under
 * 1024 or over 10000 points are sent elsewhere. For the rest, a full n-by-n distance matrix is
 * built tiled or partitioned according to planDistanceMatrix's byte estimate. The matrix's upper
 * triangle becomes a radius graph, and its cliques are expanded into a simplicial complex whose
 * filtration values come from the same flat matrix. That complex is then reduced over Z2.
 */
#include "persistence/strategies/medium_hybrid.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <thread>

#include "core/algebra/simplicial_complex.hpp"
#include "persistence/events/event_stream.hpp"
#include "persistence/runtime/hardware_snapshot.hpp"
#include "persistence/strategies/cache_distance.hpp"
#include "persistence/strategies/clique_expansion.hpp"

namespace kelvo::persistence {

namespace {

bool hybridInputValid(kelvo::core::BufferView<const double> points, std::size_t dim,
                      const kelvo::common::VRConfig& config) {
    if (dim == 0 || points.size == 0 || points.size % dim != 0) return false;
    if (!std::isfinite(config.max_radius) || config.max_radius < 0) return false;
    // Limits below 2^31 keep vertex ids and dimensions within std::int32_t.
    if (config.max_dim >= (std::uint64_t{1} << 31)) return false;
    if (points.size / dim >= (std::size_t{1} << 31)) return false;
    // With every coordinate within 0.25 sqrt(DBL_MAX / dim), each difference is at most half of
    // sqrt(DBL_MAX / dim). Each square is then at most DBL_MAX / (4 dim), so a sum over dim axes
    // stays finite.
    const long double bound = 0.25L * std::sqrt(static_cast<long double>(DBL_MAX) / static_cast<long double>(dim));
    for (std::size_t i = 0; i < points.size; ++i) {
        const double x = points.data[i];
        if (!std::isfinite(x) || std::fabs(static_cast<long double>(x)) > bound) return false;
    }
    return true;
}

// Radius graph straight from a flat row-major matrix.
void radiusGraphFlat(const double* m, std::size_t n, double radius, std::vector<std::vector<std::int32_t>>& lists) {
    lists.assign(n, {});
    // Only the upper triangle is read, and each edge goes into both lists. Because rows are
    // visited in order, every list ends up ascending.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = m[i * n + j];
            if (std::isfinite(d) && d <= radius) {
                lists[i].push_back(static_cast<std::int32_t>(j));
                lists[j].push_back(static_cast<std::int32_t>(i));
            }
        }
}

std::vector<double> buildFlatMatrix(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                    const detail::ExecutionPlan& plan) {
    std::uint64_t cells = 0;
    // Returns empty before any allocation when n*n overflows or reaches 2^60 cells.
    if (n > 0 && (__builtin_mul_overflow(n, n, &cells) || cells >= (std::uint64_t{1} << 60))) return {};
    std::vector<double> flat = plan.numa_aware ? computeDistanceMatrixNumaAware(
                                                     points, dim, n, static_cast<std::int32_t>(plan.partition_count))
                                               : computeDistanceMatrixTiled(points, dim, n, 0);
    // A builder result of the wrong size counts as failure.
    if (flat.size() != n * n) return {};
    return flat;
}

}  // namespace

HybridWorkDistribution computeOptimalWorkDistribution(std::size_t /*n*/, std::size_t /*dim*/, double weight) {
    HybridWorkDistribution w;
    w.tile_size = getOptimalTileSize();
    w.num_threads = std::max(1u, std::thread::hardware_concurrency());
    // A non-positive weight skips the hardware probe and keeps the CPU-only split.
    if (weight <= 0) return w;
    try {
        const kelvo::runtime::HardwareSnapshot snap = kelvo::runtime::collectHardwareSnapshot();
        if (!kelvo::runtime::has_cuda_gpu(snap)) return w;
        const double g = static_cast<double>(snap.gpu.devices.front().memory_bytes) / 1073741824.0;
        if (snap.total_memory.status != kelvo::runtime::ProbeStatus::OK) {
            w.gpu_fraction = 0.5;
        } else {
            const double h = static_cast<double>(snap.total_memory.bytes) / 1073741824.0;
            // The GPU share is GPU memory divided by host plus GPU memory. Example: an 8 GiB GPU
            // with 24 GiB of host memory gives 0.25.
            w.gpu_fraction = h > 0 ? g / (h + g) : 0.5;
        }
        // The GPU is used only when it has more than 2 GiB of memory.
        w.use_gpu = g > 2.0;
    } catch (...) {
        return w;
    }
    return w;
}

void buildDistanceMatrixOptimized(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                  std::vector<std::vector<double>>& matrix, const detail::ExecutionPlan& plan,
                                  const HybridWorkDistribution& /*work*/) {
    // A row count the outer vector cannot hold empties the matrix instead of throwing.
    if (n > 0 && n > matrix.max_size()) {
        matrix.clear();
        return;
    }
    std::vector<double> flat = buildFlatMatrix(points, dim, n, plan);
    if (flat.size() != n * n || (n > 0 && flat.empty())) {
        matrix.clear();
        return;
    }
    matrix.resize(n);
    for (std::size_t i = 0; i < n; ++i) matrix[i].assign(flat.begin() + i * n, flat.begin() + (i + 1) * n);
}

void buildRadiusGraph(const std::vector<std::vector<double>>& matrix, double radius,
                      std::vector<std::vector<std::int32_t>>& lists) {
    const std::size_t n = matrix.size();
    lists.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n && j < matrix[i].size(); ++j) {
            const double d = matrix[i][j];
            if (std::isfinite(d) && d <= radius) {
                lists[i].push_back(static_cast<std::int32_t>(j));
                lists[j].push_back(static_cast<std::int32_t>(i));
            }
        }
    for (auto& l : lists) std::sort(l.begin(), l.end());
}

detail::ExecutionPlan planDistanceMatrix(std::size_t n, std::size_t dim, unsigned hardware_threads) {
    detail::ExecutionPlan plan;
    std::uint64_t nn = 0, nd = 0, bytes = 0;
    // bytes = 8 n^2 for the matrix plus 8 n dim for the points; any overflow forces the
    // partitioned build.
    const bool overflow = __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{n}, &nn) ||
                          __builtin_mul_overflow(nn, std::uint64_t{8}, &nn) ||
                          __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{dim}, &nd) ||
                          __builtin_mul_overflow(nd, std::uint64_t{8}, &nd) || __builtin_add_overflow(nn, nd, &bytes);
    // Example dim 3: n = 2000 gives 32,048,000 bytes and stays tiled, while n = 2048 gives
    // 33,603,584 bytes and is partitioned.
    plan.numa_aware = overflow || bytes > 33554431;
    plan.partition_count = (plan.numa_aware && hardware_threads > 16) ? 2 : 1;
    return plan;
}

std::vector<kelvo::Pair> computeVrPersistenceMediumHybrid(kelvo::core::BufferView<const double> points, std::size_t dim,
                                                          const kelvo::common::VRConfig& config) {
    if (!hybridInputValid(points, dim, config)) return {};
    const std::size_t n = points.size / dim;
    if (n < 1024) {
        // The small-input path hands dimensions above 16 back to the front;
        // with this strategy that would come straight back here, so such
        // inputs go to the exact path instead.
        if (dim > 16) {
            kelvo::common::VRConfig exact = config;
            exact.strategy = kStrategyExact;
            return computeVrPersistenceFast(points, dim, exact);
        }
        return computeVrPersistenceFastSimd(points, dim, config);
    }
    if (n > 10000) return computeVrPersistenceFast(points, dim, config);

    // The matrix builders take a std::vector, so the view is copied once.
    const std::vector<double> copy(points.data, points.data + points.size);
    const detail::ExecutionPlan plan = planDistanceMatrix(n, dim, std::thread::hardware_concurrency());
    (void)computeOptimalWorkDistribution(n, dim, 0.0);
    // The matrix stays flat: the nested-row form of buildDistanceMatrixOptimized
    // would hold a second full copy at its peak.
    const std::vector<double> flat = buildFlatMatrix(copy, dim, n, plan);
    if (flat.empty()) return {};

    std::vector<std::vector<std::int32_t>> graph;
    radiusGraphFlat(flat.data(), n, config.max_radius, graph);

    kelvo::algebra::SimplicialComplex complex;
    detail::VisitedSet visited;
    // Reserves room for about 16 clique keys per point before any rehash.
    visited.reserve(16 * n);
    // The expander reads filtration values through flat.data(), so flat must outlive expand.
    ParallelCliqueExpander expander(graph, flat.data(), n, config.max_dim, config.max_radius);
    expander.expand(n, complex, visited);

    const ExactPersistenceSnapshot snap = computeExactPersistenceZ2(complex, config.max_dim);
    std::vector<kelvo::Pair> out;
    const auto max_dim = static_cast<std::int32_t>(config.max_dim);
    for (const kelvo::Pair& p : snap.pairs)
        if (p.dimension <= max_dim) out.push_back(p);
    // Only pairs up to max_dim are kept. Sorting by dimension, then birth, then death makes the
    // output order independent of reduction order.
    std::sort(out.begin(), out.end(), [](const kelvo::Pair& a, const kelvo::Pair& b) {
        if (a.dimension != b.dimension) return a.dimension < b.dimension;
        if (a.birth != b.birth) return a.birth < b.birth;
        return a.death < b.death;
    });
    return out;
}

}  // namespace kelvo::persistence
