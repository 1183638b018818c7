#pragma once
// Thread-safe catalogue of PH5/PH6 artifact types (name -> metadata), with
// per-type version negotiation and the serializer factories.  A new registry
// knows "PH5", "PH6" and "CompactSummary".
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "serialization/artifacts/artifact_metadata.hpp"
#include "serialization/artifacts/schema_serializer.hpp"
#include "serialization/core/version_negotiator.hpp"

namespace kelvo::serialization {

class PH5PH6SchemaRegistry {
public:
    PH5PH6SchemaRegistry();
    PH5PH6SchemaRegistry(const PH5PH6SchemaRegistry&) = delete;
    PH5PH6SchemaRegistry& operator=(const PH5PH6SchemaRegistry&) = delete;

    PH5PH6ArtifactMetadata createDefaultPh5Metadata() const;
    PH5PH6ArtifactMetadata createDefaultPh6Metadata() const;
    PH5PH6ArtifactMetadata createDefaultCompactSummaryMetadata() const;

    /// Stores a copy under `artifact_type` (the record's own type is not
    /// consulted), replacing an existing entry.
    void registerArtifactType(const std::string& artifact_type, const PH5PH6ArtifactMetadata& metadata);
    /// Removes the entry; an unknown name is ignored.
    void unregisterArtifactType(const std::string& artifact_type);
    /// Every name once, in the table's iteration order.
    std::vector<std::string> getRegisteredArtifactTypes() const;
    /// A copy of the entry, or the default record for an unknown name.
    PH5PH6ArtifactMetadata getArtifactMetadata(const std::string& artifact_type) const;
    /// With S the entry's schema version and M its minimum: unknown name,
    /// S.major < requested major, requested major < M.major fail; a request
    /// below S is upgraded to S; anything else is returned as requested.
    VersionNegotiationResult negotiateVersion(const std::string& artifact_type, const SchemaVersion& requested) const;
    bool isArtifactSupported(const std::string& artifact_type, const SchemaVersion& requested) const;

    /// New, independent serializers; the table is not consulted.
    std::unique_ptr<PH5PH6SchemaSerializer> createSerializer() const;
    std::unique_ptr<Serializer> createCompatibleSerializer() const;

private:
    std::unordered_map<std::string, PH5PH6ArtifactMetadata> types_;
    mutable std::mutex mutex_;
};

}  // namespace kelvo::serialization
