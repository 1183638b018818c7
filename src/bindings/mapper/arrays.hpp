#pragma once
// Array arguments and array results of kelvo_mapper.
//
// Every method of the module that takes a point cloud (or a diagram batch)
// declares the argument as `ArrayArg<T>` and then validates it here before the
// library sees it.  Every flat numeric result leaves through
// `matrix_to_array`.
//
// Conversion of `ArrayArg<T>` and the result helpers are shared with the
// other modules (bindings/common/arrays.hpp).  All arguments of a call are
// converted before any validation below runs, so a call with an
// unconvertible argument and a bad array reports the TypeError.
//
// Validation, `points_array_to_span(array, rows, dim, name)`, strictly in this
// order; each failure is std::invalid_argument (ValueError in Python) whose
// text is `name` followed by:
//   1. rows == 0                                 " row count must be positive"
//   2. dim == 0                                  " dimension must be positive"
//   3. rows * dim does not fit in 64 bits        " shape overflows size_t"
//   4. number of dimensions is neither 1 nor 2   " must be a rank-1 flat or rank-2 array"
//   5. element count != rows * dim               " size must equal rows * dim"
//   6. 2-D and extents != (rows, dim)            " shape must match rows and dim"
//   7. a value that is NaN or infinite           " must contain only finite values"
// Only the first failing test is reported.  A 1-D array of rows * dim values
// is read as rows consecutive rows of dim values.
//
// Usage in a binding (the span keeps the possibly converted array alive):
//
//     .def("compute", [](const Computer& self, ArrayArg<float> points,
//                        std::size_t n_points, std::size_t dim) {
//         auto span = points_array_to_span(std::move(points), n_points, dim, "points");
//         auto out = self.compute(span.view(), n_points, dim);
//         return matrix_to_array(out, n_points, n_points);
//     }, py::arg("points"), py::arg("n_points"), py::arg("dim"))
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cmath>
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

#include "bindings/common/arrays.hpp"

namespace kelvo::bindings::mapper {

namespace py = pybind11;

/// A validated array argument: the (possibly converted) array, held for as long
/// as the span lives, and the flat row-major view of its rows * dim values.
/// Value j of row i is data[i * dim + j].
template <typename T>
struct PointsSpan {
    ArrayArg<T> array;
    const T* data = nullptr;
    std::size_t size = 0;

    /// The span handed to the library.
    std::span<const T> view() const noexcept { return {data, size}; }
};

/// a * b as an unsigned 64-bit value; 0 when b is 0.  Throws
/// std::invalid_argument(name + " shape overflows size_t") when the product
/// does not fit.
inline std::size_t checked_shape_product(std::size_t a, std::size_t b, std::string_view name) {
    if (b == 0) return 0;
    if (a > std::numeric_limits<std::size_t>::max() / b) {
        throw std::invalid_argument(std::string(name) + " shape overflows size_t");
    }
    return a * b;
}

/// Returns normally when all `count` values are finite; otherwise throws
/// std::invalid_argument(name + " must contain only finite values") at the
/// first NaN or infinity.  One read of each value.
template <typename T>
void require_finite_values(const T* data, std::size_t count, std::string_view name) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>,
                  "require_finite_values is for float and double values");
    // A value is NaN or infinite exactly when its magnitude bits (sign
    // cleared) are at least the all-ones exponent pattern.  The running
    // maximum of those bits is an integer reduction, which vectorises under
    // strict floating-point rules; blocks keep the scan cache-friendly and let
    // a bad value stop it early.
    using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
    constexpr Bits kMagnitude = std::numeric_limits<Bits>::max() >> 1;
    constexpr Bits kExponent = std::is_same_v<T, float> ? Bits(0x7f800000u) : Bits(0x7ff0000000000000ull);
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t end = std::min(count, start + kBlock);
        Bits worst = 0;
        for (std::size_t i = start; i < end; ++i) {
            const Bits magnitude = std::bit_cast<Bits>(data[i]) & kMagnitude;
            worst = magnitude > worst ? magnitude : worst;
        }
        if (worst >= kExponent) {
            throw std::invalid_argument(std::string(name) + " must contain only finite values");
        }
    }
}

/// Validates a converted array argument against the row count and dimension
/// passed by the caller (checks and messages in the file comment) and returns
/// the span the library reads.  `array` is moved into the result.
template <typename T>
PointsSpan<T> points_array_to_span(ArrayArg<T> array, std::size_t rows, std::size_t dim, std::string_view name) {
    const std::string prefix(name);
    if (rows == 0) throw std::invalid_argument(prefix + " row count must be positive");
    if (dim == 0) throw std::invalid_argument(prefix + " dimension must be positive");
    const std::size_t expected = checked_shape_product(rows, dim, name);

    const auto ndim = array.ndim();
    if (ndim != 1 && ndim != 2) {
        throw std::invalid_argument(prefix + " must be a rank-1 flat or rank-2 array");
    }
    const auto element_count = static_cast<std::size_t>(array.size());
    if (element_count != expected) {
        throw std::invalid_argument(prefix + " size must equal rows * dim");
    }
    if (ndim == 2 &&
        (static_cast<std::size_t>(array.shape(0)) != rows || static_cast<std::size_t>(array.shape(1)) != dim)) {
        throw std::invalid_argument(prefix + " shape must match rows and dim");
    }
    const T* data = array.data();
    require_finite_values(data, expected, name);

    PointsSpan<T> out;
    out.array = std::move(array);
    out.data = data;
    out.size = expected;
    return out;
}

/// Validates one array argument against (rows, dim) under `name`, then runs
/// `call(span)` on the rows the library reads.  The possibly converted array
/// is held only until `call` returns; its result is returned by value.
template <typename T, typename Call>
auto call_with_points(ArrayArg<T> array, std::size_t rows, std::size_t dim, std::string_view name, Call&& call) {
    const auto points = points_array_to_span<T>(std::move(array), rows, dim, name);
    return std::forward<Call>(call)(points.view());
}

/// The same for the two array arguments of a cross computation, which share
/// the dimension: the first is validated completely before the second, so
/// when both are bad the error names the first.
template <typename T, typename Call>
auto call_with_point_sets(ArrayArg<T> first, std::size_t first_rows, std::string_view first_name, ArrayArg<T> second,
                          std::size_t second_rows, std::string_view second_name, std::size_t dim, Call&& call) {
    const auto a = points_array_to_span<T>(std::move(first), first_rows, dim, first_name);
    const auto b = points_array_to_span<T>(std::move(second), second_rows, dim, second_name);
    return std::forward<Call>(call)(a.view(), b.view());
}

}  // namespace kelvo::bindings::mapper
