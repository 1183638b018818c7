#pragma once
// Per-pair distances of float and double computed through the module's
// numeric kernel table.  These are the reference values of the metric
// classes and the dense matrices; the blocked kernels reproduce them bit for
// bit.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/simd/dispatch.hpp"
#include "distance/distance_checks.hpp"

namespace kelvo::algorithms::detail {

template <typename T>
struct TableOps;

template <>
struct TableOps<float> {
    static constexpr std::size_t kChunk = 16;
    static float sqdiff_sum(const float* a, const float* b, std::size_t n) {
        return simd::SIMD.sqdiff_sum_f32(a, b, n);
    }
    static void sub(float* a, const float* b, std::size_t n) { simd::SIMD.sub_f32(a, b, n); }
    static void abs(float* a, std::size_t n) { simd::SIMD.abs_f32(a, n); }
    static float reduce_sum(const float* a, std::size_t n) { return simd::SIMD.reduce_sum_f32(a, n); }
    static float dot(const float* a, const float* b, std::size_t n) { return simd::SIMD.dot_f32(a, b, n); }
    static float norm2(const float* a, std::size_t n) { return simd::SIMD.norm2_f32(a, n); }
};

template <>
struct TableOps<double> {
    static constexpr std::size_t kChunk = 8;
    static double sqdiff_sum(const double* a, const double* b, std::size_t n) { return simd::SIMD.sqdiff_sum(a, b, n); }
    static void sub(double* a, const double* b, std::size_t n) { simd::SIMD.sub(a, b, n); }
    static void abs(double* a, std::size_t n) { simd::SIMD.abs(a, n); }
    static double reduce_sum(const double* a, std::size_t n) { return simd::SIMD.reduce_sum(a, n); }
    static double dot(const double* a, const double* b, std::size_t n) { return simd::SIMD.dot(a, b, n); }
    static double norm2(const double* a, std::size_t n) { return simd::SIMD.norm2(a, n); }
};

/// sqrt of the table's sum of squared differences, result-checked.
template <typename T>
T table_euclidean(const T* a, const T* b, std::size_t n) {
    simd::simd_init();
    const T d = std::sqrt(TableOps<T>::sqdiff_sum(a, b, n));
    return check_distance_result("euclidean distance", d);
}

/// In-order sum of chunk sums of absolute differences (16 floats or 8
/// doubles per chunk), result-checked.
template <typename T>
T table_manhattan(const T* a, const T* b, std::size_t n) {
    simd::simd_init();
    constexpr std::size_t C = TableOps<T>::kChunk;
    T buffer[C];
    T total = T(0);
    for (std::size_t i = 0; i < n;) {
        const std::size_t c = (n - i < C) ? n - i : C;
        std::memcpy(buffer, a + i, c * sizeof(T));
        TableOps<T>::sub(buffer, b + i, c);
        TableOps<T>::abs(buffer, c);
        total = total + TableOps<T>::reduce_sum(buffer, c);
        i += c;
    }
    return check_distance_result("manhattan distance", total);
}

/// Cosine distance from the dot product and the two Euclidean norms: a zero
/// norm gives 1, a similarity below -1 gives 2, else 1 - min(similarity, 1).
/// Not result-checked (a NaN similarity gives NaN).
template <typename T>
inline T cosine_from_norms(T dot, T na, T nb) {
    if (na == T(0) || nb == T(0)) {
        return T(1);
    }
    const T s = dot / (na * nb);
    if (s < T(-1)) {
        return T(2);
    }
    return T(1) - ((T(1) < s) ? T(1) : s);
}

/// Cosine distance through the table, result-checked.
template <typename T>
T table_cosine(const T* a, const T* b, std::size_t n) {
    simd::simd_init();
    const T dot = TableOps<T>::dot(a, b, n);
    const T na = TableOps<T>::norm2(a, n);
    const T nb = TableOps<T>::norm2(b, n);
    return check_distance_result("cosine distance", cosine_from_norms(dot, na, nb));
}

/// Largest absolute difference; a NaN difference leaves the maximum as it
/// was.  Result-checked.
template <typename T>
T chebyshev(const T* a, const T* b, std::size_t n) {
    T m = T(0);
    for (std::size_t k = 0; k < n; ++k) {
        const T d = std::fabs(a[k] - b[k]);
        m = (d > m) ? d : m;
    }
    return check_distance_result("chebyshev distance", m);
}

}  // namespace kelvo::algorithms::detail
