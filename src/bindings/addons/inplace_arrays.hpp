#pragma once
// Array arguments of the in-place routines of kelvo_addons (simd_nn,
// filtration): a row-major contiguous float64 ndarray is changed in place and
// returned as the same object; anything else but None (a TypeError) is
// converted by NumPy into a new array first.  A read-only float64 contiguous
// array is refused rather than written into.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/common/arrays.hpp"

namespace kelvo::bindings::addons {

/// No alignment flag: a contiguous float64 array at an odd address is still
/// changed in place (through the aligned copy of run_in_place).
using DoubleArray = ArrayArgOf<double, pybind11::array::c_style | pybind11::array::forcecast>;

/// The array's buffer for writing; ValueError naming `name` when it is read-only.
inline double* writable_buffer(DoubleArray& a, const char* name) {
    if (!a.writeable()) {
        throw pybind11::value_error(std::string(name) +
                                    " is a read-only array and cannot be changed in place; "
                                    "pass a writeable array (for example a copy)");
    }
    return a.mutable_data();
}

/// Runs `routine(double* data, std::size_t count)` over all elements of `a`
/// in row-major order, writing into the caller's array (ValueError naming
/// `name` when it is read-only).  NumPy passes contiguous float64 arrays
/// through as they are, also views at an odd byte offset of a bytes-like
/// buffer; the native routines need properly aligned doubles, so such an
/// array is worked on in an aligned copy whose result is written back.  The
/// caller sees the same values either way.
template <class Routine>
void run_in_place(DoubleArray& a, const char* name, Routine&& routine) {
    double* p = writable_buffer(a, name);
    const auto n = static_cast<std::size_t>(a.size());
    if (n == 0 || reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
        routine(p, n);
        return;
    }
    std::vector<double> scratch(n);
    std::memcpy(scratch.data(), static_cast<const void*>(p), n * sizeof(double));
    routine(scratch.data(), n);
    std::memcpy(static_cast<void*>(p), scratch.data(), n * sizeof(double));
}

}  // namespace kelvo::bindings::addons
