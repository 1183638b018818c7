// Module-level convenience functions of kelvo_mapper over float32 point clouds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bindings/mapper/arrays.hpp"
#include "bindings/mapper/registrations.hpp"
#include "distance/distance_matrix.hpp"
#include "distance/knn.hpp"

namespace kelvo::bindings::mapper {
namespace {

/// matrix_to_array without the copy: the vector moves into a capsule that
/// the new array keeps as its base, so a large result exists once.  Shapes
/// that do not match go to matrix_to_array for its error.
template <typename T>
py::array_t<T> adopt_matrix(std::vector<T>&& values, std::size_t rows, std::size_t cols) {
    if (values.empty() || cols == 0 || values.size() / cols != rows || values.size() % cols != 0) {
        return matrix_to_array(values, rows, cols);
    }
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, owned->data(), base);
}

}  // namespace

void bind_module_functions(py::module_& m) {
    m.def(
        "pairwise_distances",
        [](ArrayArg<float> points, std::size_t n_points, std::size_t dim) {
            using Computer = kelvo::algorithms::DistanceMatrixComputer<float>;
            typename Computer::Config config;
            config.metric = Computer::Config::Metric::EUCLIDEAN;
            config.use_simd = true;
            config.use_openmp = true;
            config.block_size = 64;
            const Computer computer(config);
            return call_with_points<float>(
                std::move(points), n_points, dim, "points", [&](std::span<const float> rows) {
                    return filled_matrix_array<float>(n_points, n_points, "n_points", [&](float* out) {
                        computer.compute_into(rows, n_points, dim, out);
                    });
                });
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"),
        "Compute pairwise distance matrix (convenience function)");

    m.def(
        "knn",
        [](ArrayArg<float> points, std::size_t n_points, std::size_t dim, std::size_t k) {
            using Computer = kelvo::algorithms::KNNComputer<float>;
            typename Computer::Config config;  // reserved fields keep their defaults
            config.k = k;
            config.algorithm = Computer::Config::Algorithm::BRUTE_FORCE;
            config.metric = Computer::Config::Metric::EUCLIDEAN;
            config.use_openmp = true;
            const Computer computer(config);
            typename Computer::Result result = call_with_points<float>(
                std::move(points), n_points, dim, "points",
                [&](std::span<const float> rows) { return computer.compute(rows, n_points, dim); });
            // Shape from the caller's row count and the effective k the result
            // carries; the result's vectors become the arrays.
            auto indices = adopt_matrix(std::move(result.indices), n_points, result.k);
            auto distances = adopt_matrix(std::move(result.distances), n_points, result.k);
            return std::make_pair(std::move(distances), std::move(indices));
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"), py::arg("k") = 5,
        "Compute k-nearest neighbors (convenience function)");
}

}  // namespace kelvo::bindings::mapper
