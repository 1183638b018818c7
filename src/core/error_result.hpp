#pragma once
// Value-or-error result shared by the persistence engine, the algebra and the
// serializers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo::errors {

/// Error code carried by ErrorResult: category in the high byte.
/// 0 = success; 0x101/0x401/0x501 serialization failures; 0x200 acceleration
/// path unavailable; 0x400 determinism contract cannot be satisfied; 0x600 a
/// persistence computation threw (message = exception text); 0x604 invalid
/// persistence input.
using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kSuccess = 0;
inline constexpr ErrorCode kAccelerationUnavailable = 0x200;
inline constexpr ErrorCode kDeterminismUnsatisfied = 0x400;
inline constexpr ErrorCode kPersistenceException = 0x600;
inline constexpr ErrorCode kPersistenceInvalidInput = 0x604;

/// Code and text of a failed result: the message, or the code in unsigned
/// decimal when the message is empty.
struct ErrorInfo {
    ErrorCode code = kSuccess;
    std::string message;
};

template <typename T>
struct ErrorResult {
    std::optional<T> value_;  // engaged exactly on success
    ErrorCode code = kSuccess;
    std::string message;

    ErrorResult() = default;
    ErrorResult(T v) : value_(std::move(v)), code(kSuccess) {}  // NOLINT: implicit success

    static ErrorResult success(T v) { return ErrorResult(std::move(v)); }

    static ErrorResult error(ErrorCode c, std::string_view msg) {
        ErrorResult r;
        r.code = c;
        r.message = std::string(msg);
        return r;
    }

    bool ok() const noexcept { return code == kSuccess; }
    bool failed() const noexcept { return code != kSuccess; }
    bool has_value() const noexcept { return value_.has_value() && code == kSuccess; }

    const T& value() const& {
        if (code != kSuccess || !value_) throw std::runtime_error("Attempted to access value from error result");
        return *value_;
    }
    T& value() & {
        if (code != kSuccess || !value_) throw std::runtime_error("Attempted to access value from error result");
        return *value_;
    }
    T&& value() && {
        if (code != kSuccess || !value_) throw std::runtime_error("Attempted to move value from error result");
        return std::move(*value_);
    }

    ErrorInfo errorInfo() const {
        if (!message.empty()) return ErrorInfo{code, message};
        return ErrorInfo{code, std::to_string(static_cast<unsigned long long>(code))};
    }
};

}  // namespace kelvo::errors

namespace kelvo::core {

/// Non-owning view of a flat array: data pointer then element count.
template <typename T>
struct BufferView {
    T* data = nullptr;
    std::size_t size = 0;

    BufferView() = default;
    BufferView(T* d, std::size_t n) : data(d), size(n) {}
    T* begin() const { return data; }
    T* end() const { return data + size; }
    T& operator[](std::size_t i) const { return data[i]; }
    bool empty() const { return size == 0; }
};

}  // namespace kelvo::core
