#pragma once
// Serializer of PH5/PH6 artifacts.
//
// Extended frame: "25HP", one byte H (header length, 128 when written), H
// header bytes (the artifact's metadata bytes, zero-padded), then the payload
// up to the end of the data (no length field).  A reader accepts 32 <= H <=
// 128 and parses the metadata only inside the H header bytes.  Legacy frame
// (read only): "15HP" and the payload up to the end.
//
// Every writer and reader first requires a context of format FLATBUFFERS with
// a schema major of 1.  Every failure is code 0x401 with an empty message.
#include <cstddef>
#include <utility>

#include "serialization/artifacts/artifact_metadata.hpp"
#include "serialization/artifacts/compact_summary.hpp"
#include "serialization/core/serializer.hpp"

namespace kelvo::serialization {

using CompactSummaryWithMetadata = std::pair<kelvo::summary::CompactSummary, PH5PH6ArtifactMetadata>;
using CompactSummaryResult = kelvo::errors::ErrorResult<CompactSummaryWithMetadata>;

class PH5PH6SchemaSerializer : public Serializer {
public:
    PH5PH6SchemaSerializer() = default;

    /// Frames the payload under the schema "PH5PH6" at 1.1.0 (see serializeWithMetadata).
    BytesResult serialize(const void* data, std::size_t size, const SerializationContext& context) override;
    /// Artifact metadata: schema_version = metadata.version, artifact_type =
    /// metadata.schema_name, algorithm_variant "default", min_compatible_version
    /// = the context's version; then the context options override it.
    BytesResult serializeWithMetadata(const void* data, std::size_t size, const SchemaMetadata& metadata,
                                      const SerializationContext& context) override;
    /// The payload of an extended or legacy artifact.
    BytesResult deserialize(const Bytes& bytes, const SerializationContext& context) override;
    /// Payload and schema metadata (legacy: "PH5PH6" at 1.0.0; extended: the
    /// header's versions, its type as the name and its text as description).
    BytesWithMetadataResult deserializeWithMetadata(const Bytes& bytes, const SerializationContext& context) override;
    std::string getFormatName() const override { return "PH5PH6SchemaSerializer"; }
    SerializationFormat getFormat() const override { return SerializationFormat::FLATBUFFERS; }

    SchemaVersion getSchemaVersion() const { return SchemaVersion(1, 1, 0); }
    SchemaVersion getMinCompatibleVersion() const { return SchemaVersion(1, 0, 0); }

    /// Frames the payload as a "PH5" (or "PH6") artifact from a copy of the
    /// caller's metadata with schema_version 1.1.0 and min_compatible_version =
    /// the context's version; PH6 raises max_supported_dimension to 6.
    BytesResult serializePh5Artifact(const void* data, std::size_t size, const PH5PH6ArtifactMetadata& metadata,
                                     const SerializationContext& context);
    BytesResult serializePh6Artifact(const void* data, std::size_t size, const PH5PH6ArtifactMetadata& metadata,
                                     const SerializationContext& context);
    /// The summary's bytes as a PH6 artifact.
    BytesResult serializeCompactSummary(const kelvo::summary::CompactSummary& summary,
                                        const PH5PH6ArtifactMetadata& metadata, const SerializationContext& context);
    /// Reads an artifact and decodes its payload as a summary; the returned
    /// metadata carries the artifact's version and type and variant "deserialized".
    CompactSummaryResult deserializeCompactSummary(const Bytes& bytes, const SerializationContext& context);

    /// 1.0.0 <= version and major <= 1.
    bool isVersionCompatible(const SchemaVersion& version) const;

    // Building blocks.
    BytesResult serializeArtifactWithMetadata(const void* data, std::size_t size,
                                              const PH5PH6ArtifactMetadata& metadata) const;
    /// The 128 header bytes; throws std::length_error "PH5/PH6 metadata does
    /// not fit the extended header" when the metadata bytes exceed 128.
    Bytes serializeHeader(const PH5PH6ArtifactMetadata& metadata) const;
    Bytes serializePayload(const void* data, std::size_t size) const;
    Bytes serializeExtendedPayload(const void* data, std::size_t size) const;
    /// The metadata in the H header bytes at `offset` (H = byte 4), or the
    /// default record when they do not hold a complete encoding; `offset`
    /// advances by H unless the data is too short for the header.
    PH5PH6ArtifactMetadata deserializeHeader(const Bytes& bytes, std::size_t& offset) const;
    BytesResult deserializePayload(const Bytes& bytes, std::size_t offset) const;
    BytesResult deserializeExtendedPayload(const Bytes& bytes, std::size_t offset) const;
    /// Both majors non-zero, a type, and metadata bytes of at most 128 (a
    /// length error is reported on standard error and gives false).
    bool validateHeader(const PH5PH6ArtifactMetadata& metadata) const;
    /// False for the extension flag with a dimension of 4 or less, or for a
    /// null pointer with a non-zero length.
    bool validatePayload(const void* data, std::size_t size, const PH5PH6ArtifactMetadata& metadata) const;

private:
    BytesResult serializeTyped(const void* data, std::size_t size, const PH5PH6ArtifactMetadata& metadata,
                               const SerializationContext& context, const char* type, bool raise_dimension) const;
};

}  // namespace kelvo::serialization
