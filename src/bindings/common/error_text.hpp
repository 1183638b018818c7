#pragma once
// Text of the RuntimeError raised for a failed value-or-error result, and
// texts that Python can take as they are.
#include <cstddef>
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

/// `text` with every byte that is not part of a well-formed UTF-8 sequence
/// written as \xNN.  Python decodes an exception's text as UTF-8 and raises
/// UnicodeDecodeError instead when it cannot; a text that quotes a file's
/// bytes or a bytes path goes through here first.
inline std::string valid_utf8_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xbf;  // range of the second byte
        if (c < 0x80)
            len = 1;
        else if (c >= 0xc2 && c <= 0xdf)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;  // no overlong forms
            if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;  // nothing beyond U+10FFFF
        }
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
        }
    }
    return out;
}

}  // namespace kelvo::bindings
