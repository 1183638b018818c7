#pragma once
// Pieces shared by the PH5/PH6 serializer and migrator: the frame
// constants, the context options that shape artifact metadata, and the
// diagnostic line on standard error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serialization/artifacts/artifact_metadata.hpp"
#include "serialization/core/serializer.hpp"

namespace kelvo::serialization::artifacts {

/// "15HP" (legacy) and "25HP" (extended) magics, little-endian u32 0x50483531 / 0x50483532.
inline constexpr std::uint8_t kLegacyMagic[4] = {0x31, 0x35, 0x48, 0x50};
inline constexpr std::uint8_t kExtendedMagic[4] = {0x32, 0x35, 0x48, 0x50};
/// Header length written by every writer, and the range a reader accepts.
inline constexpr std::size_t kHeaderLength = 128;
inline constexpr std::size_t kMinHeaderLength = 32;
/// Magic plus the header-length byte.
inline constexpr std::size_t kPrefixLength = 5;

bool startsWith(const Bytes& bytes, const std::uint8_t (&magic)[4]);

/// Writes "error: " + text + a newline to standard error.
void reportError(std::string_view text);

/// Applies the context options, in this order: "artifact_type" and
/// "algorithm_variant" (replace when present and not empty),
/// "has_highdim_extension" (true exactly for "1", "true", "TRUE", "yes"),
/// "max_supported_dimension" (parsed like std::stoul, clamped to 255; a parse
/// failure is reported on standard error and keeps the dimension) and
/// "extension_field" (appended when present and not empty).
void applyContextOptions(PH5PH6ArtifactMetadata& metadata, const SerializationContext& context);

}  // namespace kelvo::serialization::artifacts
