#pragma once
// Plain C entry points for native callers: the pairwise Euclidean distance
// matrix and the Euclidean k-nearest-neighbour table of a row-major point
// cloud held in caller memory.
//
// The functions check every size and pointer, then the input values, and
// take all their memory before they write anything: on failure the standard
// exception leaves the function (they catch nothing) and the output buffers
// keep their previous contents.  That assumes the points stay unchanged
// during the call: the results are written while the points are still read,
// so a caller that changes them meanwhile (another thread, shared memory)
// may get std::overflow_error after part of the output was written, or a
// result computed from a mix of old and new values.
// Neighbour tables are packed with rows of k_eff = min(k, n_points - 1)
// entries (0 when n_points is 0).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "core/export.hpp"
#include "distance/distance_checks.hpp"

namespace kelvo::algorithms {

/// A non-empty output of `count` elements must have a pointer.
template <typename T>
inline void validate_c_output(T* data, std::size_t count, std::string_view what) {
    if (count > 0 && data == nullptr) {
        throw std::invalid_argument(detail::join_message(what, " pointer is null"));
    }
}

/// rows x dim input values as a span; an empty input points at a private
/// sentinel whatever `data` is (null included).  A shape whose byte size
/// overflows size_t names no buffer that can exist and is refused before
/// anything is read.
template <typename T>
inline std::span<const T> make_c_input_span(const T* data, std::size_t rows, std::size_t dim, std::string_view what) {
    static const T sentinel = T(0);
    const std::size_t count = checked_size_product(rows, dim, what);
    checked_size_product(count, sizeof(T), what);
    if (count > 0 && data == nullptr) {
        throw std::invalid_argument(detail::join_message(what, " pointer is null"));
    }
    if (count == 0) {
        return std::span<const T>(&sentinel, 0);
    }
    return std::span<const T>(data, count);
}

/// The bodies of the exported functions below, with hidden visibility: code
/// inside a module calls these, so it always runs its own module's copy even
/// when another module exporting the same C symbols was loaded globally.
template <typename T>
void c_pairwise_distances(const T* points, std::size_t n_points, std::size_t dim, T* out);
template <typename T>
void c_knn(const T* points, std::size_t n_points, std::size_t dim, std::size_t k, T* distances, std::uint64_t* indices);

extern template void c_pairwise_distances<float>(const float*, std::size_t, std::size_t, float*);
extern template void c_pairwise_distances<double>(const double*, std::size_t, std::size_t, double*);
extern template void c_knn<float>(const float*, std::size_t, std::size_t, std::size_t, float*, std::uint64_t*);
extern template void c_knn<double>(const double*, std::size_t, std::size_t, std::size_t, double*, std::uint64_t*);

}  // namespace kelvo::algorithms

KELVO_EXTERN_C void kelvo_pairwise_distances_f32(const float* points, std::size_t n_points, std::size_t dim,
                                                 float* out);
KELVO_EXTERN_C void kelvo_pairwise_distances_f64(const double* points, std::size_t n_points, std::size_t dim,
                                                 double* out);
KELVO_EXTERN_C void kelvo_knn_f32(const float* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                  float* distances, std::uint64_t* indices);
KELVO_EXTERN_C void kelvo_knn_f64(const double* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                  double* distances, std::uint64_t* indices);
