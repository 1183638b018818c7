#pragma once
// Lower estimates of the time the parallel loops of the distance and
// neighbour code take on one thread, in nanoseconds, from which they size
// their teams (core::omp_team_for).  The costs per pair or per row were
// measured on one thread of an AVX-512 machine on uniform clouds and rounded
// down; on slower processors or harder data a loop takes longer than its
// estimate, so it gets at most the team its work pays for.  An estimate
// only decides the team, never a value.
#include <cstddef>
#include <type_traits>

#include "core/parallel/team_size.hpp"

namespace kelvo::algorithms::detail {

inline double as_double(std::size_t n) { return static_cast<double>(n); }

/// One pair measured by the blocked kernels (float, double) or by the
/// per-pair loops (long double) and stored.
template <typename T>
double blocked_pair_ns(std::size_t dim) {
    const double d = as_double(dim);
    if constexpr (std::is_same_v<T, float>) {
        return 0.15 + 0.03 * d;
    } else if constexpr (std::is_same_v<T, double>) {
        return 0.3 + 0.05 * d;
    } else {
        return 1.0 + 0.5 * d;
    }
}

/// One pair measured by a plain per-pair loop (the metric classes' virtual
/// call, the sparse graphs' scalar sum).
template <typename T>
double scalar_pair_ns(std::size_t dim) {
    return (std::is_same_v<T, long double> ? 1.0 : 0.5) +
           (std::is_same_v<T, long double> ? 0.5 : 0.25) * as_double(dim);
}

/// One candidate pair of the exhaustive neighbour search, offered to its
/// row (to each of its rows in the symmetric search); the Euclidean search
/// skips most of them, which this lower estimate allows for.
template <typename T>
double knn_pair_ns(std::size_t dim) {
    return std::is_same_v<T, long double> ? 1.0 + 0.5 * as_double(dim) : 0.5 + 0.015 * as_double(dim);
}

/// One row of the k-d tree search (k neighbours, dimension at most 8).
inline double tree_row_ns(std::size_t dim, std::size_t k) { return 150.0 + 20.0 * as_double(k) * as_double(dim); }

/// The region of a loop over `items` iterations that take `work_ns` in all
/// and write a result of `result_bytes` (counted on a busy machine: see
/// core::gate_detail::fresh_result_ns); with use_openmp false, one thread.
inline core::OmpRegion team_for(bool use_openmp, double work_ns, std::size_t items, double result_bytes = 0.0) {
    if (use_openmp) return core::omp_team_for(work_ns, items, result_bytes);
    return core::OmpRegion(1);
}

}  // namespace kelvo::algorithms::detail
