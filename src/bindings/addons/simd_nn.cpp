// kelvo_addons.simd_nn: in-place activation functions over float64 arrays.
//
// Every function takes a row-major contiguous float64 array.  Such an ndarray
// is worked on directly and returned as the same object; anything else
// (lists, scalars, other dtypes, strided or column-major arrays) is converted
// by NumPy into a new array, which is changed and returned while the caller's
// object stays as it was.  A read-only float64 contiguous array is refused
// with ValueError rather than written into.  A writeable array whose buffer
// is not aligned for doubles is worked on through an aligned copy that is
// written back, so it is still changed in place.
#include <pybind11/numpy.h>

#include <string>

#include "bindings/addons/inplace_arrays.hpp"
#include "bindings/addons/registrations.hpp"
#include "core/kernels/activation.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

template <void (*Routine)(double*, std::size_t)>
DoubleArray apply_in_place(DoubleArray data) {
    run_in_place(data, "data", Routine);
    return data;
}

}  // namespace

void register_simd_nn(py::module_& m) {
    m.def("relu", &apply_in_place<&kelvo::nn::simdReLU>, py::arg("data"),
          "Apply ReLU in-place to a numpy array of doubles, return the array");
    m.def("sigmoid", &apply_in_place<&kelvo::nn::simdSigmoid>, py::arg("data"),
          "Apply sigmoid in-place to a numpy array of doubles, return the array");
    m.def("tanh", &apply_in_place<&kelvo::nn::simdTanh>, py::arg("data"),
          "Apply tanh in-place to a numpy array of doubles, return the array");
    m.def(
        "batch_norm",
        [](DoubleArray data, double mean, double std_inv) {
            run_in_place(data, "data",
                         [mean, std_inv](double* p, std::size_t n) { kelvo::nn::simdBatchNorm(p, n, mean, std_inv); });
            return data;
        },
        py::arg("data"), py::arg("mean"), py::arg("std_inv"),
        "Apply batch normalization in-place: (x - mean) * std_inv");
    m.def("softmax", &apply_in_place<&kelvo::nn::simdSoftmax>, py::arg("data"),
          "Apply softmax in-place to a 1D numpy array of doubles, return the array");
}

}  // namespace kelvo::bindings::addons
