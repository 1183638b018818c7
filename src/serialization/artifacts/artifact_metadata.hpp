#pragma once
// Description of one PH5/PH6 artifact and its binary form (the metadata
// bytes that fill the header of every extended artifact).
//
// Metadata bytes, little-endian, no alignment: schema_version as three u32
// (major, minor, patch), min_compatible_version likewise, artifact_type and
// algorithm_variant each as a u16 length and its bytes, has_highdim_extension
// as one byte (0/1 written, non-zero read as true), max_supported_dimension
// as one byte, the number of extension fields as u16, then each field as a
// u16 length and its bytes.  A default record encodes to 32 bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "serialization/core/schema_version.hpp"

namespace kelvo::serialization {

struct PH5PH6ArtifactMetadata {
    SchemaVersion schema_version{1, 1, 0};
    std::string artifact_type;
    std::string algorithm_variant;
    bool has_highdim_extension = false;
    std::uint8_t max_supported_dimension = 5;
    std::vector<std::string> extension_fields;
    SchemaVersion min_compatible_version{1, 0, 0};
    std::vector<std::string> deprecated_fields;  // informational, never encoded
    std::vector<std::string> new_fields;         // informational, never encoded

    /// The metadata bytes.  Throws std::length_error "PH5/PH6 metadata string
    /// exceeds uint16 length field" for a string longer than 65535 bytes and
    /// "PH5/PH6 metadata extension field count exceeds uint16" for more than
    /// 65535 extension fields; the two strings are written (and checked)
    /// before the count, so their error wins.
    std::vector<std::uint8_t> serializeMetadata() const;

    /// Reads metadata bytes into this record field by field; returns false at
    /// the first field the bytes do not fully hold, keeping the fields read
    /// before it.  Bytes after the last extension field are ignored.
    /// deprecated_fields and new_fields are never touched.
    bool deserializeMetadata(const std::vector<std::uint8_t>& bytes);

    /// "PH5PH6Artifact{version=1.1.0,type=...,variant=...,highdim=false,max_dim=5}".
    std::string toString() const;
};

/// Appends `text` as a u16 length (low byte first) and its bytes; throws the
/// string-length error above for more than 65535 bytes.
void appendU16String(std::vector<std::uint8_t>& bytes, const std::string& text);

}  // namespace kelvo::serialization
