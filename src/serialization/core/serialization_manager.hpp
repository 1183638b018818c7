#pragma once
// Process-wide entry point for serializing by schema name.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "serialization/core/serializer.hpp"
#include "serialization/core/version_negotiator.hpp"

namespace kelvo::serialization {

/// One serializer per format (BINARY pass-through and FLATBUFFERS at start)
/// and one VersionNegotiator of registered schemas.  Every member operation
/// holds the manager's mutex for its whole duration and takes the
/// negotiator's mutex inside it, never the other way round; the file
/// operations hold it only inside the serialize/deserialize calls they make.
class SerializationManager {
public:
    static SerializationManager& instance();

    SerializationManager(const SerializationManager&) = delete;
    SerializationManager& operator=(const SerializationManager&) = delete;

    /// Stores a non-null serializer under its getFormat(), destroying the one
    /// stored there before.  A null pointer is ignored.
    void registerSerializer(std::unique_ptr<Serializer> serializer);
    void unregisterSerializer(SerializationFormat format);
    bool isFormatSupported(SerializationFormat format) const;
    std::vector<SerializationFormat> getSupportedFormats() const;

    void registerSchema(const SchemaMetadata& metadata);
    SchemaMetadata getSchemaMetadata(const std::string& schema_name) const;
    VersionNegotiationResult negotiateVersion(const std::string& schema_name, const SchemaVersion& version,
                                              SerializationFormat format);

    /// 0x501 "Unsupported serialization format" (then ": no serializer is
    /// registered for " + the format's member name and how to register one;
    /// the same for the other operations below that look up a serializer);
    /// 0x501 "Schema not found: " + name; 0x401 "Schema version not
    /// compatible: " + name; otherwise the serializer's result.
    BytesResult serialize(const std::string& schema_name, const void* data, std::size_t size,
                          const SerializationContext& context);
    /// As serialize for the format and name; the registered metadata with
    /// `version` replacing its version travels with the frame.
    BytesResult serializeWithMetadata(const std::string& schema_name, const void* data, std::size_t size,
                                      const SchemaVersion& version, const SerializationContext& context);
    /// 0x501 "Schema not found or incompatible: " + name unless the schema
    /// accepts the context's version; otherwise the serializer's result.
    BytesResult deserialize(const std::string& schema_name, const Bytes& bytes, const SerializationContext& context);
    /// The serializer's result when the metadata names this schema at a
    /// version it accepts; otherwise 0x501 "Serialized schema does not match
    /// requested schema: " + name.
    BytesWithMetadataResult deserializeWithMetadata(const std::string& schema_name, const Bytes& bytes,
                                                    const SerializationContext& context);

    /// Serializes under version 1.0.0 and replaces `path` with exactly the
    /// frame through a memory mapping of a new file that replaces the target
    /// only when complete, so the old file survives any failure).  Mapping failures are thrown as
    /// std::runtime_error with the mapping's text; a path holding a NUL byte
    /// as std::invalid_argument "embedded null byte" before anything else.
    kelvo::errors::ErrorResult<bool> saveToFile(const std::string& path, const std::string& schema_name,
                                                const void* data, std::size_t size, SerializationFormat format);
    /// Maps `path` read-only and deserializes it under version 1.0.0; an
    /// empty file gives 0x101 "Cannot read file: " + path + ": the file is
    /// empty (0 bytes), ...".  A file that cannot be opened, examined or
    /// mapped throws the mapping's std::runtime_error, which carries the
    /// system's reason.  A path holding a NUL byte is std::invalid_argument
    /// "embedded null byte".
    BytesResult loadFromFile(const std::string& path, const std::string& schema_name, SerializationFormat format);

private:
    SerializationManager();
    Serializer* findSerializer(SerializationFormat format) const;
    /// The serializer of the context's format and a copy of the registered
    /// schema; a failed result when either is missing.  Caller holds mutex_.
    BytesResult findWriter(const std::string& schema_name, const SerializationContext& context, Serializer*& serializer,
                           SchemaMetadata& metadata) const;

    std::unordered_map<SerializationFormat, std::unique_ptr<Serializer>> serializers_;
    VersionNegotiator negotiator_;
    mutable std::mutex mutex_;
};

/// Serializes and deserializes through the manager and compares the bytes:
/// either step's failure keeps only its code (empty message); different
/// bytes give 0x101 "Round-trip data mismatch".
kelvo::errors::ErrorResult<bool> testRoundTripCompatibility(const std::string& schema_name, const void* data,
                                                            std::size_t size, const SchemaVersion& version,
                                                            SerializationFormat format);

/// A copy of `bytes` when both majors are equal; otherwise 0x401 "Schema
/// migration across major versions is unsupported for " + name.
BytesResult migrateSchema(const Bytes& bytes, const SchemaVersion& from_version, const SchemaVersion& to_version,
                          const std::string& schema_name);

}  // namespace kelvo::serialization
