#pragma once
// Thread-safe registry of schemas that decides which version both sides use.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "serialization/core/schema_version.hpp"

namespace kelvo::serialization {

/// Outcome of a version negotiation.
struct VersionNegotiationResult {
    bool success = false;
    SchemaVersion negotiated_version;
    std::string error_message;
    bool requires_conversion = false;
    std::string conversion_strategy;

    static VersionNegotiationResult successResult(const SchemaVersion& version, bool requires_conversion,
                                                  const std::string& conversion_strategy);
    static VersionNegotiationResult errorResult(const std::string& message);
};

/// One SchemaMetadata per schema name; every operation holds the negotiator's
/// mutex for its whole duration and never calls out while holding it.
class VersionNegotiator {
public:
    VersionNegotiator() = default;
    VersionNegotiator(const VersionNegotiator&) = delete;
    VersionNegotiator& operator=(const VersionNegotiator&) = delete;

    /// Stores a copy under metadata.schema_name, replacing an earlier record.
    void registerSchema(const SchemaMetadata& metadata);
    void unregisterSchema(const std::string& schema_name);
    std::vector<std::string> getRegisteredSchemas() const;
    /// A copy of the registered record, or a default record for unknown names.
    SchemaMetadata getSchemaMetadata(const std::string& schema_name) const;
    /// True and the record copied into `out` when the schema is registered.
    bool findSchema(const std::string& schema_name, SchemaMetadata& out) const;
    bool isVersionSupported(const std::string& schema_name, const SchemaVersion& version) const;
    bool areVersionsCompatible(const std::string& schema_name, const SchemaVersion& first,
                               const SchemaVersion& second) const;
    /// (major, m, 0) for every minor m of the range, ascending; empty for an
    /// unknown schema, mixed majors, a reversed range or a span above 1000.
    std::vector<SchemaVersion> getSupportedVersions(const std::string& schema_name) const;
    /// Against the registered schema: the requested version when it lies in
    /// the range, else the schema's version when that reads the requested one.
    VersionNegotiationResult negotiateVersion(const std::string& schema_name, const SchemaVersion& requested);
    /// Against the versions the other side supports: the requested version
    /// when listed inside the range; otherwise the lowest (minor, patch) listed
    /// in the range with the requested major and a minor at least the
    /// requested one (earliest among equals), as a minor upgrade.
    VersionNegotiationResult negotiateVersion(const std::string& schema_name, const SchemaVersion& requested,
                                              const std::vector<SchemaVersion>& supported_versions);

private:
    std::unordered_map<std::string, SchemaMetadata> schemas_;
    mutable std::mutex mutex_;
};

}  // namespace kelvo::serialization
