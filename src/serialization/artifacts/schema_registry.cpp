/*
 * Keeps a table from artifact type name to metadata behind one mutex, so every public method takes
 * the lock for the whole of its table access. The constructor seeds three entries from the default
 * builders, which all go through builtIn. Lookup, negotiation and support checks read the same
 * table, so a later register or unregister changes their answers for that name. The serializer
 * factories never touch the table.
 */
#include "serialization/artifacts/schema_registry.hpp"

#include <utility>

namespace kelvo::serialization {

namespace {

// Every built-in record shares schema 1.1.0, minimum 1.0.0 and the extension flag. It also has the
// two listed extension fields, plus `third` when it is not null, so PH5 ends with two fields and
// PH6 and CompactSummary end with three.
PH5PH6ArtifactMetadata builtIn(const char* type, const char* variant, std::uint8_t dimension, const char* third) {
    PH5PH6ArtifactMetadata m;
    m.schema_version = SchemaVersion(1, 1, 0);
    m.min_compatible_version = SchemaVersion(1, 0, 0);
    m.artifact_type = type;
    m.algorithm_variant = variant;
    m.has_highdim_extension = true;
    m.max_supported_dimension = dimension;
    m.extension_fields = {"highdim_betti_top8", "highdim_lifetime_stats"};
    if (third != nullptr) m.extension_fields.emplace_back(third);
    return m;
}

}  // namespace

PH5PH6SchemaRegistry::PH5PH6SchemaRegistry() {
    registerArtifactType("PH5", createDefaultPh5Metadata());
    registerArtifactType("PH6", createDefaultPh6Metadata());
    registerArtifactType("CompactSummary", createDefaultCompactSummaryMetadata());
}

PH5PH6ArtifactMetadata PH5PH6SchemaRegistry::createDefaultPh5Metadata() const {
    return builtIn("PH5", "witness", 5, nullptr);
}

PH5PH6ArtifactMetadata PH5PH6SchemaRegistry::createDefaultPh6Metadata() const {
    return builtIn("PH6", "hierarchical", 6, "dimension_complexity");
}

PH5PH6ArtifactMetadata PH5PH6SchemaRegistry::createDefaultCompactSummaryMetadata() const {
    return builtIn("CompactSummary", "default_value", 8, "budget_utilization");
}

void PH5PH6SchemaRegistry::registerArtifactType(const std::string& artifact_type,
                                                const PH5PH6ArtifactMetadata& metadata) {
    // The copy is made before the lock, so copying the caller's record happens outside the
    // critical section.
    PH5PH6ArtifactMetadata copy = metadata;
    // It is declared before the lock_guard, so it is destroyed after the lock is released. The
    // replaced record is therefore freed outside the critical section.
    PH5PH6ArtifactMetadata previous;
    std::lock_guard<std::mutex> lock(mutex_);
    // try_emplace inserts a default record for a new name and leaves an existing one in place.
    // Either way the exchange below overwrites it, so a duplicate name replaces the old entry.
    auto [it, inserted] = types_.try_emplace(artifact_type);
    previous = std::exchange(it->second, std::move(copy));
}

void PH5PH6SchemaRegistry::unregisterArtifactType(const std::string& artifact_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    types_.erase(artifact_type);
}

std::vector<std::string> PH5PH6SchemaRegistry::getRegisteredArtifactTypes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(types_.size());
    for (const auto& entry : types_) names.push_back(entry.first);
    return names;
}

PH5PH6ArtifactMetadata PH5PH6SchemaRegistry::getArtifactMetadata(const std::string& artifact_type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = types_.find(artifact_type);
    // Returns a copy, so callers never hold a reference into the table after the lock is released.
    return it == types_.end() ? PH5PH6ArtifactMetadata{} : it->second;
}

VersionNegotiationResult PH5PH6SchemaRegistry::negotiateVersion(const std::string& artifact_type,
                                                                const SchemaVersion& requested) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = types_.find(artifact_type);
    if (it == types_.end()) return VersionNegotiationResult::errorResult("Unknown artifact type: " + artifact_type);
    const SchemaVersion& supported = it->second.schema_version;
    const SchemaVersion& minimum = it->second.min_compatible_version;
    // Only majors are compared here. With a stored schema of 1.1.0 and a minimum of 1.0.0, a
    // request of 2.0.0 fails as newer and 0.9.0 fails as below the minimum.
    if (supported.major < requested.major) {
        return VersionNegotiationResult::errorResult("Requested major version " + requested.toString() +
                                                     " is newer than supported " + supported.toString());
    }
    if (requested.major < minimum.major) {
        return VersionNegotiationResult::errorResult("Requested major version " + requested.toString() +
                                                     " is below minimum compatible " + minimum.toString());
    }
    // A request of 1.0.5 is below 1.1.0 and comes back as 1.1.0 with the upgrade flag. A request
    // of 1.3.0 passes both checks and is returned unchanged.
    if (requested < supported) return VersionNegotiationResult::successResult(supported, true, "Upgrade recommended");
    return VersionNegotiationResult::successResult(requested, false, "Version compatible");
}

bool PH5PH6SchemaRegistry::isArtifactSupported(const std::string& artifact_type, const SchemaVersion& requested) const {
    return negotiateVersion(artifact_type, requested).success;
}

// Each call builds a fresh serializer, and both factories return the same concrete type.
std::unique_ptr<PH5PH6SchemaSerializer> PH5PH6SchemaRegistry::createSerializer() const {
    return std::make_unique<PH5PH6SchemaSerializer>();
}

std::unique_ptr<Serializer> PH5PH6SchemaRegistry::createCompatibleSerializer() const {
    return std::make_unique<PH5PH6SchemaSerializer>();
}

}  // namespace kelvo::serialization
