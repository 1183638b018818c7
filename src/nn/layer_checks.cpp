/*
 * Builds the exception texts of the layer checks, each joining a location and a fixed text with ":
 * ".
 */
#include "nn/layer_checks.hpp"

namespace kelvo::nn::detail {

namespace {
std::string message(std::string_view where, std::string_view what) {
    std::string text;
    // The reserve matches the final length exactly, so the appends below never reallocate.
    text.reserve(where.size() + 2 + what.size());
    text.append(where).append(": ").append(what);
    return text;
}
}  // namespace

void throw_invalid_argument(std::string_view where, std::string_view what) {
    throw std::invalid_argument(message(where, what));
}

void throw_length_error(std::string_view where, std::string_view what) {
    throw std::length_error(message(where, what));
}

// count_mismatch("expected ", 6, 5) gives "expected 6, got 5".
std::string count_mismatch(std::string_view prefix, std::uint64_t expected, std::uint64_t actual) {
    std::string text(prefix);
    text.append(std::to_string(expected)).append(", got ").append(std::to_string(actual));
    return text;
}

}  // namespace kelvo::nn::detail
