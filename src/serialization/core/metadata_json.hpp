#pragma once
// The schema metadata JSON text and the metadata envelope shared by the
// framed serializers.
//
// Text: {"schema_name":"..","version":"..","min_compatible":"..",
// "max_compatible":"..","description":".."} with no whitespace.
// Envelope: u32 little-endian L, L bytes of that text, then the frame.
#include <cstddef>
#include <string>
#include <string_view>

#include "serialization/core/serializer.hpp"

namespace kelvo::serialization::detail {

/// Escapes '"', '\\', \b \t \n \f \r as two-byte escapes and every other byte
/// below 0x20 as \u00XX (upper-case hex); all other bytes pass unchanged.
std::string escapeJsonString(std::string_view text);

/// Finds the first occurrence of "key":" and decodes the string value after
/// it (strict escapes, \uXXXX without surrogates written as UTF-8, raw bytes
/// below 0x20 refused).  True with `out` replaced on success; false with `out`
/// untouched otherwise.
bool readJsonStringField(const std::string& json, std::string_view key, std::string& out);

/// The JSON text of the five travelling fields.
Bytes packMetadataJson(const SchemaMetadata& metadata);

/// Default metadata with every member that is found and decodes replaced
/// (versions through SchemaVersion::fromString).  Never fails.
SchemaMetadata unpackMetadataJson(const Bytes& bytes);

/// Envelope around `self.serialize`: fails with 0x501 `too_large_message`
/// when the text needs 2^32 bytes or more, with the frame's code and an empty
/// message when the frame fails.
BytesResult writeMetadataEnvelope(Serializer& self, const void* data, std::size_t size, const SchemaMetadata& metadata,
                                  const SerializationContext& context, const char* too_large_message);

/// Reads the envelope and hands the rest to `self.deserialize`.
BytesWithMetadataResult readMetadataEnvelope(Serializer& self, const Bytes& bytes, const SerializationContext& context);

}  // namespace kelvo::serialization::detail
