// Exported distance and neighbour functions for native callers.
//
// Every size and pointer is checked, then the input values, before anything
// is written: a failure leaves the caller's buffers untouched.  The distance
// matrix is computed straight into the caller's buffer when nothing can fail
// after the first store and the buffer does not overlap the input; otherwise
// (and for the neighbour tables) the result is computed into library-owned
// vectors and only a complete result is copied out.
#include "distance/exports.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "distance/distance_checks.hpp"
#include "distance/distance_matrix.hpp"
#include "distance/knn.hpp"

namespace kelvo::algorithms {

template <typename T>
void c_pairwise_distances(const T* points, std::size_t n_points, std::size_t dim, T* out) {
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
    // first store, and validated values give no distance that overflows, so
    // nothing can fail once the caller's buffer is written.  Two cases still
    // go through a vector: a buffer that overlaps the input (it would be
    // written while still being read), and a count that no buffer can hold
    // (beyond the 2^57 bytes of the largest address space of a 64-bit
    // process), where allocating the vector fails as it always did.
    constexpr std::uint64_t kAddressSpace = std::uint64_t(1) << 57;
    const auto first = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(out));
    const auto in_first = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(input.data()));
    const bool real = count <= kAddressSpace / sizeof(T) && first <= kAddressSpace &&
                      count * sizeof(T) <= kAddressSpace - first;
    const bool overlaps = real && !input.empty() && first < in_first + input.size_bytes() &&
                          in_first < first + count * sizeof(T);
    if (count > 0 && real && !overlaps) {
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
    const typename KNNComputer<T>::Result result = KNNComputer<T>(config).compute_brute_force(input, n_points, dim);
    if (!result.distances.empty()) {
        static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "neighbour indices are copied as 64-bit values");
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
