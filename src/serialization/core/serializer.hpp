#pragma once
// The contract every serializer fulfils, the byte formats, the per-call
// context and the serialization failure codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error_result.hpp"
#include "serialization/core/schema_version.hpp"

namespace kelvo::serialization {

enum class SerializationFormat : std::uint8_t {
    FLATBUFFERS = 0,
    ARROW = 1,
    JSON = 2,
    BINARY = 3,
    PROTOBUF = 4,
};

/// "FlatBuffers", "Apache Arrow", "JSON", "Binary", "Protocol Buffers";
/// "Unknown" for any other byte value.
std::string serialization_format_to_string(SerializationFormat format);

/// Exact, case-sensitive: "arrow"/"Apache Arrow" -> ARROW, "JSON"/"json" ->
/// JSON, "Binary"/"binary" -> BINARY, "protobuf"/"Protocol Buffers" ->
/// PROTOBUF, anything else -> FLATBUFFERS.
SerializationFormat stringToSerializationFormat(const std::string& text);

/// Per-call record: the format the caller wants, the schema version it writes
/// or expects, and named options for operations that read them.
struct SerializationContext {
    SerializationFormat format = SerializationFormat::FLATBUFFERS;
    SchemaVersion schema_version;
    std::unordered_map<std::string, std::string> options;

    SerializationContext() = default;
    SerializationContext(SerializationFormat f, const SchemaVersion& v) : format(f), schema_version(v) {}
};

using Bytes = std::vector<std::uint8_t>;
using BytesResult = kelvo::errors::ErrorResult<Bytes>;
using BytesWithMetadata = std::pair<Bytes, SchemaMetadata>;
using BytesWithMetadataResult = kelvo::errors::ErrorResult<BytesWithMetadata>;

/// Abstract serializer; serializers are owned through std::unique_ptr and
/// never throw for bad input (failures come back as results).
class Serializer {
public:
    virtual ~Serializer() = default;
    /// Frames `size` bytes at `data` (null only when size is 0).
    virtual BytesResult serialize(const void* data, std::size_t size, const SerializationContext& context) = 0;
    /// As serialize, also carrying `metadata`.
    virtual BytesResult serializeWithMetadata(const void* data, std::size_t size, const SchemaMetadata& metadata,
                                              const SerializationContext& context) = 0;
    /// The payload of bytes written by serialize.
    virtual BytesResult deserialize(const Bytes& bytes, const SerializationContext& context) = 0;
    /// The payload and metadata of bytes written by serializeWithMetadata.
    virtual BytesWithMetadataResult deserializeWithMetadata(const Bytes& bytes,
                                                            const SerializationContext& context) = 0;
    virtual std::string getFormatName() const = 0;
    virtual SerializationFormat getFormat() const = 0;
};

namespace errors {

/// Serialization failures: group in the bits from 16 up (1 schema version,
/// 2 format and data, 3 deserialization, 4 metadata, 5 migration).
enum class SerializationErrorCode : std::uint32_t {
    SUCCESS = 0,
    INCOMPATIBLE_SCHEMA_VERSION = 0x10000,
    UNSUPPORTED_SCHEMA_VERSION = 0x10001,
    SCHEMA_VERSION_NEGOTIATION_FAILED = 0x10002,
    SCHEMA_NOT_FOUND = 0x10003,
    UNSUPPORTED_SERIALIZATION_FORMAT = 0x20000,
    SERIALIZATION_FORMAT_MISMATCH = 0x20001,
    INVALID_SERIALIZATION_DATA = 0x20002,
    DESERIALIZATION_FAILED = 0x30001,
    METADATA_MISSING = 0x40000,
    UNSUPPORTED_SCHEMA_MIGRATION = 0x50000,
};

}  // namespace errors

/// Result code of a serialization failure: 0 -> 0; 0x10000-0x10002,
/// 0x40000-0x40002 and 0x50000-0x50002 -> 0x401; 0x10003, 0x20000, 0x20001 ->
/// 0x501; every other value -> 0x101.
kelvo::errors::ErrorCode serializationErrorToErrorCode(errors::SerializationErrorCode code);

inline constexpr kelvo::errors::ErrorCode kCodeUnreadable = 0x101;
inline constexpr kelvo::errors::ErrorCode kCodeRefused = 0x401;
inline constexpr kelvo::errors::ErrorCode kCodeMalformed = 0x501;

}  // namespace kelvo::serialization
