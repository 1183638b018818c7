#pragma once
// Array arguments and array results shared by the extension modules.
//
// Conversion of an argument declared `ArrayArg<T>` (done by pybind11 while it
// matches the call's arguments, before the function body runs; NumPy's
// PyArray_FromAny with the requested dtype of T and the flags ensure-ndarray |
// C-contiguous | force-cast | aligned, any number of dimensions):
//   * an ndarray of dtype T, native byte order, C-contiguous and aligned for T
//     is used directly: no copy, the library reads the caller's memory;
//   * anything else NumPy can turn into an array (another dtype, a strided or
//     Fortran-ordered view, another byte order, a misaligned buffer, nested
//     sequences, scalars) becomes a new C-contiguous array of T.  Force-cast
//     permits lossy casts: float64 is rounded to float32, integers and bools
//     become floating values;
//   * when NumPy cannot convert the object its error is discarded and the
//     argument does not match: the call fails with TypeError.
//
// A correctly typed but misaligned buffer (for example
// np.frombuffer(b, np.float32, offset=1)) is copied into an aligned array:
// the vectorised kernels behind the library must never read T values from an
// address that is not aligned for T.
//
// Flat numeric results leave through `matrix_to_array` (a copy of library
// memory) or `filled_matrix_array` (written in place).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo::bindings {

namespace py = pybind11;

/// NumPy conversion flags of every array argument: C order, forced casting and
/// alignment for T (pybind11 adds ensure-ndarray).
inline constexpr int kArrayArgFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

/// The declared type of an array argument of element type T.  Shown in
/// signatures as a NumPy array-like of float32 / float64.
template <typename T>
using ArrayArg = py::array_t<T, kArrayArgFlags>;

/// The error text used when a result's element count disagrees with its shape.
inline constexpr const char* kShapeMismatchMessage = "array shape does not match source data";

/// A new C-contiguous NumPy array of shape (rows, cols) holding a copy of the
/// `count` values at `values` (row-major).  dtype float32, float64 or uint64
/// for T = float, double, std::uint64_t (std::size_t).  Throws
/// std::runtime_error("array shape does not match source data") when
/// count != rows * cols (the product is computed without overflow: a product
/// that does not fit never matches) or when an extent cannot be an array
/// dimension.  Zero rows or zero columns give a valid empty array.
template <typename T>
py::array_t<T> matrix_to_array(const T* values, std::size_t count, std::size_t rows, std::size_t cols) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::uint64_t>,
                  "matrix_to_array is for float, double and uint64 results");
    constexpr auto kMaxExtent = static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max());
    const bool product_fits = cols == 0 || rows <= std::numeric_limits<std::size_t>::max() / cols;
    if (!product_fits || rows * cols != count || rows > kMaxExtent || cols > kMaxExtent ||
        (count != 0 && values == nullptr)) {
        throw std::runtime_error(kShapeMismatchMessage);
    }
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    if (count != 0) std::memcpy(out.mutable_data(), values, count * sizeof(T));
    return out;
}

/// A new C-contiguous NumPy array of shape (rows, cols) whose rows*cols
/// values `fill(T* out)` writes in place (the library's *_into routines), so a
/// large result is written once instead of built in a vector and copied.  The
/// shape is checked as matrix_to_array checks it, with the same error.
template <typename T, typename Fill>
py::array_t<T> filled_matrix_array(std::size_t rows, std::size_t cols, Fill&& fill) {
    constexpr auto kMaxExtent = static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max());
    const bool product_fits = cols == 0 || rows <= std::numeric_limits<std::size_t>::max() / cols;
    if (!product_fits || rows > kMaxExtent || cols > kMaxExtent) {
        throw std::runtime_error(kShapeMismatchMessage);
    }
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::forward<Fill>(fill)(out.mutable_data());
    return out;
}

/// matrix_to_array over a whole library vector.
template <typename T>
py::array_t<T> matrix_to_array(const std::vector<T>& values, std::size_t rows, std::size_t cols) {
    return matrix_to_array(values.data(), values.size(), rows, cols);
}

}  // namespace kelvo::bindings
