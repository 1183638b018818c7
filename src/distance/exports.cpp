// Exported distance and neighbour functions for native callers.
//
// Every size and pointer is checked, then the input values, before anything
// is written: a failure leaves the caller's buffers untouched.  The distance
// matrix and the neighbour tables are computed straight into the caller's
// buffers, since the library takes all its memory before its first store
// there and validated values give no distance that overflows.  Buffers that
// overlap the input (or each other) would be written while still being
// read; they, and counts that no buffer can hold, go through library-owned
// vectors, and only a complete result is copied out.
//
// Native callers reach these functions straight from their own threads: each
// first makes the calling thread's thread-local blocks ready, while memory is
// left (glibc ends the process when it cannot allocate them on a later first
// use, such as the throw of an allocation failure).
#include "distance/exports.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/distance_checks.hpp"
#include "distance/distance_matrix.hpp"
#include "distance/knn.hpp"

namespace kelvo::algorithms {

namespace {

// Beyond the 2^57 bytes of the largest address space of a 64-bit process
// no buffer can exist: a count that large is left to the vector paths,
// whose allocation fails as it always did.
constexpr std::uint64_t kAddressSpace = std::uint64_t(1) << 57;

std::uint64_t address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

/// Whether `count` elements of `size` bytes from p fit in the address space.
bool addressable(const void* p, std::size_t count, std::size_t size) {
    const std::uint64_t first = address(p);
    return count <= kAddressSpace / size && first <= kAddressSpace && count * size <= kAddressSpace - first;
}

/// Whether the byte ranges [a, a + a_bytes) and [b, b + b_bytes) share a byte.
bool overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
    return a_bytes > 0 && b_bytes > 0 && address(a) < address(b) + b_bytes && address(b) < address(a) + a_bytes;
}

}  // namespace

template <typename T>
void c_pairwise_distances(const T* points, std::size_t n_points, std::size_t dim, T* out) {
    core::prepare_thread();
    const std::size_t count = checked_size_product(n_points, n_points, "C pairwise distance output");
    validate_c_output(out, count, "C pairwise distance output");
    typename DistanceMatrixComputer<T>::Config config;
    config.metric = DistanceMatrixComputer<T>::Config::Metric::EUCLIDEAN;
    config.use_simd = true;
    config.use_openmp = true;
    config.block_size = 64;
    const std::span<const T> input = make_c_input_span(points, n_points, dim, "C pairwise distance input");
    const DistanceMatrixComputer<T> computer(config);
    // compute_into checks every value and takes all its memory before its
    // first store, so nothing can fail once the caller's buffer is written.
    if (count > 0 && addressable(out, count, sizeof(T)) &&
        !overlap(out, count * sizeof(T), input.data(), input.size_bytes())) {
        computer.compute_into(input, n_points, dim, out);
        return;
    }
    const std::vector<T> matrix = computer.compute(input, n_points, dim);
    if (!matrix.empty()) {
        const std::size_t bytes = checked_size_product(matrix.size(), sizeof(T), "C pairwise distance output bytes");
        std::memcpy(out, matrix.data(), bytes);
    }
}

template <typename T>
void c_knn(const T* points, std::size_t n_points, std::size_t dim, std::size_t k, T* distances,
           std::uint64_t* indices) {
    core::prepare_thread();
    const std::size_t k_eff = n_points > 0 ? std::min(k, n_points - 1) : 0;
    const std::size_t count = checked_size_product(n_points, k_eff, "C KNN result");
    validate_c_output(distances, count, "C KNN distances output");
    validate_c_output(indices, count, "C KNN indices output");
    typename KNNComputer<T>::Config config;
    config.k = k;
    config.algorithm = KNNComputer<T>::Config::Algorithm::BRUTE_FORCE;
    config.metric = KNNComputer<T>::Config::Metric::EUCLIDEAN;
    config.use_openmp = true;
    config.reserved1 = 16;
    config.reserved2 = 200;
    config.reserved3 = 100;
    config.reserved4 = 42;
    const std::span<const T> input = make_c_input_span(points, n_points, dim, "C KNN input");
    check_span_shape(input, n_points, dim, "points");
    const KNNComputer<T> computer(config);
    static_assert(std::is_same_v<std::size_t, std::uint64_t>, "neighbour indices are written as 64-bit values");
    if (count > 0 && addressable(distances, count, sizeof(T)) && addressable(indices, count, 8)) {
        const std::size_t dist_bytes = count * sizeof(T);
        const std::size_t index_bytes = count * 8;
        if (!overlap(distances, dist_bytes, indices, index_bytes) &&
            !overlap(distances, dist_bytes, input.data(), input.size_bytes()) &&
            !overlap(indices, index_bytes, input.data(), input.size_bytes())) {
            // The search checks the values again and takes all its memory
            // before its first store into the caller's buffers.
            computer.compute_brute_force_into(input, n_points, dim, distances, indices);
            return;
        }
    }
    const typename KNNComputer<T>::Result result = computer.compute_brute_force(input, n_points, dim);
    if (!result.distances.empty()) {
        const std::size_t dist_bytes = checked_size_product(result.distances.size(), sizeof(T), "C KNN distance bytes");
        const std::size_t index_bytes = checked_size_product(result.indices.size(), 8, "C KNN index bytes");
        std::memcpy(distances, result.distances.data(), dist_bytes);
        std::memcpy(indices, result.indices.data(), index_bytes);
    }
}

template void c_pairwise_distances<float>(const float*, std::size_t, std::size_t, float*);
template void c_pairwise_distances<double>(const double*, std::size_t, std::size_t, double*);
template void c_knn<float>(const float*, std::size_t, std::size_t, std::size_t, float*, std::uint64_t*);
template void c_knn<double>(const double*, std::size_t, std::size_t, std::size_t, double*, std::uint64_t*);

}  // namespace kelvo::algorithms

using kelvo::algorithms::c_knn;
using kelvo::algorithms::c_pairwise_distances;

KELVO_EXTERN_C void kelvo_pairwise_distances_f32(const float* points, std::size_t n_points, std::size_t dim,
                                                 float* out) {
    c_pairwise_distances<float>(points, n_points, dim, out);
}

KELVO_EXTERN_C void kelvo_pairwise_distances_f64(const double* points, std::size_t n_points, std::size_t dim,
                                                 double* out) {
    c_pairwise_distances<double>(points, n_points, dim, out);
}

KELVO_EXTERN_C void kelvo_knn_f32(const float* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                  float* distances, std::uint64_t* indices) {
    c_knn<float>(points, n_points, dim, k, distances, indices);
}

KELVO_EXTERN_C void kelvo_knn_f64(const double* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                  double* distances, std::uint64_t* indices) {
    c_knn<double>(points, n_points, dim, k, distances, indices);
}
