#pragma once
// Argument checks shared by the diagram layers (DiagramConv1D, LandscapeLayer,
// DiagramVectorizer).  Internal to the layer code: not exported, no binding.
//
// Every message has the form  where + ": " + what, where `where` is
// "Class::member" without namespace or template argument (a constructor is
// "Class::Class") and `what` is a fixed text, a name followed by a fixed
// suffix, or a prefix, the expected count, ", got " and the actual count.
// Counts are written by std::to_string of a 64-bit unsigned value.
//
// Exception kinds:
//   std::invalid_argument  bad configuration value, size mismatch, a value that
//                          fails the value test, a non-finite statistic;
//   std::length_error      a product of sizes that overflows 64 bits or exceeds
//                          the largest element count of std::vector<T>, and a
//                          pair count beyond the 32-bit index range.
//
// Value test: a value passes when it is finite and its magnitude is at most
// L_T = sqrt(max finite T) / 4, evaluated in extended precision.  No value of T
// lies strictly between L_T and the next power of two above it (2^62 for float,
// 2^510 for double), so the test is exactly |x| < 2^62 (float) and
// |x| < 2^510 (double).  Comparing against L_T rounded to double would wrongly
// accept 2^510, which is why the limit is kept as a power of two here.  The
// limit keeps every sum and product of two validated values far from overflow.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvo::nn::detail {

[[noreturn]] void throw_invalid_argument(std::string_view where, std::string_view what);
[[noreturn]] void throw_length_error(std::string_view where, std::string_view what);

/// "prefix" + expected + ", got " + actual.
std::string count_mismatch(std::string_view prefix, std::uint64_t expected, std::uint64_t actual);

/// The largest element count a std::vector<T> can hold: 2^61 - 1 for float,
/// 2^60 - 1 for double.
template <typename T>
inline constexpr std::uint64_t kMaxVectorCount =
    static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);

/// The exclusive bound of the value test: 2^62 for float, 2^510 for double.
template <typename T>
inline constexpr T kSafeMagnitudeBound = [] {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(std::uint64_t{1} << 62);
    } else {
        double v = 1.0;
        for (int i = 0; i < 510; ++i) v *= 2.0;
        return v;
    }
}();

/// a * b in 64-bit unsigned arithmetic; false when the product overflows.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_mul_overflow(a, b, &out);
}

/// True when the value is finite and its magnitude is within the safe limit.
/// NaN fails the comparison, and so do both infinities.
template <typename T>
inline bool is_finite_safe(T value) noexcept {
    return std::fabs(value) < kSafeMagnitudeBound<T>;
}

/// Throws invalid_argument(where: name + " contains non-finite or unsafe
/// values") when a value fails the value test; returns normally otherwise
/// (always for an empty span).  One read of each value, never a copy.
template <typename T>
void check_finite_safe(std::span<const T> values, std::string_view where, std::string_view name) {
    // Blocks are scanned without an early exit so the loop vectorises; the
    // first failing block ends the scan.
    constexpr std::size_t kBlock = 512;
    const T* data = values.data();
    const std::size_t count = values.size();
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t end = count - start < kBlock ? count : start + kBlock;
        bool ok = true;
        for (std::size_t i = start; i < end; ++i) ok &= is_finite_safe(data[i]);
        if (!ok) throw_invalid_argument(where, std::string(name) + " contains non-finite or unsafe values");
    }
}

/// Verifies a diagram batch: batch_size * n_pairs triples, every value passing
/// the value test.  Messages, first failing step wins:
///   length_error     "diagram shape size overflows"   (3 * batch_size * n_pairs does not fit)
///   invalid_argument "diagram size mismatch; expected E, got M"
///   invalid_argument "diagram contains non-finite or unsafe values"
/// With n_pairs 0 the span must be empty whatever batch_size is.
template <typename T>
void check_diagram_layout(std::span<const T> diagram, std::size_t batch_size, std::size_t n_pairs,
                          std::string_view where) {
    std::uint64_t expected = 0;
    if (n_pairs != 0) {
        std::uint64_t pairs = 0;
        if (!checked_mul(batch_size, n_pairs, pairs) || pairs > 0x5555555555555555ULL) {
            throw_length_error(where, "diagram shape size overflows");
        }
        expected = 3 * pairs;
    }
    if (diagram.size() != expected) {
        throw_invalid_argument(where, count_mismatch("diagram size mismatch; expected ", expected, diagram.size()));
    }
    check_finite_safe(diagram, where, "diagram");
}

/// Guard of the stage functions that may be called directly: the span must
/// hold at least `needed` values (needed given as a product that may
/// overflow, in which case no span can hold it).
inline void require_span_at_least(std::size_t have, bool needed_fits, std::uint64_t needed, std::string_view where,
                                  std::string_view name) {
    if (!needed_fits) {
        throw_invalid_argument(where, std::string(name) + " size too small for the given shape");
    }
    if (have < needed) {
        throw_invalid_argument(where,
                               count_mismatch(std::string(name) + " size too small; expected at least ", needed, have));
    }
}

}  // namespace kelvo::nn::detail
