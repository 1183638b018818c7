#pragma once
// Exported by kelvo_addons: the distance and neighbour computations of
// distance/exports.hpp for callers that take no exceptions.  Same arguments
// as the functions without the suffix; the result is a status
// (bindings/addons/status_call.hpp), and the outputs are written only when it
// is 0, provided the points do not change during the call (see
// distance/exports.hpp: a concurrent writer can make it 3 after part of the
// output was written).
//
// Code inside the module calls the hidden templates below, never the
// exported names, so it always runs this module's own code even when a host
// has loaded other libraries exporting kelvo_* symbols globally.
#include <cstddef>
#include <cstdint>

#include "core/export.hpp"

namespace kelvo::bindings::addons {

template <typename T>
int pairwise_distances_status(const T* points, std::size_t n_points, std::size_t dim, T* out);
template <typename T>
int knn_status(const T* points, std::size_t n_points, std::size_t dim, std::size_t k, T* distances,
               std::uint64_t* indices);

extern template int pairwise_distances_status<float>(const float*, std::size_t, std::size_t, float*);
extern template int pairwise_distances_status<double>(const double*, std::size_t, std::size_t, double*);
extern template int knn_status<float>(const float*, std::size_t, std::size_t, std::size_t, float*, std::uint64_t*);
extern template int knn_status<double>(const double*, std::size_t, std::size_t, std::size_t, double*, std::uint64_t*);

}  // namespace kelvo::bindings::addons

KELVO_EXTERN_C int kelvo_pairwise_distances_f32_status(const float* points, std::size_t n_points, std::size_t dim,
                                                       float* out);
KELVO_EXTERN_C int kelvo_pairwise_distances_f64_status(const double* points, std::size_t n_points, std::size_t dim,
                                                       double* out);
KELVO_EXTERN_C int kelvo_knn_f32_status(const float* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                        float* distances, std::uint64_t* indices);
KELVO_EXTERN_C int kelvo_knn_f64_status(const double* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                        double* distances, std::uint64_t* indices);
