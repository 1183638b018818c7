#pragma once
// Text pieces shared by the error event forms and the observability reports:
// JSON strings, logfmt values and doubles as a default output stream writes
// them.  Plain strings (no quote, backslash or control character) come out
// unchanged.
#include <string>
#include <string_view>

namespace kelvo::error::text {

/// Appends `s` as a JSON string: enclosed in double quotes, with `"`, `\`
/// and control characters escaped (\n \r \t \b \f, others as \u00XX).
void appendJsonString(std::string& out, std::string_view s);

/// Appends a double in general notation with six significant digits (12.5,
/// 0, 1e+06); JSON output writes a non-finite value as null.
void appendDouble(std::string& out, double value);
void appendJsonNumber(std::string& out, double value);

/// Appends a bare logfmt token: as it is, unless it holds a space, `=`, `"`
/// or a control character, in which case it is written as a quoted value.
void appendLogfmtToken(std::string& out, std::string_view s);

/// Appends a quoted logfmt value, escaped as a JSON string.
inline void appendLogfmtQuoted(std::string& out, std::string_view s) { appendJsonString(out, s); }

}  // namespace kelvo::error::text
