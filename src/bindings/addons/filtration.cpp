// kelvo_addons.filtration: thresholding of filtration values and sorting of
// (birth, death) rows.  Array arguments follow the same rules as simd_nn: a
// row-major contiguous float64 ndarray is changed in place and returned as the
// same object, anything else is converted into a new array first, and a
// read-only float64 contiguous array is refused with ValueError (see
// inplace_arrays.hpp for arrays whose buffer is not aligned for doubles).
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/addons/inplace_arrays.hpp"
#include "bindings/addons/registrations.hpp"
#include "core/kernels/filtration.hpp"
#include "persistence/records.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

void register_filtration(py::module_& m) {
    m.def(
        "batch_filter_values",
        [](DoubleArray values, std::uint64_t start_dim, std::uint64_t end_dim, double threshold) {
            run_in_place(values, "values", [=](double* p, std::size_t n) {
                kelvo::filtration::simdBatchFilterValues(p, n, start_dim, end_dim, threshold);
            });
            return values;
        },
        py::arg("values"), py::arg("start_dim"), py::arg("end_dim"), py::arg("threshold"),
        "Filter values below threshold to zero (SIMD-accelerated, in-place)");
    m.def(
        "sort_pairs_by_birth",
        [](DoubleArray pairs) {
            if (pairs.ndim() != 2 || pairs.shape(1) != 2) {
                throw py::value_error("pairs must be a 2D array with shape (N, 2): [birth, death]");
            }
            const auto n = static_cast<std::size_t>(pairs.shape(0));
            run_in_place(pairs, "pairs", [n](double* p, std::size_t) {
                std::vector<kelvo::Pair> records(n);
                for (std::size_t i = 0; i < n; ++i) {
                    records[i].birth = p[2 * i];
                    records[i].death = p[2 * i + 1];
                    records[i].dimension = 0;
                    records[i].birth_simplex = -1;
                    records[i].death_simplex = -1;
                }
                kelvo::filtration::simdSortPairsByBirth(records.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    p[2 * i] = records[i].birth;
                    p[2 * i + 1] = records[i].death;
                }
            });
            return pairs;
        },
        py::arg("pairs"), "Sort persistence pairs in-place by birth time (accepts Nx2 numpy array)");
}

}  // namespace kelvo::bindings::addons
