/*
 * Builds escaped text by appending to a caller's string: JSON strings, JSON numbers, doubles
 * written the same way under any locale, and logfmt tokens. appendLogfmtToken scans the token
 * first and, at the first character that needs quoting, hands the whole token to the quoted form,
 * which uses the JSON string escaping.
 */
#include "runtime/error/error_text.hpp"

#include <cmath>
#include <locale>
#include <sstream>

namespace kelvo::error::text {

namespace {

// Covers bytes 0x00 to 0x1f and DEL; bytes 0x80 and above are not control bytes here, so UTF-8
// sequences pass through unchanged.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (isControl(c)) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void appendDouble(std::string& out, double value) {
    std::ostringstream os;
    // The classic locale keeps the decimal point a dot and adds no digit grouping, whatever global
    // locale the program has set.
    os.imbue(std::locale::classic());
    os << value;
    out += os.str();
}

void appendJsonNumber(std::string& out, double value) {
    // JSON has no spelling for NaN or infinity, so these values are written as null.
    if (std::isfinite(value)) {
        appendDouble(out, value);
    } else {
        out += "null";
    }
}

void appendLogfmtToken(std::string& out, std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The first such character ends the scan, and the whole of s is quoted, not just the part
        // that follows.
        if (c == ' ' || c == '=' || c == '"' || isControl(c)) {
            appendLogfmtQuoted(out, s);
            return;
        }
    }
    out += s;
}

}  // namespace kelvo::error::text
