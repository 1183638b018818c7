/*
 * Builds expected byte strings for the serialization tests: little-endian integers, text with a
 * u16 length prefix, and concatenations of these. It also makes a SerializationContext from a
 * schema version and captures standard error around a call.
 */
#pragma once
// Small helpers shared by the PH5/PH6 artifact tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serialization/core/serializer.hpp"

namespace artifact_test {

using kelvo::serialization::Bytes;

inline Bytes fromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the low byte first, so 65536 gives {0, 0, 1, 0}.
inline Bytes u32le(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes u16le(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

/// A u16 length and the text.
inline Bytes lengthPrefixed(const std::string& s) {
    // The cast wraps lengths above 65535; "ab" gives {2, 0, 'a', 'b'}.
    return concat({u16le(static_cast<std::uint16_t>(s.size())), fromText(s)});
}

// The format defaults to FLATBUFFERS when only the version numbers are given.
inline kelvo::serialization::SerializationContext context(
    std::uint32_t ma, std::uint32_t mi, std::uint32_t pa,
    kelvo::serialization::SerializationFormat f = kelvo::serialization::SerializationFormat::FLATBUFFERS) {
    return kelvo::serialization::SerializationContext(f, kelvo::serialization::SchemaVersion(ma, mi, pa));
}

/// Runs `action` and returns what it wrote to standard error.
template <typename F>
std::string capturedStderr(F&& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

}  // namespace artifact_test
