// Metric classes.
#include "distance/metrics.hpp"

#include <omp.h>

#include "core/parallel/parallel_trap.hpp"
#include "distance/result_buffer.hpp"
#include "distance/table_distances.hpp"
#include "distance/work_estimate.hpp"

namespace kelvo::algorithms {

namespace {

// Float and double go through the kernel table; long double uses the plain per-pair functions from
// metrics.hpp, so its sums run in one accumulator in index order.
constexpr bool kUsesTable(bool is_long_double) { return !is_long_double; }

/// The n x n matrix of metric.compute over all pairs of rows; each unordered
/// pair evaluated once through the virtual call and mirrored.
template <typename T>
std::vector<T> metric_matrix(const DistanceMetric<T>& metric, std::span<const T> points, std::size_t n,
                             std::size_t dim) {
    check_span_shape(points, n, dim, "points");
    // The n * n element count is computed through a checked product so a huge n is rejected rather
    // than wrapping around.
    const std::size_t size = checked_size_product(n, n, "distance matrix");
    // The diagonal is never written by the loop below (j starts at i + 1), so it keeps the zero it
    // starts with.
    std::vector<T> out = detail::zeroed_result<T>(size);
    const T* base = points.data();
    T* result = out.data();
    // The team is sized by the estimated work: about n² / 2 pairs times the per-pair cost, e.g. n
    // = 1000 gives 500000 pair costs.
    const core::OmpRegion region =
        core::omp_team_for(detail::as_double(n) * detail::as_double(n) / 2 * detail::scalar_pair_ns<T>(dim), n);
    core::ParallelTrap trap;
#pragma omp parallel num_threads(region.team())
    {
        region.enter();
#pragma omp for schedule(dynamic, 1) nowait
        // Row i computes n - i - 1 pairs, so early rows are much heavier; dynamic scheduling with
        // chunks of one row balances them.
        for (std::size_t i = 0; i < n; ++i) {
            // compute can throw on mismatched vectors or a non-finite result; the trap keeps the
            // failure inside the parallel region until trap.rethrow after it.
            trap.run([&] {
                const std::span<const T> row_i(base + i * dim, dim);
                for (std::size_t j = i + 1; j < n; ++j) {
                    const T d = metric.compute(row_i, std::span<const T>(base + j * dim, dim));
                    // Iteration i alone writes cells (i, j) and (j, i) for j > i, so no two
                    // threads write the same cell.
                    result[i * n + j] = d;
                    result[j * n + i] = d;
                }
            });
        }
    }
    trap.rethrow();
    return out;
}

}  // namespace

template <typename T>
T EuclideanMetric<T>::compute(std::span<const T> a, std::span<const T> b) const {
    // compute and compute_simd share one body, so the object call and the static call give
    // identical values.
    return compute_simd(a, b);
}

template <typename T>
T EuclideanMetric<T>::compute_simd(std::span<const T> a, std::span<const T> b) {
    check_distance_vectors(a, b);
    if constexpr (kUsesTable(std::is_same_v<T, long double>)) {
        return detail::table_euclidean(a.data(), b.data(), a.size());
    } else {
        return euclidean_distance(a.data(), b.data(), a.size());
    }
}

template <typename T>
std::vector<T> EuclideanMetric<T>::compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const {
    return metric_matrix<T>(*this, points, n, dim);
}

template <typename T>
T ManhattanMetric<T>::compute(std::span<const T> a, std::span<const T> b) const {
    check_distance_vectors(a, b);
    if constexpr (kUsesTable(std::is_same_v<T, long double>)) {
        return detail::table_manhattan(a.data(), b.data(), a.size());
    } else {
        return manhattan_distance(a.data(), b.data(), a.size());
    }
}

template <typename T>
std::vector<T> ManhattanMetric<T>::compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const {
    return metric_matrix<T>(*this, points, n, dim);
}

template <typename T>
T CosineMetric<T>::compute(std::span<const T> a, std::span<const T> b) const {
    check_distance_vectors(a, b);
    if constexpr (kUsesTable(std::is_same_v<T, long double>)) {
        return detail::table_cosine(a.data(), b.data(), a.size());
    } else {
        return cosine_distance(a.data(), b.data(), a.size());
    }
}

template <typename T>
std::vector<T> CosineMetric<T>::compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const {
    return metric_matrix<T>(*this, points, n, dim);
}

// These explicit instantiations match the extern template declarations in metrics.hpp, so other
// files link against these copies.
template class DistanceMetric<float>;
template class DistanceMetric<double>;
template class DistanceMetric<long double>;
template class EuclideanMetric<float>;
template class EuclideanMetric<double>;
template class EuclideanMetric<long double>;
template class ManhattanMetric<float>;
template class ManhattanMetric<double>;
template class ManhattanMetric<long double>;
template class CosineMetric<float>;
template class CosineMetric<double>;
template class CosineMetric<long double>;

}  // namespace kelvo::algorithms
