// SchemaVersion::fromString on arbitrary text, against std::regex with the
// pattern ^(\d+)\.(\d+)\.(\d+)$ for short texts (the library's matcher must
// give the same versions without the regex engine's recursion).
#include <cstdint>
#include <cstdlib>
// libstdc++ 12's regex compiler trips a false -Wmaybe-uninitialized at -O2+
// under GCC (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>

#include "serialization/core/schema_version.hpp"

namespace ser = kelvo::serialization;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

/// Digit run to unsigned 32-bit with the per-digit overflow rule.
bool toU32(const std::string& digits, std::uint32_t& out) {
    std::uint32_t v = 0;
    for (const char c : digits) {
        const std::uint32_t d = static_cast<std::uint32_t>(c - '0');
        if (v > (UINT32_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ser::SchemaVersion v = ser::SchemaVersion::fromString(text);
    check(ser::SchemaVersion::fromString(v.toString()) == v);
    if (size <= 256) {
        static const std::regex pattern("^([0-9]+)\\.([0-9]+)\\.([0-9]+)$");
        std::smatch match;
        ser::SchemaVersion expected;
        std::uint32_t parts[3];
        if (std::regex_match(text, match, pattern) && toU32(match[1], parts[0]) && toU32(match[2], parts[1]) &&
            toU32(match[3], parts[2])) {
            expected = ser::SchemaVersion(parts[0], parts[1], parts[2]);
        }
        check(v == expected);
    }
    return 0;
}
