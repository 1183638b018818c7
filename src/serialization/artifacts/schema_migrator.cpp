/*
 * Turns legacy PH5/PH6 frames, recognised by their magic, into extended frames with a 128-byte
 * metadata header, and checks extended frames against expected metadata. Both migrations first run
 * the shared preconditions, the context and then the magic. They then build a metadata record and
 * lay out magic, header-length byte, zero-padded metadata and the legacy payload through
 * updateExtendedHeader, optionally appending extension bytes. An exception while building resets
 * the result to a message alone, so callers get either success with data and metadata or failure
 * with only an error.
 */
#include "serialization/artifacts/schema_migrator.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "serialization/artifacts/artifact_options.hpp"

namespace kelvo::serialization {

namespace {

using namespace artifacts;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The bytes of an even-length text of hex digits (high nibble first), or
/// nothing for any other text.
std::optional<Bytes> decodeHex(const std::string& text) {
    // Example: "0aFF" gives the bytes 0x0A and 0xFF. "abc" has odd length and "zz" has non-hex
    // digits, so both give nothing. An empty text gives an empty byte vector, not nothing.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

/// Checks shared by both migrations; fills the result's message when false.
bool preconditions(const Bytes& data, const SerializationContext& context, PH5PH6MigrationResult& result) {
    // The context is checked before the data, so a wrong context reports its own message even when
    // the data is also bad.
    if (!PH5PH6SchemaMigrator::checkMigrationContext(context, result.error_message)) return false;
    if (!PH5PH6SchemaMigrator::validateData(data)) {
        result.error_message = "Invalid legacy data format";
        return false;
    }
    return true;
}

}  // namespace

// Only the four magic bytes are tested, so a bare magic counts as legacy data with an empty
// payload.
bool PH5PH6SchemaMigrator::validateData(const Bytes& data) { return startsWith(data, kLegacyMagic); }

bool PH5PH6SchemaMigrator::validateExtendedData(const Bytes& data, const PH5PH6ArtifactMetadata& expected) {
    if (data.size() < kPrefixLength || !startsWith(data, kExtendedMagic)) return false;
    // Byte 4 holds the header length. Readers accept 32 to 128, though the writer here always uses
    // 128.
    const std::size_t h = data[4];
    if (h < kMinHeaderLength || h > kHeaderLength) return false;
    // The header bytes must be present even when no type is expected.
    if (data.size() < kPrefixLength + h) return false;
    if (expected.artifact_type.empty()) return true;
    Bytes encoded = expected.serializeMetadata();
    // The expected metadata is encoded, zero-padded to h and compared byte for byte with the
    // header. Example: type "migrated" and variant "legacy" encode to 32 + 8 + 6 = 46 bytes, so
    // the last 82 bytes of a 128-byte header must be zero.
    if (encoded.size() > h) return false;
    encoded.resize(h, 0);
    return std::equal(encoded.begin(), encoded.end(), data.begin() + kPrefixLength);
}

Bytes PH5PH6SchemaMigrator::updateExtendedHeader(const Bytes& data, const PH5PH6ArtifactMetadata& metadata) {
    // The whole frame is sized once and filled by position: magic, header
    // length, metadata zero-padded to the header, then the legacy payload.
    const std::size_t payload = data.size() > 4 ? data.size() - 4 : 0;
    // The legacy magic's four bytes are dropped and the rest copied, and data of four bytes or
    // fewer gives an empty payload. Example: 10 bytes of legacy data produce 5 + 128 + 6 = 139
    // bytes.
    Bytes out(kPrefixLength + kHeaderLength + payload, 0);
    const Bytes encoded = metadata.serializeMetadata();
    // The migrations catch this std::length_error and turn it into their failure message.
    if (encoded.size() > kHeaderLength) {
        throw std::length_error("PH5/PH6 migration metadata does not fit the extended header");
    }
    std::copy(std::begin(kExtendedMagic), std::end(kExtendedMagic), out.begin());
    // The header length is stored in a single byte, so kHeaderLength has to stay at most 255.
    out[kPrefixLength - 1] = static_cast<std::uint8_t>(kHeaderLength);
    std::copy(encoded.begin(), encoded.end(), out.begin() + kPrefixLength);
    if (payload != 0) std::copy(data.begin() + 4, data.end(), out.begin() + kPrefixLength + kHeaderLength);
    return out;
}

Bytes PH5PH6SchemaMigrator::addHighdimExtension(const Bytes& data, const PH5PH6ArtifactMetadata& metadata,
                                                const Bytes& extension) {
    Bytes out = updateExtendedHeader(data, metadata);
    // The extension bytes follow the legacy payload with no length or marker around them.
    out.insert(out.end(), extension.begin(), extension.end());
    return out;
}

bool PH5PH6SchemaMigrator::checkMigrationContext(const SerializationContext& context, std::string& error) {
    // Only FLATBUFFERS contexts with source major version 1 pass. For example, 1.7.3 is accepted
    // and 2.0.0 is rejected, with the version in the message.
    if (context.format != SerializationFormat::FLATBUFFERS) {
        error = "PH5/PH6 migration requires FLATBUFFERS serialization context";
        return false;
    }
    if (context.schema_version.major != 1) {
        error = "Unsupported PH5/PH6 source schema version: " + context.schema_version.toString();
        return false;
    }
    return true;
}

PH5PH6MigrationResult PH5PH6SchemaMigrator::migrateToExtended(const Bytes& data, const SerializationContext& context) {
    PH5PH6MigrationResult result;
    try {
        if (!preconditions(data, context, result)) return result;
        PH5PH6ArtifactMetadata metadata;
        // Both versions are set before applyContextOptions. That call can replace the type,
        // variant, flag, dimension and extension fields, but not the versions.
        metadata.schema_version = SchemaVersion(1, 1, 0);
        metadata.artifact_type = "migrated";
        metadata.algorithm_variant = "legacy";
        metadata.min_compatible_version = context.schema_version;
        applyContextOptions(metadata, context);
        // A string over 65535 bytes or an encoding over 128 bytes throws here, before result is
        // filled.
        result.migrated_data = updateExtendedHeader(data, metadata);
        result.metadata = std::move(metadata);
        result.success = true;
    } catch (const std::exception& e) {
        // The result is reset so no partial field survives: only the message is set, and success
        // stays false.
        result = PH5PH6MigrationResult{};
        result.error_message = std::string("Migration failed: ") + e.what();
    }
    return result;
}

PH5PH6MigrationResult PH5PH6SchemaMigrator::migrateWithExtension(const Bytes& data,
                                                                 const PH5PH6ArtifactMetadata& metadata,
                                                                 const SerializationContext& context) {
    PH5PH6MigrationResult result;
    try {
        if (!preconditions(data, context, result)) return result;
        // The caller's metadata is copied, but both versions are overridden and context options
        // are not applied.
        result.metadata = metadata;
        result.metadata.schema_version = SchemaVersion(1, 1, 0);
        result.metadata.min_compatible_version = context.schema_version;
        if (result.metadata.has_highdim_extension) {
            const auto it = context.options.find("highdim_extension_payload_hex");
            std::optional<Bytes> extension;
            // A missing option and malformed hex end in the same error. An empty text decodes to
            // no bytes and is accepted.
            if (it != context.options.end()) extension = decodeHex(it->second);
            if (!extension) {
                result.error_message =
                    "High-dimensional migration requires context option highdim_extension_payload_hex";
                return result;
            }
            result.migrated_data = addHighdimExtension(data, result.metadata, *extension);
        } else {
            result.migrated_data = updateExtendedHeader(data, result.metadata);
        }
        result.success = true;
    } catch (const std::exception& e) {
        result = PH5PH6MigrationResult{};
        result.error_message = std::string("Extension migration failed: ") + e.what();
    }
    return result;
}

}  // namespace kelvo::serialization
