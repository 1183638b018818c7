/*
 * Builds and reads the extended artifact frame around an opaque payload, and also reads the legacy
 * frame. Writers turn the schema or caller metadata into a PH5PH6ArtifactMetadata and then call
 * serializeArtifactWithMetadata, which validates it and concatenates the magic, the length byte,
 * the padded header and the payload. Readers go the other way through deserializeWithMetadata,
 * which parses the header with deserializeHeader and slices off the payload. The context gate runs
 * before anything else on every public path.
 */
#include "serialization/artifacts/schema_serializer.hpp"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "serialization/artifacts/artifact_options.hpp"

namespace kelvo::serialization {

namespace {

using namespace artifacts;

// Shared gate for every writer and reader: any other format, or a schema major other than 1, is
// refused before the data is looked at.
bool contextAccepted(const SerializationContext& context) {
    return context.format == SerializationFormat::FLATBUFFERS && context.schema_version.major == 1;
}

// Every failure in this file reports the same code with an empty message, so callers cannot tell
// which check failed.
BytesResult refused() { return BytesResult::error(kCodeRefused, ""); }

SchemaMetadata schemaMetadata(const SchemaVersion& version, const SchemaVersion& min_version, std::string name,
                              std::string description) {
    SchemaMetadata m;
    m.version = version;
    m.min_compatible_version = min_version;
    // The maximum is always 1.1.0, whatever the version and minimum passed in.
    m.max_compatible_version = SchemaVersion(1, 1, 0);
    m.schema_name = std::move(name);
    m.description = std::move(description);
    return m;
}

}  // namespace

// ------------------------------------------------------------ building blocks

Bytes PH5PH6SchemaSerializer::serializeHeader(const PH5PH6ArtifactMetadata& metadata) const {
    Bytes header = metadata.serializeMetadata();
    // Metadata that encodes to more than kHeaderLength bytes has no valid frame, because the
    // header length is a single byte. Shorter encodings are zero-padded up to exactly
    // kHeaderLength.
    if (header.size() > kHeaderLength) throw std::length_error("PH5/PH6 metadata does not fit the extended header");
    header.resize(kHeaderLength, 0);
    return header;
}

Bytes PH5PH6SchemaSerializer::serializePayload(const void* data, std::size_t size) const {
    if (size == 0) return Bytes();
    const auto* p = static_cast<const std::uint8_t*>(data);
    return Bytes(p, p + size);
}

Bytes PH5PH6SchemaSerializer::serializeExtendedPayload(const void* data, std::size_t size) const {
    return serializePayload(data, size);
}

bool PH5PH6SchemaSerializer::validateHeader(const PH5PH6ArtifactMetadata& metadata) const {
    // Both majors must be non-zero and a type must be set. A default-constructed record fails
    // here, so a header that deserializeHeader could not parse is also refused.
    if (metadata.schema_version.major == 0 || metadata.min_compatible_version.major == 0 ||
        metadata.artifact_type.empty()) {
        return false;
    }
    // serializeMetadata may throw a length error for oversized fields. That error is turned into
    // false so a caller sees a plain refusal instead of an exception.
    try {
        return metadata.serializeMetadata().size() <= kHeaderLength;
    } catch (const std::exception& e) {
        reportError(e.what());
        return false;
    }
}

bool PH5PH6SchemaSerializer::validatePayload(const void* data, std::size_t size,
                                             const PH5PH6ArtifactMetadata& metadata) const {
    // Extension metadata with a dimension of 4 or less is refused. An empty payload passes even
    // when data is null.
    if (metadata.has_highdim_extension && metadata.max_supported_dimension <= 4) return false;
    return data != nullptr || size == 0;
}

BytesResult PH5PH6SchemaSerializer::serializeArtifactWithMetadata(const void* data, std::size_t size,
                                                                  const PH5PH6ArtifactMetadata& metadata) const {
    if (!validateHeader(metadata) || !validatePayload(data, size, metadata)) return refused();
    // The header is encoded a second time here. validateHeader has already refused encodings
    // longer than kHeaderLength.
    const Bytes header = serializeHeader(metadata);
    Bytes out;
    // A 10-byte payload gives the 4 magic bytes, the length byte, 128 header bytes and then the 10
    // payload bytes, 143 bytes in all.
    out.reserve(kPrefixLength + kHeaderLength + size);
    out.insert(out.end(), std::begin(kExtendedMagic), std::end(kExtendedMagic));
    out.push_back(static_cast<std::uint8_t>(kHeaderLength));
    out.insert(out.end(), header.begin(), header.end());
    if (size != 0) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    }
    return BytesResult::success(std::move(out));
}

PH5PH6ArtifactMetadata PH5PH6SchemaSerializer::deserializeHeader(const Bytes& bytes, std::size_t& offset) const {
    PH5PH6ArtifactMetadata result;
    if (bytes.size() < kPrefixLength) return result;
    const std::size_t h = bytes[4];
    // The upper bound on h is not checked here; deserializeWithMetadata does that. On any of these
    // failures the offset is left untouched.
    if (h < kMinHeaderLength || offset > bytes.size() || bytes.size() - offset < h) return result;
    // Only the header's own bytes are parsed: metadata that claims more than
    // H bytes is incomplete, whatever follows in the payload.
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    PH5PH6ArtifactMetadata parsed;
    // Parsing gets only the h header bytes, so trailing zero padding or payload bytes cannot
    // complete a truncated encoding.
    if (parsed.deserializeMetadata(Bytes(first, first + static_cast<std::ptrdiff_t>(h)))) result = std::move(parsed);
    // The offset advances even when parsing failed. The caller then relies on validateHeader to
    // reject the default record.
    offset += h;
    return result;
}

BytesResult PH5PH6SchemaSerializer::deserializePayload(const Bytes& bytes, std::size_t offset) const {
    // An offset equal to the size succeeds with an empty payload.
    if (bytes.size() < offset) return refused();
    return BytesResult::success(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end()));
}

BytesResult PH5PH6SchemaSerializer::deserializeExtendedPayload(const Bytes& bytes, std::size_t offset) const {
    return deserializePayload(bytes, offset);
}

// -------------------------------------------------------------------- writers

BytesResult PH5PH6SchemaSerializer::serialize(const void* data, std::size_t size, const SerializationContext& context) {
    const SchemaMetadata metadata =
        schemaMetadata(SchemaVersion(1, 1, 0), SchemaVersion(1, 0, 0), "PH5PH6", "Default PH5/PH6 artifact");
    return serializeWithMetadata(data, size, metadata, context);
}

BytesResult PH5PH6SchemaSerializer::serializeWithMetadata(const void* data, std::size_t size,
                                                          const SchemaMetadata& metadata,
                                                          const SerializationContext& context) {
    if (!contextAccepted(context)) return refused();
    PH5PH6ArtifactMetadata artifact;
    artifact.schema_version = metadata.version;
    artifact.artifact_type = metadata.schema_name;
    artifact.algorithm_variant = "default";
    // The schema metadata's own minimum is not used; the context's version becomes the artifact's
    // minimum.
    artifact.min_compatible_version = context.schema_version;
    // Runs last, so any field the context options set overrides the values assigned above.
    applyContextOptions(artifact, context);
    return serializeArtifactWithMetadata(data, size, artifact);
}

BytesResult PH5PH6SchemaSerializer::serializeTyped(const void* data, std::size_t size,
                                                   const PH5PH6ArtifactMetadata& metadata,
                                                   const SerializationContext& context, const char* type,
                                                   bool raise_dimension) const {
    if (!contextAccepted(context)) return refused();
    PH5PH6ArtifactMetadata copy = metadata;
    copy.artifact_type = type;
    copy.schema_version = SchemaVersion(1, 1, 0);
    copy.min_compatible_version = context.schema_version;
    // Raising the dimension before validation matters. A PH6 copy with the extension flag and
    // dimension 4 becomes 6 and passes validatePayload, while the same metadata sent as PH5 is
    // refused.
    if (raise_dimension && copy.max_supported_dimension < 6) copy.max_supported_dimension = 6;
    return serializeArtifactWithMetadata(data, size, copy);
}

BytesResult PH5PH6SchemaSerializer::serializePh5Artifact(const void* data, std::size_t size,
                                                         const PH5PH6ArtifactMetadata& metadata,
                                                         const SerializationContext& context) {
    return serializeTyped(data, size, metadata, context, "PH5", false);
}

BytesResult PH5PH6SchemaSerializer::serializePh6Artifact(const void* data, std::size_t size,
                                                         const PH5PH6ArtifactMetadata& metadata,
                                                         const SerializationContext& context) {
    return serializeTyped(data, size, metadata, context, "PH6", true);
}

BytesResult PH5PH6SchemaSerializer::serializeCompactSummary(const kelvo::summary::CompactSummary& summary,
                                                            const PH5PH6ArtifactMetadata& metadata,
                                                            const SerializationContext& context) {
    // The summary's bytes must stay alive until the call returns, because only a pointer and size
    // are passed on.
    const Bytes bytes = summary.serialize();
    return serializePh6Artifact(bytes.data(), bytes.size(), metadata, context);
}

// -------------------------------------------------------------------- readers

BytesWithMetadataResult PH5PH6SchemaSerializer::deserializeWithMetadata(const Bytes& bytes,
                                                                        const SerializationContext& context) {
    const auto fail = [] { return BytesWithMetadataResult::error(kCodeRefused, ""); };
    if (!contextAccepted(context)) return fail();
    // Both magics are 4 bytes, so anything shorter is refused before either comparison.
    if (bytes.size() < 4) return fail();
    if (startsWith(bytes, kLegacyMagic)) {
        SchemaMetadata metadata =
            schemaMetadata(SchemaVersion(1, 0, 0), SchemaVersion(1, 0, 0), "PH5PH6", "Legacy PH5/PH6 artifact");
        // Legacy data gets no further checks: exactly "15HP" yields an empty payload, and
        // everything after the magic is returned as the payload.
        return BytesWithMetadataResult::success({Bytes(bytes.begin() + 4, bytes.end()), std::move(metadata)});
    }
    if (!startsWith(bytes, kExtendedMagic)) return fail();
    // The length byte at index 4 must exist before it can be read.
    if (bytes.size() == 4) return fail();
    const std::size_t h = bytes[4];
    // For h = 64 and 100 bytes of data, 5 + 64 = 69 fits. The header is then parsed from bytes 5
    // to 68, and the payload is the remaining 31 bytes.
    if (h < kMinHeaderLength || h > kHeaderLength || bytes.size() < kPrefixLength + h) return fail();
    std::size_t offset = kPrefixLength;
    const PH5PH6ArtifactMetadata header = deserializeHeader(bytes, offset);
    if (!validateHeader(header)) return fail();
    BytesResult payload = deserializeExtendedPayload(bytes, offset);
    if (payload.failed()) return fail();
    SchemaMetadata metadata =
        schemaMetadata(header.schema_version, header.min_compatible_version, header.artifact_type, header.toString());
    return BytesWithMetadataResult::success({std::move(payload).value(), std::move(metadata)});
}

BytesResult PH5PH6SchemaSerializer::deserialize(const Bytes& bytes, const SerializationContext& context) {
    BytesWithMetadataResult result = deserializeWithMetadata(bytes, context);
    // The metadata is dropped, but the failure code from the reader is kept.
    if (result.failed()) return BytesResult::error(result.code, "");
    return BytesResult::success(std::move(std::move(result).value().first));
}

CompactSummaryResult PH5PH6SchemaSerializer::deserializeCompactSummary(const Bytes& bytes,
                                                                       const SerializationContext& context) {
    BytesWithMetadataResult read = deserializeWithMetadata(bytes, context);
    if (read.failed()) return CompactSummaryResult::error(read.code, "");
    kelvo::summary::CompactSummary summary;
    // A frame that reads correctly but whose payload is not a valid summary is refused with the
    // same code.
    if (!summary.deserialize(read.value().first)) return CompactSummaryResult::error(kCodeRefused, "");
    // Only the version and type are carried over from the frame; every other field stays at its
    // default.
    PH5PH6ArtifactMetadata metadata;
    metadata.schema_version = read.value().second.version;
    metadata.artifact_type = read.value().second.schema_name;
    metadata.algorithm_variant = "deserialized";
    return CompactSummaryResult::success({summary, std::move(metadata)});
}

bool PH5PH6SchemaSerializer::isVersionCompatible(const SchemaVersion& version) const {
    // 0.9.0 fails the lower bound, 1.5.0 passes, and 2.0.0 fails on the major.
    return SchemaVersion(1, 0, 0) <= version && version.major <= 1;
}

}  // namespace kelvo::serialization
