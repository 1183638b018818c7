#include "serialization/files/npy_header_scan.hpp"

#include <cstddef>

namespace kelvo::io::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) noexcept {
    while (i < t.size() && isSpace(t[i])) ++i;
    return i;
}

/// Position just after `key`, optional whitespace, ':' and optional
/// whitespace, for the key occurrence at `at`; npos when no ':' follows.
std::size_t afterKeyColon(std::string_view t, std::size_t at, std::size_t key_len) noexcept {
    std::size_t i = skipSpace(t, at + key_len);
    if (i >= t.size() || t[i] != ':') return npos;
    return skipSpace(t, i + 1);
}

// The regular expressions are deterministic up to their final group: every
// '\s*' is followed by a token that is not whitespace, so it takes the whole
// whitespace run.  Candidates are tried from the left; the first that
// matches is the leftmost match.

void scanDescr(std::string_view t, NpyHeaderFields& out) noexcept {
    constexpr std::string_view key = "'descr'";
    for (std::size_t at = t.find(key); at != npos; at = t.find(key, at + 1)) {
        const std::size_t i = afterKeyColon(t, at, key.size());
        if (i == npos || i >= t.size() || t[i] != '\'') continue;
        // [^']+ then ': the run up to the next quote, at least one byte.
        const std::size_t close = t.find('\'', i + 1);
        if (close == npos) return;  // no later candidate can close either
        if (close == i + 1) continue;
        out.has_descr = true;
        out.descr = t.substr(i + 1, close - i - 1);
        return;
    }
}

void scanFortranOrder(std::string_view t, NpyHeaderFields& out) noexcept {
    constexpr std::string_view key = "'fortran_order'";
    for (std::size_t at = t.find(key); at != npos; at = t.find(key, at + 1)) {
        const std::size_t i = afterKeyColon(t, at, key.size());
        if (i == npos) continue;
        const std::string_view rest = t.substr(i);
        if (rest.starts_with("True") || rest.starts_with("False")) {
            out.has_fortran_order = true;
            out.fortran_order = rest.starts_with("True");
            return;
        }
    }
}

void scanShape(std::string_view t, NpyHeaderFields& out) noexcept {
    constexpr std::string_view key = "'shape'";
    // A failed candidate scanned up to `dead_end` (a carriage return, a
    // newline or the end) without reaching ')': any candidate whose group
    // starts before that point fails the same way.
    std::size_t dead_end = 0;
    bool have_dead_end = false;
    for (std::size_t at = t.find(key); at != npos; at = t.find(key, at + 1)) {
        std::size_t i = afterKeyColon(t, at, key.size());
        if (i == npos || i >= t.size() || t[i] != '(') continue;
        const std::size_t start = skipSpace(t, i + 1);
        if (have_dead_end && start <= dead_end) continue;
        // Lazy group: the first end q such that whitespace then ')' follows;
        // the group may not contain a carriage return or newline.
        std::size_t next_non_space = start;  // first non-whitespace at or after q
        for (std::size_t q = start;; ++q) {
            if (next_non_space < q) next_non_space = q;
            next_non_space = skipSpace(t, next_non_space);
            if (next_non_space < t.size() && t[next_non_space] == ')') {
                out.has_shape = true;
                out.shape = t.substr(start, q - start);
                return;
            }
            if (q >= t.size() || t[q] == '\r' || t[q] == '\n') {
                dead_end = q;
                have_dead_end = true;
                break;
            }
        }
    }
}

}  // namespace

NpyHeaderFields scanNpyHeaderText(std::string_view text) noexcept {
    NpyHeaderFields out;
    scanDescr(text, out);
    scanFortranOrder(text, out);
    scanShape(text, out);
    return out;
}

}  // namespace kelvo::io::detail
