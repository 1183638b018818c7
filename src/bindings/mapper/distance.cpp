// DistanceMatrixComputerF / DistanceMatrixComputerD: dense distance matrices
// from Python, with their metric enumeration and configuration class.
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/mapper/arrays.hpp"
#include "bindings/mapper/enums.hpp"
#include "bindings/mapper/registrations.hpp"
#include "distance/distance_matrix.hpp"

namespace kelvo::bindings::mapper {
namespace {

template <typename T>
void bind_distance_matrix_computer(py::module_& m, const std::string& owner) {
    using Computer = kelvo::algorithms::DistanceMatrixComputer<T>;
    using Config = typename Computer::Config;
    using Metric = typename Config::Metric;

    // Auxiliary classes first: the computer's signatures and its default
    // configuration object need them.
    bind_classic_enum<Metric>(m, aux_name("DistanceMetric", owner),
                              {{"EUCLIDEAN", Metric::EUCLIDEAN},
                               {"MANHATTAN", Metric::MANHATTAN},
                               {"COSINE", Metric::COSINE},
                               {"CHEBYSHEV", Metric::CHEBYSHEV}});

    py::class_<Config> config(m, aux_name("DistanceConfig", owner).c_str());
    config.def(py::init<>());
    // Only an instance of this precision's own metric class is accepted; the other precision's
    // twin or a plain int is a TypeError.
    def_enum_property(config, "metric", &Config::metric);
    def_value_property(config, "use_simd", &Config::use_simd);
    def_value_property(config, "use_openmp", &Config::use_openmp);
    // Stored as converted, with no range test, and copied into a computer only when one is
    // constructed.
    def_value_property(config, "block_size", &Config::block_size);

    py::class_<Computer> computer(m, owner.c_str());
    def_config_constructor<Computer, Config>(computer);
    computer.def(
        "compute",
        [](const Computer& self, ArrayArg<T> points, std::size_t n_points, std::size_t dim) {
            // Validation runs before any output exists: with n_points 3 and dim 2, a flat array of
            // 6 values is read as three rows, while a 5-value array fails with "points size must
            // equal rows * dim".
            return call_with_points<T>(std::move(points), n_points, dim, "points", [&](std::span<const T> rows) {
                // compute_into writes the n_points by n_points matrix straight into the new
                // array's buffer, and the validated array stays alive until this lambda returns.
                return filled_matrix_array<T>(n_points, n_points, "n_points",
                                              [&](T* out) { self.compute_into(rows, n_points, dim, out); });
            });
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"), "Compute full distance matrix");
    computer.def(
        "compute_pairwise",
        [](const Computer& self, ArrayArg<T> set_a, std::size_t n_a, ArrayArg<T> set_b, std::size_t n_b,
           std::size_t dim) {
            return call_with_point_sets<T>(std::move(set_a), n_a, "set_a", std::move(set_b), n_b, "set_b", dim,
                                           [&](std::span<const T> a, std::span<const T> b) {
                                               // Both sets share dim, so with n_a 2 and n_b 5 the
                                               // result is a 2 by 5 array filled in place by
                                               // compute_pairwise_into.
                                               return filled_matrix_array<T>(n_a, n_b, "n_a, n_b", [&](T* out) {
                                                   self.compute_pairwise_into(a, n_a, b, n_b, dim, out);
                                               });
                                           });
        },
        py::arg("set_a"), py::arg("n_a"), py::arg("set_b"), py::arg("n_b"), py::arg("dim"));
}

}  // namespace

// Float is registered before double, and each call adds its own metric, configuration and computer
// classes under names ending in the owner's name.
void bind_distance_matrix_computers(py::module_& m) {
    bind_distance_matrix_computer<float>(m, "DistanceMatrixComputerF");
    bind_distance_matrix_computer<double>(m, "DistanceMatrixComputerD");
}

}  // namespace kelvo::bindings::mapper
