// Version negotiation against the registered schema and against a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serialization/core/version_negotiator.hpp"

namespace ser = kelvo::serialization;
using ser::SchemaVersion;
using ser::VersionNegotiationResult;

namespace {

// Builds metadata whose current version and compatible range are set independently. This lets
// tests register ranges that leave out the current version or run backwards.
ser::SchemaMetadata schema(const std::string& name, SchemaVersion v, SchemaVersion lo, SchemaVersion hi) {
    ser::SchemaMetadata m;
    m.schema_name = name;
    m.version = v;
    m.min_compatible_version = lo;
    m.max_compatible_version = hi;
    return m;
}

// Failing cases in these tables all expect negotiated version 1.0.0, no conversion and an empty
// strategy, with only the message differing.
struct Expect {
    bool success;
    SchemaVersion version;
    bool conversion;
    std::string strategy;
    std::string error;
};

void check(const VersionNegotiationResult& r, const Expect& e) {
    EXPECT_EQ(r.success, e.success);
    EXPECT_EQ(r.negotiated_version, e.version) << r.negotiated_version.toString();
    EXPECT_EQ(r.requires_conversion, e.conversion);
    EXPECT_EQ(r.conversion_strategy, e.strategy);
    EXPECT_EQ(r.error_message, e.error);
}

}  // namespace

TEST(VersionNegotiation, AgainstRegisteredSchema) {
    ser::VersionNegotiator n;
    // s is at 1.3.0, above its compatible maximum 1.2.0. A request for 1.2.5 passes that maximum
    // only in the patch and is still expected to succeed by converting to 1.3.0, while 1.4.0
    // fails.
    n.registerSchema(schema("s", {1, 3, 0}, {1, 0, 0}, {1, 2, 0}));
    // t's minimum is 1.2.0, yet a request for 1.1.0 below it is expected to succeed by converting
    // to the current 1.5.0. Here only requests above the range or in another major are refused.
    n.registerSchema(schema("t", {1, 5, 0}, {1, 2, 0}, {1, 5, 0}));
    const std::string bad = "Requested version ";
    struct Case {
        const char* name;
        SchemaVersion requested;
        Expect expect;
    };
    // An in-range request such as s 1.1.0 or t 1.3.0 comes back unchanged. An unregistered name
    // fails with a not-found message rather than a compatibility one.
    const Case cases[] = {
        {"s", {1, 1, 0}, {true, {1, 1, 0}, false, "", ""}},
        {"s", {1, 2, 5}, {true, {1, 3, 0}, true, "use_latest_compatible", ""}},
        {"s", {1, 4, 0}, {false, {1, 0, 0}, false, "", bad + "1.4.0 is not compatible with schema s"}},
        {"s", {2, 0, 0}, {false, {1, 0, 0}, false, "", bad + "2.0.0 is not compatible with schema s"}},
        {"t", {1, 3, 0}, {true, {1, 3, 0}, false, "", ""}},
        {"t", {1, 1, 0}, {true, {1, 5, 0}, true, "use_latest_compatible", ""}},
        {"t", {1, 5, 3}, {true, {1, 5, 0}, true, "use_latest_compatible", ""}},
        {"t", {1, 7, 0}, {false, {1, 0, 0}, false, "", bad + "1.7.0 is not compatible with schema t"}},
        {"nope", {1, 0, 0}, {false, {1, 0, 0}, false, "", "Schema not found: nope"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.requested.toString());
        check(n.negotiateVersion(c.name, c.requested), c.expect);
    }
}

TEST(VersionNegotiation, AgainstList) {
    ser::VersionNegotiator n;
    n.registerSchema(schema("r", {1, 5, 0}, {1, 0, 0}, {1, 5, 0}));
    // t's minimum makes 1.1.0 fail here even when the list holds 1.1.0 exactly, whereas the call
    // without a list accepted 1.1.0 for t by conversion.
    n.registerSchema(schema("t", {1, 5, 0}, {1, 2, 0}, {1, 5, 0}));
    using L = std::vector<SchemaVersion>;
    struct Case {
        const char* name;
        SchemaVersion requested;
        L list;
        Expect expect;
    };
    // The expected result when no list entry qualifies. In these cases, entries below the request,
    // in major 2 or past r's maximum 1.5.0 do not qualify.
    const Expect none_r{false, {1, 0, 0}, false, "", "No compatible version found for schema r"};
    // An entry equal to the request wins with no conversion wherever it sits; {1.4.0, 1.2.0,
    // 1.3.0} gives 1.2.0. Otherwise the nearest higher entry is taken with upgrade_minor_version,
    // even a patch-only step like 1.2.1. A request of 1.6.0 fails on r's range before the list
    // matters.
    const Case cases[] = {
        {"r", {1, 2, 0}, L{{1, 4, 0}, {1, 2, 0}}, {true, {1, 2, 0}, false, "", ""}},
        {"r", {1, 2, 0}, L{{2, 0, 0}, {1, 9, 0}}, none_r},
        {"r", {1, 2, 0}, L{{1, 1, 0}, {1, 4, 0}}, {true, {1, 4, 0}, true, "upgrade_minor_version", ""}},
        // Among qualifying entries the lowest (minor, patch) wins, the earliest among equals.
        {"r",
         {1, 2, 0},
         L{{1, 5, 0}, {1, 3, 1}, {1, 3, 0}, {1, 4, 0}},
         {true, {1, 3, 0}, true, "upgrade_minor_version", ""}},
        {"r", {1, 2, 0}, L{{1, 2, 1}, {1, 3, 0}}, {true, {1, 2, 1}, true, "upgrade_minor_version", ""}},
        {"r", {1, 2, 0}, L{{1, 4, 0}, {1, 2, 0}, {1, 3, 0}}, {true, {1, 2, 0}, false, "", ""}},
        {"r", {1, 2, 0}, L{}, none_r},
        {"r", {1, 2, 0}, L{{1, 1, 0}}, none_r},
        {"r",
         {1, 6, 0},
         L{{1, 6, 0}},
         {false, {1, 0, 0}, false, "", "Requested version 1.6.0 is not compatible with schema r"}},
        {"t", {1, 3, 0}, L{{1, 2, 0}, {1, 3, 0}}, {true, {1, 3, 0}, false, "", ""}},
        {"t",
         {1, 1, 0},
         L{{1, 1, 0}},
         {false, {1, 0, 0}, false, "", "Requested version 1.1.0 is not compatible with schema t"}},
        {"x", {1, 0, 0}, L{{1, 0, 0}}, {false, {1, 0, 0}, false, "", "Schema not found: x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.requested.toString() + " list of " + std::to_string(c.list.size()));
        check(n.negotiateVersion(c.name, c.requested, c.list), c.expect);
    }
}

TEST(VersionNegotiation, SupportedVersions) {
    ser::VersionNegotiator n;
    // Supported versions are listed one per minor with patch 0, so 1.0.0 to 1.3.0 here, and the
    // maximum's patch 5 is dropped. For c, the minimum's patch 1 still starts the list at 1.0.0.
    n.registerSchema(schema("a", {1, 2, 0}, {1, 0, 0}, {1, 3, 5}));
    // For b, the current major 2 differs from the range's major 1, and d's range spans majors 0
    // and 1. Both are expected to yield nothing.
    n.registerSchema(schema("b", {2, 0, 0}, {1, 0, 0}, {1, 3, 5}));
    n.registerSchema(schema("c", {1, 3, 2}, {1, 0, 1}, {1, 3, 5}));
    n.registerSchema(schema("d", {1, 3, 2}, {0, 9, 0}, {1, 3, 0}));
    // span1000 yields 1001 versions, while span1001, one minor wider, yields none.
    n.registerSchema(schema("span1000", {1, 0, 0}, {1, 0, 0}, {1, 1000, 0}));
    n.registerSchema(schema("span1001", {1, 0, 0}, {1, 0, 0}, {1, 1001, 0}));
    n.registerSchema(schema("reversed", {1, 0, 0}, {1, 3, 0}, {1, 2, 0}));
    // The range ends at minor 0xFFFFFFFF, the largest 32-bit value. Exactly three entries show the
    // minor counter stops there instead of wrapping to 0.
    n.registerSchema(schema("top", {7, 0, 0}, {7, 0xFFFFFFFFu - 2, 0}, {7, 0xFFFFFFFFu, 0}));
    const std::vector<SchemaVersion> four = {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}};
    EXPECT_EQ(n.getSupportedVersions("a"), four);
    EXPECT_TRUE(n.getSupportedVersions("b").empty());
    EXPECT_EQ(n.getSupportedVersions("c"), four);
    EXPECT_TRUE(n.getSupportedVersions("d").empty());
    const auto span = n.getSupportedVersions("span1000");
    ASSERT_EQ(span.size(), 1001u);
    EXPECT_EQ(span.front(), SchemaVersion(1, 0, 0));
    EXPECT_EQ(span.back(), SchemaVersion(1, 1000, 0));
    EXPECT_TRUE(n.getSupportedVersions("span1001").empty());
    EXPECT_TRUE(n.getSupportedVersions("reversed").empty());
    EXPECT_EQ(n.getSupportedVersions("top").size(), 3u);  // no endless loop at the top minor
    EXPECT_TRUE(n.getSupportedVersions("missing").empty());
}

// Registering a name again replaces its entry. Editing the caller's object afterwards, or a copy
// returned by getSchemaMetadata, does not reach the stored metadata.
TEST(VersionNegotiation, RegistryCopiesInAndOut) {
    ser::VersionNegotiator n;
    ser::SchemaMetadata first = schema("dup", {1, 0, 0}, {1, 0, 0}, {1, 9, 0});
    first.custom_fields["k"] = "first";
    n.registerSchema(first);
    ser::SchemaMetadata second = first;
    second.description = "second";
    second.custom_fields["k"] = "second";
    n.registerSchema(second);
    first.description = "changed after registering";
    EXPECT_EQ(n.getRegisteredSchemas(), std::vector<std::string>{"dup"});
    ser::SchemaMetadata out = n.getSchemaMetadata("dup");
    EXPECT_EQ(out.description, "second");
    EXPECT_EQ(out.custom_fields.at("k"), "second");
    out.max_compatible_version = SchemaVersion(1, 0, 0);
    EXPECT_TRUE(n.isVersionSupported("dup", SchemaVersion(1, 8, 0)));
    // A missing name yields metadata named default instead of throwing.
    EXPECT_EQ(n.getSchemaMetadata("missing").schema_name, "default");

    EXPECT_TRUE(n.areVersionsCompatible("dup", SchemaVersion(1, 1, 0), SchemaVersion(1, 8, 0)));
    // 1.9.1 exceeds dup's maximum 1.9.0 by patch only, yet it is expected to be incompatible.
    EXPECT_FALSE(n.areVersionsCompatible("dup", SchemaVersion(1, 1, 0), SchemaVersion(1, 9, 1)));
    // For an unregistered name, the default rule accepts a newer first version with an older
    // second (1.3.0 then 1.1.0) but not the reverse.
    EXPECT_TRUE(n.areVersionsCompatible("missing", SchemaVersion(1, 3, 0), SchemaVersion(1, 1, 0)));
    EXPECT_FALSE(n.areVersionsCompatible("missing", SchemaVersion(1, 1, 0), SchemaVersion(1, 3, 0)));

    n.unregisterSchema("missing");
    n.unregisterSchema("dup");
    EXPECT_FALSE(n.isVersionSupported("dup", SchemaVersion(1, 0, 0)));
    EXPECT_TRUE(n.getRegisteredSchemas().empty());

    n.registerSchema(schema("", {1, 0, 0}, {1, 0, 0}, {1, 0, 0}));  // the empty name is a valid key
    EXPECT_TRUE(n.isVersionSupported("", SchemaVersion(1, 0, 0)));
}
