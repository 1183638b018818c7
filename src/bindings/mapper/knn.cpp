// KNNComputerF / KNNComputerD: brute-force k-nearest neighbours from Python,
// with their enumerations, configuration and result classes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/containers.hpp"
#include "bindings/mapper/arrays.hpp"
#include "bindings/mapper/enums.hpp"
#include "bindings/mapper/registrations.hpp"
#include "distance/knn.hpp"

namespace kelvo::bindings::mapper {
namespace {

// Enumerations come before the configuration because its enum properties name them, and the
// configuration comes before the computer because the computer's default configuration argument is
// made at registration.
template <typename T>
void bind_knn_computer(py::module_& m, const std::string& owner) {
    using Computer = kelvo::algorithms::KNNComputer<T>;
    using Config = typename Computer::Config;
    using Algorithm = typename Config::Algorithm;
    using Metric = typename Config::Metric;
    using Result = typename Computer::Result;
    // A different index type in the library's result stops the build here, instead of changing the
    // element type of indices and to_numpy.
    static_assert(std::is_same_v<typename decltype(Result::indices)::value_type, std::uint64_t>,
                  "neighbour indices leave as uint64");

    bind_classic_enum<Algorithm>(m, aux_name("KNNAlgorithm", owner), {{"BRUTE_FORCE", Algorithm::BRUTE_FORCE}});
    // Three metrics, without CHEBYSHEV; these classes are separate from the distance computer's,
    // so a distance metric value cannot be assigned here.
    bind_classic_enum<Metric>(
        m, aux_name("KNNMetric", owner),
        {{"EUCLIDEAN", Metric::EUCLIDEAN}, {"MANHATTAN", Metric::MANHATTAN}, {"COSINE", Metric::COSINE}});

    // The four reserved fields keep their defaults: no property reaches them.
    py::class_<Config> config(m, aux_name("KNNConfig", owner).c_str());
    config.def(py::init<>());
    // k is stored without a range test; the result carries its own k, and to_numpy shapes its
    // arrays by that value, not by this field.
    def_value_property(config, "k", &Config::k);
    def_enum_property(config, "algorithm", &Config::algorithm);
    def_enum_property(config, "metric", &Config::metric);
    def_value_property(config, "use_openmp", &Config::use_openmp);

    // Results come only from compute / compute_query (no Python constructor).
    py::class_<Result> result(m, aux_name("KNNResult", owner).c_str());
    // Each read copies the vector into a new Python list, so editing that list leaves the result
    // unchanged.
    result.def_property_readonly("distances", [](const Result& r) -> std::vector<T> { return r.distances; });
    result.def_property_readonly("indices", [](const Result& r) -> std::vector<std::uint64_t> { return r.indices; });
    result.def_property_readonly("n_points", [](const Result& r) { return r.n_points; });
    result.def_property_readonly("k", [](const Result& r) { return r.k; });
    // Both arrays are copies shaped (n_points, k) from the result's own fields: with n_points 4
    // and k 3, each vector must hold 12 values.
    result.def("to_numpy", [](const Result& r) {
        // Indices first: a mismatch in either vector is reported before any
        // array is handed out.
        auto indices = matrix_to_array(r.indices, r.n_points, r.k);
        auto distances = matrix_to_array(r.distances, r.n_points, r.k);
        // Returned as (distances, indices), the reverse of the order in which they were built.
        return std::make_pair(std::move(distances), std::move(indices));
    });

    py::class_<Computer> computer(m, owner.c_str());
    def_config_constructor<Computer, Config>(computer);
    computer.def(
        "compute",
        [](const Computer& self, ArrayArg<T> points, std::size_t n_points, std::size_t dim) {
            // The library's result is moved into the new Python object.
            return call_with_points<T>(std::move(points), n_points, dim, "points",
                                       [&](std::span<const T> rows) { return self.compute(rows, n_points, dim); });
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"), "Compute k-NN for all points");
    computer.def(
        "compute_query",
        [](const Computer& self, ArrayArg<T> reference, std::size_t n_ref, ArrayArg<T> queries, std::size_t n_query,
           std::size_t dim) {
            // The reference set is validated first and the queries second against the shared dim,
            // with error texts prefixed "reference" and "queries"; both arrays are held until
            // compute_query returns.
            return call_with_point_sets<T>(std::move(reference), n_ref, "reference", std::move(queries), n_query,
                                           "queries", dim, [&](std::span<const T> ref, std::span<const T> qry) {
                                               return self.compute_query(ref, n_ref, qry, n_query, dim);
                                           });
        },
        py::arg("reference"), py::arg("n_ref"), py::arg("queries"), py::arg("n_query"), py::arg("dim"));
}

}  // namespace

// Float first, then double; each precision gets its own enumeration, configuration, result and
// computer classes.
void bind_knn_computers(py::module_& m) {
    bind_knn_computer<float>(m, "KNNComputerF");
    bind_knn_computer<double>(m, "KNNComputerD");
}

}  // namespace kelvo::bindings::mapper
