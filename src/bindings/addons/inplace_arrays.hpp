#pragma once
// Array arguments of the in-place routines of kelvo_addons (simd_nn,
// filtration): a row-major contiguous float64 ndarray is changed in place and
// returned as the same object; anything else is converted by NumPy into a new
// array first.  A read-only float64 contiguous array is refused rather than
// written into.
#include <pybind11/numpy.h>

#include <string>

namespace kelvo::bindings::addons {

using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

/// The array's buffer for writing; ValueError naming `name` when it is read-only.
inline double* writable_buffer(DoubleArray& a, const char* name) {
    if (!a.writeable()) {
        throw pybind11::value_error(std::string(name) +
                                    " is a read-only array and cannot be changed in place; "
                                    "pass a writeable array (for example a copy)");
    }
    return a.mutable_data();
}

}  // namespace kelvo::bindings::addons
