#pragma once
// Distances between two vectors.
//
// Two layers:
//  * the metric classes (DistanceMetric and its three subclasses) check their
//    pair, and for float and double go through the numeric kernel table;
//  * the free per-pair functions over raw rows (plain loops, no checks) that
//    the neighbour search, the sparse graphs and the dense matrices use.
// Every sum runs in index order in one accumulator that starts at 0, except
// the Manhattan metric class for float and double, which adds per-chunk sums
// (16 floats or 8 doubles per chunk).  No fused multiply-add anywhere.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "distance/distance_checks.hpp"

namespace kelvo::algorithms {

/// The distances the library computes.  Each configuration record keeps its
/// own metric enumeration (every one is a distinct Python class); the
/// computations convert it once with metric_from_code and work with this one.
enum class Metric : std::uint8_t {
    EUCLIDEAN = 0,
    MANHATTAN = 1,
    COSINE = 2,
    CHEBYSHEV = 3,
};

/// The metric a configuration code selects: 1 Manhattan, 2 cosine, 3
/// Chebyshev where the configuration offers it (`with_chebyshev`), any other
/// code Euclidean.
template <typename Code>
constexpr Metric metric_from_code(Code code, bool with_chebyshev) noexcept {
    switch (static_cast<std::uint8_t>(code)) {
        case 1:
            return Metric::MANHATTAN;
        case 2:
            return Metric::COSINE;
        case 3:
            return with_chebyshev ? Metric::CHEBYSHEV : Metric::EUCLIDEAN;
        default:
            return Metric::EUCLIDEAN;
    }
}

/// Polymorphic distance of two equal-length vectors.
template <typename T>
class DistanceMetric {
public:
    virtual ~DistanceMetric() = default;

    /// Checks the pair (check_distance_vectors) and returns its distance.
    virtual T compute(std::span<const T> a, std::span<const T> b) const = 0;

    /// The n x n matrix of compute() over all pairs of rows of a row-major
    /// cloud of n rows of dim values; diagonal 0, each unordered pair
    /// computed once (through the virtual compute) and mirrored.
    virtual std::vector<T> compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const = 0;
};

template <typename T>
class EuclideanMetric : public DistanceMetric<T> {
public:
    T compute(std::span<const T> a, std::span<const T> b) const override;
    std::vector<T> compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const override;
    /// Same check and value as compute(), without an object.
    static T compute_simd(std::span<const T> a, std::span<const T> b);
};

template <typename T>
class ManhattanMetric : public DistanceMetric<T> {
public:
    T compute(std::span<const T> a, std::span<const T> b) const override;
    std::vector<T> compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const override;
};

/// Cosine distance.  For float and double a vector whose norm is exactly 0
/// makes the distance 1; for long double the thresholds of cosine_distance
/// apply.
template <typename T>
class CosineMetric : public DistanceMetric<T> {
public:
    T compute(std::span<const T> a, std::span<const T> b) const override;
    std::vector<T> compute_matrix(std::span<const T> points, std::size_t n, std::size_t dim) const override;
};

extern template class DistanceMetric<float>;
extern template class DistanceMetric<double>;
extern template class DistanceMetric<long double>;
extern template class EuclideanMetric<float>;
extern template class EuclideanMetric<double>;
extern template class EuclideanMetric<long double>;
extern template class ManhattanMetric<float>;
extern template class ManhattanMetric<double>;
extern template class ManhattanMetric<long double>;
extern template class CosineMetric<float>;
extern template class CosineMetric<double>;
extern template class CosineMetric<long double>;

// ---------------------------------------------------------------------------
// Free per-pair functions (no input checks: callers validate the rows).
// ---------------------------------------------------------------------------

/// Threshold under which a squared norm counts as zero in cosine_distance.
template <typename T>
constexpr T cosine_zero_threshold() noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return 1e-10f;
    } else {
        return static_cast<T>(1e-10);
    }
}

/// Sum of squared differences in index order, without the square root.
template <typename T>
inline T squared_euclidean_sum(const T* a, const T* b, std::size_t dim) noexcept {
    T s = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        const T d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

/// The largest squared key whose root may be <= d: the largest s with
/// sqrt(s) <= d lies below d^2 (1 + 2^-(p-2)) for p bits of precision, so
/// the rounded d * d * (1 + 2^-(p-5)) is above it, plus four of the smallest
/// subnormal steps for subnormal squares.  -inf for a negative d.
template <typename T>
inline T squared_key_limit(T d) noexcept {
    if (d < T(0)) {
        return -std::numeric_limits<T>::infinity();
    }
    constexpr T kRel = T(1) / T(std::uint64_t(1) << (std::numeric_limits<T>::digits - 5));
    constexpr T kTiny = std::numeric_limits<T>::denorm_min();
    const T sq = d * d;
    return sq + sq * kRel + T(4) * kTiny;
}

template <typename T>
inline T euclidean_distance(const T* a, const T* b, std::size_t dim) {
    const T d = std::sqrt(squared_euclidean_sum(a, b, dim));
    return check_distance_result("euclidean distance", d);
}

template <typename T>
inline T manhattan_distance(const T* a, const T* b, std::size_t dim) {
    T s = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        s = s + std::fabs(a[i] - b[i]);
    }
    return check_distance_result("manhattan distance", s);
}

/// The cosine distance of cosine_distance from its three sums: dot = sum
/// a_k b_k, na = sum a_k^2, nb = sum b_k^2 (each in index order).  Squared
/// norms at or below 1e-10 count as zero: two such vectors are at distance 0,
/// one of them against any other vector at distance 1.  Result in [0, 2].
template <typename T>
inline T cosine_from_sums(T dot, T na, T nb) {
    if (!std::isfinite(dot) || !std::isfinite(na) || !std::isfinite(nb)) {
        throw std::overflow_error("cosine distance overflowed");
    }
    const T eps = cosine_zero_threshold<T>();
    if (na <= eps) {
        return nb <= eps ? T(0) : T(1);
    }
    if (nb <= eps) {
        return T(1);
    }
    const T den = check_distance_result("cosine distance", std::sqrt(na * nb));
    T sim = check_distance_result("cosine distance", dot / den);
    sim = std::max(sim, T(-1));
    sim = std::min(sim, T(1));
    return T(1) - sim;
}

/// 1 - cosine similarity (see cosine_from_sums); dim = 0 gives 0.
template <typename T>
inline T cosine_distance(const T* a, const T* b, std::size_t dim) {
    if (dim == 0) {
        return T(0);
    }
    T dot = T(0);
    T na = T(0);
    T nb = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        dot = dot + a[i] * b[i];
        na = na + a[i] * a[i];
        nb = nb + b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

/// The per-pair distance of the neighbour searches: Manhattan, cosine or
/// Euclidean (their configurations have no Chebyshev: metric_from_code maps
/// its code to Euclidean there).
template <typename T>
inline T point_distance(const T* a, const T* b, std::size_t dim, Metric metric) {
    switch (metric) {
        case Metric::MANHATTAN:
            return manhattan_distance(a, b, dim);
        case Metric::COSINE:
            return cosine_distance(a, b, dim);
        default:
            return euclidean_distance(a, b, dim);
    }
}

}  // namespace kelvo::algorithms
