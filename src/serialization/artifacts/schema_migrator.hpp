#pragma once
// Migration of legacy PH5/PH6 data ("15HP" + payload) into the extended
// artifact frame, and checks of data in either form.  Stateless.
#include <string>

#include "serialization/artifacts/artifact_metadata.hpp"
#include "serialization/core/serializer.hpp"

namespace kelvo::serialization {

struct PH5PH6MigrationResult {
    bool success = false;
    std::string error_message;
    Bytes migrated_data;
    PH5PH6ArtifactMetadata metadata;
};

class PH5PH6SchemaMigrator {
public:
    /// At least 4 bytes beginning with "15HP".
    static bool validateData(const Bytes& data);
    /// "25HP", a header length H of 32..128 and H header bytes present; then,
    /// unless the expected type is empty, the expected metadata bytes padded
    /// to H must equal the stored header.  Length errors of the expected
    /// record's encoding propagate.
    static bool validateExtendedData(const Bytes& data, const PH5PH6ArtifactMetadata& expected);
    /// "25HP", 0x80, the metadata bytes padded to 128, then the data after its
    /// first 4 bytes.  Throws std::length_error "PH5/PH6 migration metadata
    /// does not fit the extended header" (or the metadata's own length errors).
    static Bytes updateExtendedHeader(const Bytes& data, const PH5PH6ArtifactMetadata& metadata);
    /// updateExtendedHeader followed by the extension bytes.
    static Bytes addHighdimExtension(const Bytes& data, const PH5PH6ArtifactMetadata& metadata, const Bytes& extension);
    /// Format FLATBUFFERS, then schema major 1; fills `error` when false.
    static bool checkMigrationContext(const SerializationContext& context, std::string& error);
    /// Metadata "migrated"/"legacy" at 1.1.0, minimum = the context's version,
    /// overridden by the context options.
    static PH5PH6MigrationResult migrateToExtended(const Bytes& data, const SerializationContext& context);
    /// The caller's metadata at 1.1.0, minimum = the context's version; with
    /// the extension flag, the option "highdim_extension_payload_hex" (even
    /// length, hex digits only, may be empty) is decoded and appended.
    static PH5PH6MigrationResult migrateWithExtension(const Bytes& data, const PH5PH6ArtifactMetadata& metadata,
                                                      const SerializationContext& context);
};

}  // namespace kelvo::serialization
