#pragma once
// Text of the RuntimeError raised for a failed value-or-error result.
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error_result.hpp"

namespace kelvo::bindings {

/// `prefix` followed by the result's message, or by its code in unsigned
/// decimal when the message is empty (ErrorResult::errorInfo).
template <typename T>
std::string errorResultText(const kelvo::errors::ErrorResult<T>& result, std::string_view prefix = {}) {
    std::string text(prefix);
    text += result.errorInfo().message;
    return text;
}

/// Throws std::runtime_error (RuntimeError in Python) with errorResultText
/// when the result failed; does nothing on success.
template <typename T>
void throwIfFailed(const kelvo::errors::ErrorResult<T>& result, std::string_view prefix = {}) {
    if (result.failed()) throw std::runtime_error(errorResultText(result, prefix));
}

}  // namespace kelvo::bindings
