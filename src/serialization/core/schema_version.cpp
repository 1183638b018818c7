/*
 * Implements the text forms of SchemaVersion and SchemaMetadata, the validity and compatibility
 * helpers, and a strict parser for major.minor.patch that falls back to the default 1.0.0 on any
 * malformed text.
 */
#include "serialization/core/schema_version.hpp"

namespace kelvo::serialization {

std::string SchemaVersion::toString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

SchemaVersion SchemaVersion::fromString(std::string_view text) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            // A missing separator, as in "1.2", gives 1.0.0.
            if (pos >= text.size() || text[pos] != '.') return SchemaVersion();
            ++pos;
        }
        const std::size_t start = pos;
        std::uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            const std::uint32_t digit = static_cast<std::uint32_t>(text[pos] - '0');
            // Overflow guard: with value 429496729, digit 5 meets the limit (4294967295 - 5) / 10
            // = 429496729 and gives 4294967295, while digit 6 exceeds the limit 429496728 and is
            // refused.
            if (value > (UINT32_MAX - digit) / 10) return SchemaVersion();
            value = value * 10 + digit;
            ++pos;
        }
        // An empty run, as in "1..2", is refused.
        if (pos == start) return SchemaVersion();
        parts[part] = value;
    }
    // Trailing text, as in "1.2.3-rc", is refused.
    if (pos != text.size()) return SchemaVersion();
    return SchemaVersion(parts[0], parts[1], parts[2]);
}

bool isSchemaVersionValid(const SchemaVersion& version) {
    return version.major != 0 && version.minor <= 1000 && version.patch <= 1000;
}

bool isVersionCompatible(const SchemaVersion& a, const SchemaVersion& b) { return a.isCompatibleWith(b); }

std::string SchemaMetadata::toString() const {
    std::string out;
    out += "Schema: " + schema_name + "\n";
    out += "Version: " + version.toString() + "\n";
    out += "Min Compatible: " + min_compatible_version.toString() + "\n";
    out += "Max Compatible: " + max_compatible_version.toString() + "\n";
    out += "Description: " + description + "\n";
    return out;
}

std::unordered_map<std::string, std::string> SchemaMetadata::toMap() const {
    const auto seconds = created_at.time_since_epoch().count() / 1000000000LL;  // truncates toward zero
    return {
        {"schema_name", schema_name},
        {"version", version.toString()},
        {"min_compatible_version", min_compatible_version.toString()},
        {"max_compatible_version", max_compatible_version.toString()},
        {"description", description},
        {"created_at", std::to_string(static_cast<long long>(seconds))},
    };
}

}  // namespace kelvo::serialization
