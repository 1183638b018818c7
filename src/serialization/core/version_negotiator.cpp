/*
 * Keeps one metadata record per schema name in a map. Each member locks the negotiator's mutex,
 * looks the name up and answers from the record while the lock is held, returning copies.
 * Negotiation comes in two forms. The first checks a requested version against the registered
 * range and can fall back to the schema's own version. The second chooses from a list the peer
 * supports, taking an exact match first and otherwise the lowest qualifying minor upgrade.
 */
#include "serialization/core/version_negotiator.hpp"

namespace kelvo::serialization {

VersionNegotiationResult VersionNegotiationResult::successResult(const SchemaVersion& version, bool requires_conversion,
                                                                 const std::string& conversion_strategy) {
    VersionNegotiationResult r;
    r.success = true;
    r.negotiated_version = version;
    r.requires_conversion = requires_conversion;
    r.conversion_strategy = conversion_strategy;
    return r;
}

// Only the message is set: success stays false and negotiated_version keeps its default, so
// callers must test success before reading the version.
VersionNegotiationResult VersionNegotiationResult::errorResult(const std::string& message) {
    VersionNegotiationResult r;
    r.error_message = message;
    return r;
}

void VersionNegotiator::registerSchema(const SchemaMetadata& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    // insert_or_assign overwrites a record of the same name; a plain insert would leave the
    // earlier record in place.
    schemas_.insert_or_assign(metadata.schema_name, metadata);
}

void VersionNegotiator::unregisterSchema(const std::string& schema_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    schemas_.erase(schema_name);
}

std::vector<std::string> VersionNegotiator::getRegisteredSchemas() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(schemas_.size());
    for (const auto& entry : schemas_) names.push_back(entry.first);
    return names;
}

SchemaMetadata VersionNegotiator::getSchemaMetadata(const std::string& schema_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schemas_.find(schema_name);
    // An unknown name yields a default record that cannot be told apart from a registered default
    // one; findSchema reports presence explicitly.
    if (it == schemas_.end()) return SchemaMetadata();
    return it->second;
}

bool VersionNegotiator::findSchema(const std::string& schema_name, SchemaMetadata& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return false;
    out = it->second;
    return true;
}

bool VersionNegotiator::isVersionSupported(const std::string& schema_name, const SchemaVersion& version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schemas_.find(schema_name);
    return it != schemas_.end() && it->second.isVersionCompatible(version);
}

bool VersionNegotiator::areVersionsCompatible(const std::string& schema_name, const SchemaVersion& first,
                                              const SchemaVersion& second) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schemas_.find(schema_name);
    // For an unregistered schema, only the two versions' own compatibility rule decides.
    if (it == schemas_.end()) return first.isCompatibleWith(second);
    const SchemaMetadata& m = it->second;
    // Registered: both versions must lie in the schema's range and also share a major.
    return m.isVersionCompatible(first) && m.isVersionCompatible(second) && first.major == second.major;
}

std::vector<SchemaVersion> VersionNegotiator::getSupportedVersions(const std::string& schema_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SchemaVersion> versions;
    const auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return versions;
    const SchemaVersion& v = it->second.version;
    const SchemaVersion& lo = it->second.min_compatible_version;
    const SchemaVersion& hi = it->second.max_compatible_version;
    // Example: version 2.4.1 with range 2.3.7 to 2.5.2 gives 2.3.0, 2.4.0, 2.5.0, and patch is
    // always 0. The span limit bounds the list at 1001 entries.
    if (lo.major != v.major || hi.major != v.major) return versions;
    if (hi.minor < lo.minor || hi.minor - lo.minor > 1000) return versions;
    versions.reserve(hi.minor - lo.minor + 1);
    // Counting in 64 bits keeps m <= hi.minor from wrapping around when hi.minor is the largest
    // 32-bit value.
    for (std::uint64_t m = lo.minor; m <= hi.minor; ++m) {
        versions.emplace_back(v.major, static_cast<std::uint32_t>(m), 0);
    }
    return versions;
}

namespace {

std::string notCompatibleText(const SchemaVersion& requested, const std::string& schema_name) {
    return "Requested version " + requested.toString() + " is not compatible with schema " + schema_name;
}

}  // namespace

VersionNegotiationResult VersionNegotiator::negotiateVersion(const std::string& schema_name,
                                                             const SchemaVersion& requested) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return VersionNegotiationResult::errorResult("Schema not found: " + schema_name);
    const SchemaMetadata& m = it->second;
    // A version inside the range is used unchanged, with no conversion.
    if (m.isVersionCompatible(requested)) return VersionNegotiationResult::successResult(requested, false, "");
    // Outside the range, the schema's own version is offered instead, flagged as needing
    // conversion.
    if (m.version.isCompatibleWith(requested)) {
        return VersionNegotiationResult::successResult(m.version, true, "use_latest_compatible");
    }
    return VersionNegotiationResult::errorResult(notCompatibleText(requested, schema_name));
}

VersionNegotiationResult VersionNegotiator::negotiateVersion(const std::string& schema_name,
                                                             const SchemaVersion& requested,
                                                             const std::vector<SchemaVersion>& supported_versions) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return VersionNegotiationResult::errorResult("Schema not found: " + schema_name);
    const SchemaMetadata& m = it->second;
    // The requested version itself must be in range, or the peer's list is never consulted.
    if (!m.isVersionCompatible(requested)) {
        return VersionNegotiationResult::errorResult(notCompatibleText(requested, schema_name));
    }
    const SchemaVersion* upgrade = nullptr;
    // Entries outside the range are skipped. Example, with every entry in range: requested 1.2.0
    // and list {1.4.0, 1.3.5, 2.0.0} picks 1.3.5, since 2.0.0 has another major and 1.3.5 < 1.4.0.
    for (const SchemaVersion& entry : supported_versions) {
        if (!m.isVersionCompatible(entry)) continue;
        if (entry == requested) return VersionNegotiationResult::successResult(requested, false, "");
        if (entry.major == requested.major && entry.minor >= requested.minor) {
            // The strict < keeps the earliest of equal entries. The pointer targets
            // supported_versions, which outlives the loop, and successResult copies it before
            // returning.
            if (upgrade == nullptr || entry < *upgrade) upgrade = &entry;
        }
    }
    if (upgrade != nullptr) return VersionNegotiationResult::successResult(*upgrade, true, "upgrade_minor_version");
    return VersionNegotiationResult::errorResult("No compatible version found for schema " + schema_name);
}

}  // namespace kelvo::serialization
