// The PH5/PH6 artifact-type registry: built-in types, negotiation, the
// table operations and the serializer factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "serialization/artifacts/schema_registry.hpp"

namespace ser = kelvo::serialization;
using ser::PH5PH6ArtifactMetadata;
using ser::PH5PH6SchemaRegistry;
using ser::SchemaVersion;

namespace {

// Sorting makes the comparisons below independent of the order in which the registry returns
// names.
std::vector<std::string> sortedTypes(const PH5PH6SchemaRegistry& r) {
    auto names = r.getRegisteredArtifactTypes();
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A freshly constructed registry holds exactly these three types. Every one reports schema 1.1.0,
// minimum 1.0.0, the high-dimensional extension and empty deprecated and new field lists.
TEST(Registry, BuiltInTypes) {
    const PH5PH6SchemaRegistry r;
    EXPECT_EQ(sortedTypes(r), (std::vector<std::string>{"CompactSummary", "PH5", "PH6"}));
    struct Row {
        const char* name;
        const char* variant;
        int dimension;
        std::vector<std::string> fields;
    };
    const std::vector<Row> rows = {
        {"PH5", "witness", 5, {"highdim_betti_top8", "highdim_lifetime_stats"}},
        {"PH6", "hierarchical", 6, {"highdim_betti_top8", "highdim_lifetime_stats", "dimension_complexity"}},
        {"CompactSummary", "default_value", 8, {"highdim_betti_top8", "highdim_lifetime_stats", "budget_utilization"}},
    };
    for (const Row& row : rows) {
        const PH5PH6ArtifactMetadata m = r.getArtifactMetadata(row.name);
        EXPECT_EQ(m.artifact_type, row.name);
        EXPECT_EQ(m.algorithm_variant, row.variant);
        EXPECT_EQ(m.max_supported_dimension, row.dimension);
        EXPECT_EQ(m.extension_fields, row.fields);
        EXPECT_TRUE(m.has_highdim_extension);
        EXPECT_EQ(m.schema_version, SchemaVersion(1, 1, 0));
        EXPECT_EQ(m.min_compatible_version, SchemaVersion(1, 0, 0));
        EXPECT_TRUE(m.deprecated_fields.empty() && m.new_fields.empty());
    }
    // The PH6 factory output and the registered PH6 record must serialize to identical text.
    EXPECT_EQ(r.createDefaultPh6Metadata().serializeMetadata(), r.getArtifactMetadata("PH6").serializeMetadata());
    // Looking up an unknown type returns a default-constructed record rather than throwing.
    EXPECT_EQ(r.getArtifactMetadata("PH7").toString(), PH5PH6ArtifactMetadata().toString());
}

TEST(Registry, NegotiationTable) {
    const PH5PH6SchemaRegistry r;
    struct Case {
        const char* type;
        SchemaVersion requested;
        bool success;
        SchemaVersion negotiated;
        bool conversion;
        std::string text;  // strategy on success, message on failure
    };
    const std::vector<Case> cases = {
        {"PH5", {1, 0, 0}, true, {1, 1, 0}, true, "Upgrade recommended"},
        {"PH5", {1, 0, 3}, true, {1, 1, 0}, true, "Upgrade recommended"},
        {"PH5", {1, 1, 0}, true, {1, 1, 0}, false, "Version compatible"},
        {"PH5", {1, 7, 3}, true, {1, 7, 3}, false, "Version compatible"},
        {"PH5", {2, 0, 0}, false, {}, false, "Requested major version 2.0.0 is newer than supported 1.1.0"},
        {"PH5", {0, 5, 0}, false, {}, false, "Requested major version 0.5.0 is below minimum compatible 1.0.0"},
        {"PH5", {0, 9, 0}, false, {}, false, "Requested major version 0.9.0 is below minimum compatible 1.0.0"},
        {"PH7", {1, 0, 0}, false, {}, false, "Unknown artifact type: PH7"},
        {"CompactSummary", {1, 9, 9}, true, {1, 9, 9}, false, "Version compatible"},
    };
    for (const Case& c : cases) {
        const auto res = r.negotiateVersion(c.type, c.requested);
        EXPECT_EQ(res.success, c.success) << c.type << " " << c.requested.toString();
        // isArtifactSupported must agree with negotiation success on every row.
        EXPECT_EQ(r.isArtifactSupported(c.type, c.requested), c.success);
        if (c.success) {
            EXPECT_EQ(res.negotiated_version, c.negotiated);
            EXPECT_EQ(res.requires_conversion, c.conversion);
            EXPECT_EQ(res.conversion_strategy, c.text);
            EXPECT_EQ(res.error_message, "");
        } else {
            EXPECT_EQ(res.error_message, c.text);
        }
    }
}

TEST(Registry, RegisterAndUnregister) {
    PH5PH6SchemaRegistry r;
    // After removal, negotiation treats PH5 as unknown and lookup returns the default record.
    r.unregisterArtifactType("PH5");
    EXPECT_EQ(r.negotiateVersion("PH5", SchemaVersion(1, 0, 0)).error_message, "Unknown artifact type: PH5");
    EXPECT_EQ(r.getArtifactMetadata("PH5").serializeMetadata(), PH5PH6ArtifactMetadata().serializeMetadata());
    // Removing PH5 a second time, or removing a name that was never registered, changes nothing;
    // only PH5 is gone from the list.
    r.unregisterArtifactType("PH5");
    r.unregisterArtifactType("never");
    EXPECT_EQ(sortedTypes(r), (std::vector<std::string>{"CompactSummary", "PH6"}));

    // The key is the given name; the record's own type travels inside.
    PH5PH6ArtifactMetadata m;
    m.artifact_type = "Y";
    m.schema_version = SchemaVersion(2, 3, 0);
    m.min_compatible_version = SchemaVersion(2, 0, 0);
    // The record is stored under the key "PH5" while its own type field says "Y". Later edits to m
    // do not reach the stored copy.
    r.registerArtifactType("PH5", m);
    m.artifact_type = "changed after registering";
    EXPECT_EQ(r.getArtifactMetadata("PH5").artifact_type, "Y");
    EXPECT_TRUE(r.negotiateVersion("PH5", SchemaVersion(2, 5, 0)).success);
    // Negotiation now uses the new record's versions. With minimum 2.0.0, a request for 1.9.0
    // fails, while 2.0.7 lies below 2.3.0 and is raised to 2.3.0 with conversion.
    EXPECT_EQ(r.negotiateVersion("PH5", SchemaVersion(1, 9, 0)).error_message,
              "Requested major version 1.9.0 is below minimum compatible 2.0.0");
    const auto up = r.negotiateVersion("PH5", SchemaVersion(2, 0, 7));
    EXPECT_TRUE(up.requires_conversion);
    EXPECT_EQ(up.negotiated_version, SchemaVersion(2, 3, 0));

    // Copies out.
    PH5PH6ArtifactMetadata out = r.getArtifactMetadata("PH6");
    // getArtifactMetadata returns a copy, so editing it leaves the registry untouched.
    out.algorithm_variant = "edited";
    EXPECT_EQ(r.getArtifactMetadata("PH6").algorithm_variant, "hierarchical");

    const auto a = r.createSerializer();
    const auto b = r.createSerializer();
    // Each createSerializer call yields a distinct object.
    EXPECT_NE(a.get(), b.get());
    const auto c = r.createCompatibleSerializer();
    // The compatible serializer is a PH5PH6SchemaSerializer and reports that class name as its
    // format name.
    EXPECT_NE(dynamic_cast<ser::PH5PH6SchemaSerializer*>(c.get()), nullptr);
    EXPECT_EQ(c->getFormatName(), "PH5PH6SchemaSerializer");
}

// Four threads each add and remove their own type 300 times while also negotiating, listing and
// looking up. Because every thread removes what it added, only the three built-in types may remain
// at the end.
TEST(RegistryConcurrency, MixedOperations) {
    PH5PH6SchemaRegistry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&r, t] {
            PH5PH6ArtifactMetadata m;
            m.artifact_type = "T" + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                // Each thread's key is distinct, "T0" to "T3", so no thread can remove another
                // thread's entry.
                r.registerArtifactType(m.artifact_type, m);
                (void)r.negotiateVersion("PH5", SchemaVersion(1, static_cast<std::uint32_t>(i % 3), 0));
                (void)r.getRegisteredArtifactTypes();
                (void)r.getArtifactMetadata(m.artifact_type);
                r.unregisterArtifactType(m.artifact_type);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sortedTypes(r), (std::vector<std::string>{"CompactSummary", "PH5", "PH6"}));
}
