// The status-returning distance and neighbour functions, exported by
// kelvo_addons only.  Each runs this module's own copy of the computation
// (hidden symbols, never the exported C names, which another library loaded
// globally could interpose) and reports failures as a status
// (bindings/addons/status_call.hpp).  The outputs are written only when the
// status is 0, as long as the points do not change during the call.
//
// Native callers reach these functions straight from their own threads, with
// no binding layer in between: each first makes the calling thread's
// thread-local blocks ready (glibc ends the process when it cannot allocate
// them on a later first use, such as the throw of an allocation failure), or
// reports status 2 when an address-space limit leaves no room even for that.
#include "bindings/addons/status_exports.hpp"

#include "bindings/addons/status_call.hpp"
#include "core/parallel/team_size.hpp"
#include "distance/exports.hpp"

namespace kelvo::bindings::addons {

template <typename T>
int pairwise_distances_status(const T* points, std::size_t n_points, std::size_t dim, T* out) {
    if (!core::enter_native_call()) return 2;
    return callWithStatus([&] { algorithms::c_pairwise_distances<T>(points, n_points, dim, out); });
}

template <typename T>
int knn_status(const T* points, std::size_t n_points, std::size_t dim, std::size_t k, T* distances,
               std::uint64_t* indices) {
    if (!core::enter_native_call()) return 2;
    return callWithStatus([&] { algorithms::c_knn<T>(points, n_points, dim, k, distances, indices); });
}

template int pairwise_distances_status<float>(const float*, std::size_t, std::size_t, float*);
template int pairwise_distances_status<double>(const double*, std::size_t, std::size_t, double*);
template int knn_status<float>(const float*, std::size_t, std::size_t, std::size_t, float*, std::uint64_t*);
template int knn_status<double>(const double*, std::size_t, std::size_t, std::size_t, double*, std::uint64_t*);

}  // namespace kelvo::bindings::addons

using kelvo::bindings::addons::knn_status;
using kelvo::bindings::addons::pairwise_distances_status;

KELVO_EXTERN_C int kelvo_pairwise_distances_f32_status(const float* points, std::size_t n_points, std::size_t dim,
                                                       float* out) {
    return pairwise_distances_status<float>(points, n_points, dim, out);
}

KELVO_EXTERN_C int kelvo_pairwise_distances_f64_status(const double* points, std::size_t n_points, std::size_t dim,
                                                       double* out) {
    return pairwise_distances_status<double>(points, n_points, dim, out);
}

KELVO_EXTERN_C int kelvo_knn_f32_status(const float* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                        float* distances, std::uint64_t* indices) {
    return knn_status<float>(points, n_points, dim, k, distances, indices);
}

KELVO_EXTERN_C int kelvo_knn_f64_status(const double* points, std::size_t n_points, std::size_t dim, std::size_t k,
                                        double* distances, std::uint64_t* indices) {
    return knn_status<double>(points, n_points, dim, k, distances, indices);
}
