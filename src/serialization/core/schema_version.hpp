#pragma once
// Schema versions and schema metadata: the identity and description of every
// serialized schema.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvo::serialization {

/// Three-part version number major.minor.patch; no invariant is enforced.
struct SchemaVersion {
    std::uint32_t major = 1;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    SchemaVersion() = default;
    SchemaVersion(std::uint32_t ma, std::uint32_t mi, std::uint32_t pa) : major(ma), minor(mi), patch(pa) {}

    bool operator==(const SchemaVersion& other) const {
        return major == other.major && minor == other.minor && patch == other.patch;
    }
    /// Lexicographic order on (major, minor, patch).
    bool operator<(const SchemaVersion& other) const {
        if (major != other.major) return major < other.major;
        if (minor != other.minor) return minor < other.minor;
        return patch < other.patch;
    }
    bool operator<=(const SchemaVersion& other) const { return *this < other || *this == other; }
    bool operator>=(const SchemaVersion& other) const { return !(*this < other); }

    /// Data written at `other` can be read by a reader at this version: same
    /// major and this minor not below the other's; patch is ignored.
    bool isCompatibleWith(const SchemaVersion& other) const { return major == other.major && minor >= other.minor; }

    /// "major.minor.patch" in plain decimal.
    std::string toString() const;

    /// Parses exactly three non-empty runs of ASCII digits separated by full
    /// stops (leading zeros allowed, each run at most 4294967295); any other
    /// text gives 1.0.0.  Linear in the text, no recursion.
    static SchemaVersion fromString(std::string_view text);
};

/// major != 0, minor <= 1000 and patch <= 1000.
bool isSchemaVersionValid(const SchemaVersion& version);

/// a.isCompatibleWith(b).
bool isVersionCompatible(const SchemaVersion& a, const SchemaVersion& b);

/// Description of one schema: its current version, the inclusive range of
/// versions it accepts, name, description, creation time and free fields.
struct SchemaMetadata {
    SchemaVersion version;
    SchemaVersion min_compatible_version;
    SchemaVersion max_compatible_version;
    std::string schema_name = "default";
    std::string description;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> created_at =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::unordered_map<std::string, std::string> custom_fields;

    /// min_compatible_version <= version <= max_compatible_version (patch counted).
    bool isVersionCompatible(const SchemaVersion& check) const {
        return min_compatible_version <= check && check <= max_compatible_version;
    }

    /// Five lines: Schema, Version, Min Compatible, Max Compatible, Description.
    std::string toString() const;

    /// Six entries: schema_name, version, min_compatible_version,
    /// max_compatible_version, description and created_at (whole seconds since
    /// the epoch, truncated toward zero).
    std::unordered_map<std::string, std::string> toMap() const;
};

}  // namespace kelvo::serialization
