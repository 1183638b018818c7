#pragma once
// Input and result checks shared by every distance and neighbour operation.
//
// Every public operation validates sizes and coordinates before it computes.
// A coordinate must be finite and bounded by a safe limit L(T, dim) chosen so
// that, for two validated vectors of length dim, no sum of squared
// differences, dot product, squared norm or sum of absolute differences can
// overflow T.  Messages are the caller's name followed by a fixed suffix.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::algorithms {

namespace detail {

inline std::string join_message(std::string_view what, std::string_view suffix) {
    std::string msg;
    msg.reserve(what.size() + suffix.size());
    msg.append(what);
    msg.append(suffix);
    return msg;
}

/// Near the square root of the largest finite T; see safe_distance_limit.
template <typename T>
constexpr long double safe_square_constant() noexcept;

template <>
constexpr long double safe_square_constant<float>() noexcept {
    // 2^64 - 2^39 - 2^13: the double nearest sqrt(FLT_MAX), kept as a double.
    return static_cast<long double>(18446743523953729536.0);
}

template <>
constexpr long double safe_square_constant<double>() noexcept {
    // 2^512 - 2^458: the long double nearest sqrt(DBL_MAX).
    return 0x1p512L - 0x1p458L;
}

template <>
constexpr long double safe_square_constant<long double>() noexcept {
    // (2^64 - 1) * 2^8128.
    return (0x1p64L - 1.0L) * 0x1p8128L;
}

}  // namespace detail

/// Largest coordinate magnitude allowed in a vector of length dim.
/// dim = 0 allows every finite value; otherwise 0.5 * sqrt(S_T / dim) in
/// long double.
template <typename T>
inline long double safe_distance_limit(std::size_t dim) noexcept {
    if (dim == 0) {
        return static_cast<long double>(std::numeric_limits<T>::max());
    }
    const long double d = static_cast<long double>(static_cast<std::uint64_t>(dim));
    return 0.5L * std::sqrt(detail::safe_square_constant<T>() / d);
}

/// a * b, or std::invalid_argument "<what> size overflows size_t".
inline std::size_t checked_size_product(std::size_t a, std::size_t b, std::string_view what) {
    if (b == 0) {
        return 0;
    }
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw std::invalid_argument(detail::join_message(what, " size overflows size_t"));
    }
    return out;
}

/// Every one of the first `count` values must be finite and within
/// safe_distance_limit<T>(dim); the first failing value decides the message.
template <typename T>
inline void check_distance_values(const T* values, std::size_t count, std::size_t dim, std::string_view what) {
    const long double limit = safe_distance_limit<T>(dim);
    for (std::size_t i = 0; i < count; ++i) {
        const T v = values[i];
        if (!std::isfinite(v)) {
            throw std::invalid_argument(detail::join_message(what, " values must be finite"));
        }
        if (std::fabs(static_cast<long double>(v)) > limit) {
            throw std::invalid_argument(detail::join_message(what, " values exceed safe distance range"));
        }
    }
}

/// Validates a row-major block of rows x dim values.  dim = 0 accepts
/// anything; values beyond rows * dim are neither read nor tested.
template <typename T>
inline void check_span_shape(std::span<const T> data, std::size_t rows, std::size_t dim, std::string_view what) {
    if (dim == 0) {
        return;
    }
    std::size_t count = 0;
    if (__builtin_mul_overflow(rows, dim, &count)) {
        throw std::invalid_argument(detail::join_message(what, " shape overflows size_t"));
    }
    if (data.size() < count) {
        throw std::invalid_argument(detail::join_message(what, " span is smaller than rows * dim"));
    }
    check_distance_values(data.data(), count, dim, what);
}

/// The pair check of the metric classes: equal lengths, then each vector
/// against the limit for its own length.
template <typename T>
inline void check_distance_vectors(std::span<const T> a, std::span<const T> b) {
    if (a.size() != b.size()) {
        throw std::invalid_argument("distance vectors must have matching dimensions");
    }
    const std::size_t n = a.size();
    check_distance_values(a.data(), n, n, "distance vector");
    check_distance_values(b.data(), n, n, "distance vector");
}

/// x when finite, else std::overflow_error "<what> overflowed".
template <typename T>
inline T check_distance_result(std::string_view what, T x) {
    if (!(std::fabs(x) <= std::numeric_limits<T>::max())) {
        throw std::overflow_error(detail::join_message(what, " overflowed"));
    }
    return x;
}

/// n_rows + 1, the length of a CSR row pointer vector.
inline std::size_t row_ptr_size(std::size_t n_rows) {
    if (n_rows == std::numeric_limits<std::size_t>::max()) {
        throw std::invalid_argument("sparse row_ptr size overflows size_t");
    }
    return n_rows + 1;
}

}  // namespace kelvo::algorithms
