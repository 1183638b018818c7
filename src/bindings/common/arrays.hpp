#pragma once
// Array arguments and array results shared by the extension modules.
//
// Conversion of an argument declared `ArrayArg<T>` (done by pybind11 while it
// matches the call's arguments, before the function body runs; NumPy's
// PyArray_FromAny with the requested dtype of T and the flags ensure-ndarray |
// C-contiguous | force-cast | aligned, any number of dimensions):
//   * None is no array: the argument does not match and the call fails with
//     TypeError (NumPy would turn None into an array holding NaN);
//   * an ndarray of dtype T, native byte order, C-contiguous and aligned for T
//     is used directly: no copy, the library reads the caller's memory;
//   * anything else NumPy can turn into an array (another dtype, a strided or
//     Fortran-ordered view, another byte order, a misaligned buffer, nested
//     sequences, scalars) becomes a new C-contiguous array of T.  Force-cast
//     permits lossy casts: float64 is rounded to float32, integers and bools
//     become floating values;
//   * when NumPy cannot convert the object its error is discarded and the
//     argument does not match: the call fails with TypeError;
//   * except when the conversion ran out of memory (a copy too large to
//     allocate, an array-like whose __array__ raised MemoryError): that
//     MemoryError ends the call as it is, because the argument was of the
//     right kind and the caller must learn what stopped it.
// `ArrayArgOf<T, Flags>` is the same with other NumPy flags (the in-place
// routines take writeable arrays without the alignment copy); every array
// argument of the modules is one of the two.
//
// A correctly typed but misaligned buffer (for example
// np.frombuffer(b, np.float32, offset=1)) is copied into an aligned array:
// the vectorised kernels behind the library must never read T values from an
// address that is not aligned for T.
//
// Numeric results leave through `matrix_to_array` (a copy of library
// memory) or `filled_matrix_array` (written in place).  Every result shape is
// checked with `require_array_fits` before NumPy is asked for the array: a
// shape whose byte size no array can have is a ValueError naming the argument
// that asked for it, never an overflowing stride computation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo::bindings {

namespace py = pybind11;

/// NumPy conversion flags of every array argument: C order, forced casting and
/// alignment for T (pybind11 adds ensure-ndarray).
inline constexpr int kArrayArgFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

/// Called right after a NumPy conversion failed (its error pending): raises
/// a MemoryError as it is (py::error_already_set), and clears any other
/// error so that the caller can report the mismatch in its own words.
inline void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
}

/// An array argument of element type T converted with NumPy `Flags`; the
/// conversion (file comment) is the type caster below.  Shown in signatures
/// as a NumPy array-like of T.
template <typename T, int Flags>
class ArrayArgOf : public py::array_t<T, Flags> {
public:
    ArrayArgOf() = default;
    explicit ArrayArgOf(py::array_t<T, Flags>&& array) : py::array_t<T, Flags>(std::move(array)) {}

    /// `src` converted by NumPy, or a null object (false) when NumPy cannot
    /// convert it; a MemoryError of the conversion is raised
    /// (clear_conversion_error).
    static ArrayArgOf convert(py::handle src) {
        PyObject* raw = py::array_t<T, Flags>::raw_array_t(src.ptr());
        if (raw == nullptr) clear_conversion_error();
        return ArrayArgOf(py::reinterpret_steal<py::array_t<T, Flags>>(raw));
    }
};

/// The declared type of an array argument of element type T.
template <typename T>
using ArrayArg = ArrayArgOf<T, kArrayArgFlags>;

/// Throws ValueError "<what>: the result of shape (a, b, ...) with N-byte
/// elements exceeds the largest possible array" when NumPy could not make an
/// array of `shape` with elements of `itemsize` bytes: an extent beyond the
/// largest signed size, or the non-zero extents times the element size beyond
/// it (NumPy's own limit; the strides of such a shape overflow even when an
/// extent is 0).  `what` names the argument that asked for the shape.
inline void require_array_fits(std::span<const std::size_t> shape, std::size_t itemsize, std::string_view what) {
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max());
    std::size_t bytes = itemsize;
    bool fits = true;
    for (std::size_t e : shape) {
        if (e > kMax || (e != 0 && (__builtin_mul_overflow(bytes, e, &bytes) || bytes > kMax))) fits = false;
    }
    if (fits) return;
    std::string text(what);
    text += ": the result of shape (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    text += shape.size() == 1 ? ",)" : ")";
    text += " with " + std::to_string(itemsize) + "-byte elements exceeds the largest possible array";
    throw py::value_error(text);
}

/// A new uninitialised C-contiguous (rows, cols) array of T, its size checked
/// first (require_array_fits, naming `what`).
template <typename T>
py::array_t<T> new_matrix(std::size_t rows, std::size_t cols, std::string_view what) {
    const std::size_t shape[2] = {rows, cols};
    require_array_fits(shape, sizeof(T), what);
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

/// The error text used when a result's element count disagrees with its shape.
inline constexpr const char* kShapeMismatchMessage = "array shape does not match source data";

/// A new C-contiguous NumPy array of shape (rows, cols) holding a copy of the
/// `count` values at `values` (row-major).  dtype float32, float64 or uint64
/// for T = float, double, std::uint64_t (std::size_t).  Throws
/// std::runtime_error("array shape does not match source data") when
/// count != rows * cols (the product is computed without overflow: a product
/// that does not fit never matches), and the ValueError of
/// require_array_fits (naming "result") for a shape no array can have.  Zero
/// rows or zero columns give a valid empty array.
template <typename T>
py::array_t<T> matrix_to_array(const T* values, std::size_t count, std::size_t rows, std::size_t cols) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::uint64_t>,
                  "matrix_to_array is for float, double and uint64 results");
    const bool product_fits = cols == 0 || rows <= std::numeric_limits<std::size_t>::max() / cols;
    if (!product_fits || rows * cols != count || (count != 0 && values == nullptr)) {
        throw std::runtime_error(kShapeMismatchMessage);
    }
    py::array_t<T> out = new_matrix<T>(rows, cols, "result");
    if (count != 0) std::memcpy(out.mutable_data(), values, count * sizeof(T));
    return out;
}

/// A new C-contiguous NumPy array of shape (rows, cols) whose rows*cols
/// values `fill(T* out)` writes in place (the library's *_into routines), so a
/// large result is written once instead of built in a vector and copied.  A
/// shape no array can have is the ValueError of require_array_fits naming
/// `what`, raised before anything is allocated or filled.
template <typename T, typename Fill>
py::array_t<T> filled_matrix_array(std::size_t rows, std::size_t cols, std::string_view what, Fill&& fill) {
    py::array_t<T> out = new_matrix<T>(rows, cols, what);
    std::forward<Fill>(fill)(out.mutable_data());
    return out;
}

/// matrix_to_array over a whole library vector.
template <typename T>
py::array_t<T> matrix_to_array(const std::vector<T>& values, std::size_t rows, std::size_t cols) {
    return matrix_to_array(values.data(), values.size(), rows, cols);
}

}  // namespace kelvo::bindings

namespace pybind11::detail {

/// ArrayArgOf<T, Flags>: None does not match; everything else converts as
/// array_t<T, Flags> does (no conversion in the first, strict pass of
/// overload matching), but a conversion that runs out of memory raises its
/// MemoryError instead of not matching.
template <typename T, int Flags>
struct pyobject_caster<kelvo::bindings::ArrayArgOf<T, Flags>> {
    using type = kelvo::bindings::ArrayArgOf<T, Flags>;
    using Base = array_t<T, Flags>;

    bool load(handle src, bool convert) {
        if (src.is_none()) return false;
        if (!convert && !Base::check_(src)) return false;
        value = type::convert(src);
        return static_cast<bool>(value);
    }

    static handle cast(const handle& src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }
    PYBIND11_TYPE_CASTER(type, handle_type_name<Base>::name);
};

}  // namespace pybind11::detail
