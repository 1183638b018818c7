// kelvo_addons.algorithms: distance matrices and nearest neighbours through
// the status-returning functions (status_exports.hpp), and diagram vectorisation (landscapes,
// persistence images, Betti curves) in float32 and float64.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "analytics/betti_curve.hpp"
#include "analytics/landscape.hpp"
#include "analytics/persistence_image.hpp"
#include "bindings/addons/registrations.hpp"
#include "bindings/addons/status_exports.hpp"
#include "bindings/common/arrays.hpp"
#include "bindings/common/containers.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

using kelvo::bindings::ArrayArg;
using kelvo::bindings::new_matrix;

// Both element types share these texts, so the float32 and float64 entry points raise the same
// ValueError.
constexpr const char* kPointsShapeMessage = "points must be a 2D array (n, dim)";
constexpr const char* kDiagramShapeMessage = "diagram must be shape (N, 2)";

// Both status signatures return 0 on success; any other value makes the wrappers raise
// RuntimeError with their fixed failure text.
template <typename T>
using PairwiseStatusFn = int (*)(const T*, std::size_t, std::size_t, T*);
template <typename T>
using KnnStatusFn = int (*)(const T*, std::size_t, std::size_t, std::size_t, T*, std::uint64_t*);

/// The full distance matrix, computed straight into the returned array: the
/// status call writes it only on success, and on failure the array is
/// dropped.
template <typename T>
py::array_t<T> pairwise_distances(const ArrayArg<T>& points, PairwiseStatusFn<T> status_fn, const char* failed) {
    // This check runs before shape(1) is read, which a 1D array does not have.
    if (points.ndim() != 2) {
        throw py::value_error(kPointsShapeMessage);
    }
    const auto n = static_cast<std::size_t>(points.shape(0));
    const auto dim = static_cast<std::size_t>(points.shape(1));
    std::size_t count = 0;
    // n * n elements could wrap around size_t; the builtin reports that case, so a wrapped,
    // too-small count never sizes the array.
    if (__builtin_mul_overflow(n, n, &count)) {
        // No array can hold it; the call reports the size overflow.
        status_fn(points.data(), n, dim, nullptr);
        throw std::runtime_error(failed);
    }
    // The third argument names the input that sized the matrix, as asked_by does in knn.
    py::array_t<T> out = new_matrix<T>(n, n, "points");
    if (status_fn(points.data(), n, dim, out.mutable_data()) != 0) {
        throw std::runtime_error(failed);
    }
    return out;
}

/// The k nearest other points of every point: (distances, indices), both of
/// shape (n, c) with c = min(k, n - 1), or (0, k) for no points.
template <typename T>
py::tuple knn(const ArrayArg<T>& points, std::size_t k, KnnStatusFn<T> status_fn, const char* failed) {
    if (points.ndim() != 2) {
        throw py::value_error(kPointsShapeMessage);
    }
    const auto n = static_cast<std::size_t>(points.shape(0));
    const auto dim = static_cast<std::size_t>(points.shape(1));
    // Examples: n = 5, k = 10 gives c = 4; n = 1 gives c = 0, so every row is empty; n = 0 keeps c
    // = k, giving (0, k) arrays.
    const std::size_t c = n > 0 ? std::min(k, n - 1) : k;
    std::size_t count = 0;
    if (__builtin_mul_overflow(n, c, &count)) {
        // This mirrors pairwise_distances: the call passes null outputs and its status is ignored,
        // because the wrapper raises either way.
        status_fn(points.data(), n, dim, k, nullptr, nullptr);
        throw std::runtime_error(failed);
    }
    // c is k itself unless the points bound it.
    const char* asked_by = c == k ? "k" : "points";
    py::array_t<T> distances = new_matrix<T>(n, c, asked_by);
    py::array_t<std::uint64_t> indices = new_matrix<std::uint64_t>(n, c, asked_by);
    if (status_fn(points.data(), n, dim, k, distances.mutable_data(), indices.mutable_data()) != 0) {
        throw std::runtime_error(failed);
    }
    // The arrays are moved into the tuple, so they are handed over without extra reference-count
    // traffic.
    return py::make_tuple(std::move(distances), std::move(indices));
}

/// The diagram's 2N values as the library reads them, and N.
template <typename T>
std::span<const T> diagram_values(const ArrayArg<T>& diagram, std::size_t& pairs) {
    // The || stops before shape(1) for arrays that are not 2D; an (N, 2) array with N = 0 passes
    // and yields an empty span.
    if (diagram.ndim() != 2 || diagram.shape(1) != 2) {
        throw py::value_error(kDiagramShapeMessage);
    }
    pairs = static_cast<std::size_t>(diagram.shape(0));
    // The span holds 2 * pairs values from data(), and the count travels separately, so each
    // compute function reads exactly N pairs.
    return {diagram.data(), 2 * pairs};
}

template <typename T>
algorithms::PersistenceLandscape landscape(const ArrayArg<T>& diagram, int num_levels, double resolution) {
    std::size_t pairs = 0;
    // diagram_values raises before any compute function runs, so a diagram of the wrong shape
    // never reaches the library.
    const auto values = diagram_values(diagram, pairs);
    return algorithms::compute_landscape<T>(values, pairs, num_levels, resolution);
}

template <typename T>
algorithms::PersistenceImage image(const ArrayArg<T>& diagram, int resolution, double sigma) {
    std::size_t pairs = 0;
    const auto values = diagram_values(diagram, pairs);
    // A negative resolution raises std::length_error, which pybind11 turns into ValueError; an
    // image too large for memory raises std::bad_alloc, which Python sees as MemoryError.
    return algorithms::compute_persistence_image<T>(values, pairs, resolution, sigma);
}

template <typename T>
std::vector<std::pair<double, int>> betti_curve(const ArrayArg<T>& diagram, int max_dim) {
    std::size_t pairs = 0;
    const auto values = diagram_values(diagram, pairs);
    // max_dim is passed through unchanged; its default of -1 comes from the registration below.
    return algorithms::compute_betti_curve<T>(values, pairs, max_dim);
}

}  // namespace

// Registers each entry point twice, once per element type; the two copies differ only in the
// template argument and the failure message.
void register_algorithms(py::module_& m) {
    using algorithms::PersistenceImage;
    using algorithms::PersistenceLandscape;

    m.def(
        "pairwise_distances_f32",
        [](const ArrayArg<float>& points) {
            // The lambda fixes the element type, the status function and the failure message,
            // leaving points as the only Python argument.
            return pairwise_distances<float>(points, pairwise_distances_status<float>, "pairwise_distances_f32 failed");
        },
        "Compute pairwise Euclidean distance matrix (float32)", py::arg("points"));
    m.def(
        "pairwise_distances_f64",
        [](const ArrayArg<double>& points) {
            return pairwise_distances<double>(points, pairwise_distances_status<double>,
                                              "pairwise_distances_f64 failed");
        },
        "Compute pairwise Euclidean distance matrix (float64)", py::arg("points"));
    m.def(
        "knn_f32",
        [](const ArrayArg<float>& points, std::size_t k) {
            // k arrives as size_t, so pybind11 rejects a negative k with TypeError before knn
            // runs.
            return knn<float>(points, k, knn_status<float>, "knn_f32 failed");
        },
        "Compute k-nearest neighbors (float32). Returns (distances, indices)", py::arg("points"), py::arg("k"));
    m.def(
        "knn_f64",
        [](const ArrayArg<double>& points, std::size_t k) {
            return knn<double>(points, k, knn_status<double>, "knn_f64 failed");
        },
        "Compute k-nearest neighbors (float64). Returns (distances, indices)", py::arg("points"), py::arg("k"));

    // The class is registered before the functions that return it, so their generated signatures
    // name the Python class.
    py::class_<PersistenceLandscape>(m, "PersistenceLandscape")
        .def(py::init<>())
        .def_readwrite("landscape_levels", &PersistenceLandscape::landscape_levels)
        .def_readwrite("x_min", &PersistenceLandscape::x_min)
        .def_readwrite("x_max", &PersistenceLandscape::x_max)
        .def_readwrite("num_levels", &PersistenceLandscape::num_levels)
        .def("__repr__", [](const PersistenceLandscape& l) {
            // std::to_string of a double is the "%f" conversion.
            return "PersistenceLandscape(levels=" + std::to_string(l.num_levels) + ", x=[" + std::to_string(l.x_min) +
                   ", " + std::to_string(l.x_max) + "])";
        });
    py::class_<PersistenceImage>(m, "PersistenceImage")
        .def(py::init<>())
        .def_readwrite("image", &PersistenceImage::image)
        .def_readwrite("resolution", &PersistenceImage::resolution)
        .def_readwrite("sigma", &PersistenceImage::sigma)
        .def_readwrite("birth_min", &PersistenceImage::birth_min)
        .def_readwrite("birth_max", &PersistenceImage::birth_max)
        .def_readwrite("persistence_min", &PersistenceImage::persistence_min)
        .def_readwrite("persistence_max", &PersistenceImage::persistence_max)
        .def("__repr__", [](const PersistenceImage& i) {
            // std::to_string prints sigma with six decimals, so sigma = 0.1 shows as 0.100000.
            return "PersistenceImage(res=" + std::to_string(i.resolution) + ", sigma=" + std::to_string(i.sigma) + ")";
        });

    // These defaults apply when Python omits the argument: 5 levels and resolution 0.01.
    m.def("compute_landscape_f32", &landscape<float>,
          "Compute persistence landscape from a float32 diagram (Nx2 array)", py::arg("diagram"),
          py::arg("num_levels") = 5, py::arg("resolution") = 0.01);
    m.def("compute_landscape_f64", &landscape<double>,
          "Compute persistence landscape from a float64 diagram (Nx2 array)", py::arg("diagram"),
          py::arg("num_levels") = 5, py::arg("resolution") = 0.01);
    // A resolution of 64 gives a 64 x 64 image; sigma 0.1 is measured in grid cells, as
    // PersistenceImage records it.
    m.def("compute_persistence_image_f32", &image<float>,
          "Compute persistence image from a float32 diagram (Nx2 array)", py::arg("diagram"),
          py::arg("resolution") = 64, py::arg("sigma") = 0.1);
    m.def("compute_persistence_image_f64", &image<double>,
          "Compute persistence image from a float64 diagram (Nx2 array)", py::arg("diagram"),
          py::arg("resolution") = 64, py::arg("sigma") = 0.1);
    m.def("compute_betti_curve_f32", &betti_curve<float>, "Compute Betti curve from a float32 diagram (Nx2 array)",
          py::arg("diagram"), py::arg("max_dim") = -1);
    m.def("compute_betti_curve_f64", &betti_curve<double>, "Compute Betti curve from a float64 diagram (Nx2 array)",
          py::arg("diagram"), py::arg("max_dim") = -1);
}

}  // namespace kelvo::bindings::addons
