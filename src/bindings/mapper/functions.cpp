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
                    return filled_matrix_array<float>(n_points, n_points, [&](float* out) {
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
            const typename Computer::Result result = call_with_points<float>(
                std::move(points), n_points, dim, "points",
                [&](std::span<const float> rows) { return computer.compute(rows, n_points, dim); });
            // Shape from the caller's row count and the effective k the result carries.
            auto indices = matrix_to_array(result.indices, n_points, result.k);
            auto distances = matrix_to_array(result.distances, n_points, result.k);
            return std::make_pair(std::move(distances), std::move(indices));
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"), py::arg("k") = 5,
        "Compute k-nearest neighbors (convenience function)");
}

}  // namespace kelvo::bindings::mapper
