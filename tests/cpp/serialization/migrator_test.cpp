// Migration of legacy PH5/PH6 data into the extended frame and the checks of
// legacy and extended data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifact_fixtures.hpp"
#include "serialization/artifacts/schema_migrator.hpp"
#include "serialization/artifacts/schema_serializer.hpp"

namespace ser = kelvo::serialization;
using namespace artifact_test;
using ser::PH5PH6ArtifactMetadata;
using ser::PH5PH6SchemaMigrator;
using ser::SchemaVersion;
using ser::SerializationFormat;

namespace {

// Legacy input: the legacy magic "15HP" followed by the payload "abc"; migration drops those four
// magic bytes and keeps the rest as payload.
const Bytes kLegacyAbc = fromText("15HPabc");

// Builds a version 1.0.0 context that carries the given migration options, which set the type,
// variant, dimension, flag and extension field of the result.
ser::SerializationContext withOptions(std::unordered_map<std::string, std::string> options) {
    auto c = context(1, 0, 0);
    c.options = std::move(options);
    return c;
}

// Metadata for migrateWithExtension; its schema version 3.0.0 is not kept in the result, and the
// flag decides whether the hex payload option is required.
PH5PH6ArtifactMetadata extensionMetadata(bool flag) {
    PH5PH6ArtifactMetadata m;
    m.artifact_type = "PH6";
    m.algorithm_variant = "hierarchical";
    m.has_highdim_extension = flag;
    m.max_supported_dimension = 6;
    m.extension_fields = {"dimension_complexity"};
    m.schema_version = SchemaVersion(3, 0, 0);
    return m;
}

}  // namespace

TEST(Migrator, MigratedBytes) {
    const auto r = PH5PH6SchemaMigrator::migrateToExtended(kLegacyAbc, context(1, 0, 0));
    ASSERT_TRUE(r.success) << r.error_message;
    EXPECT_EQ(r.error_message, "");
    // The 46 metadata bytes are a 24-byte fixed block, two strings each behind a two-byte length
    // (8 + 2 and 6 + 2), then four closing bytes whose second is the dimension 5: 24 + 10 + 8 + 4
    // = 46.
    const Bytes metadata = concat({Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   lengthPrefixed("migrated"), lengthPrefixed("legacy"), Bytes{0, 5, 0, 0}});
    ASSERT_EQ(metadata.size(), 46u);
    // The frame is the magic "25HP", one byte H = 0x80 = 128 giving the header size, the metadata
    // zero-padded to H (46 + 82 = 128), then the payload: 4 + 1 + 128 + 3 = 136.
    const Bytes expected = concat({fromText("25HP"), Bytes{0x80}, metadata, Bytes(82, 0), fromText("abc")});
    EXPECT_EQ(r.migrated_data, expected);
    EXPECT_EQ(r.migrated_data.size(), 136u);
    EXPECT_EQ(r.metadata.toString(),
              "PH5PH6Artifact{version=1.1.0,type=migrated,variant=legacy,highdim=false,max_dim=5}");
    EXPECT_TRUE(PH5PH6SchemaMigrator::validateExtendedData(r.migrated_data, r.metadata));
    // The serializer reads the migrated artifact.
    ser::PH5PH6SchemaSerializer s;
    // Deserializing yields exactly the legacy payload, so the frame is laid out as the serializer
    // reads it.
    EXPECT_EQ(s.deserialize(r.migrated_data, context(1, 0, 0)).value(), fromText("abc"));

    // The context's version, not a fixed one, becomes min_compatible_version.
    const auto later = PH5PH6SchemaMigrator::migrateToExtended(kLegacyAbc, context(1, 4, 2));
    ASSERT_TRUE(later.success);
    EXPECT_EQ(later.metadata.min_compatible_version, SchemaVersion(1, 4, 2));
    // An empty payload leaves just the frame: 4 + 1 + 128 = 133 bytes.
    EXPECT_EQ(PH5PH6SchemaMigrator::migrateToExtended(fromText("15HP"), context(1, 0, 0)).migrated_data.size(), 133u);
}

TEST(Migrator, FailureMessages) {
    struct Case {
        Bytes data;
        ser::SerializationContext c;
        std::string message;
    };
    // Version 7.0.0 with JSON reports the format error, not the version error, so the format is
    // checked first. "25HPabc" is already extended and is refused as legacy. A 100-character type
    // needs 24 + 102 + 8 + 4 = 138 bytes, above the 128 that H allows; 70000 characters exceed a
    // two-byte length.
    const std::vector<Case> cases = {
        {kLegacyAbc, context(2, 0, 0), "Unsupported PH5/PH6 source schema version: 2.0.0"},
        {kLegacyAbc, context(1, 0, 0, SerializationFormat::ARROW),
         "PH5/PH6 migration requires FLATBUFFERS serialization context"},
        {kLegacyAbc, context(7, 0, 0, SerializationFormat::JSON),
         "PH5/PH6 migration requires FLATBUFFERS serialization context"},
        {fromText("25HPabc"), context(1, 0, 0), "Invalid legacy data format"},
        {fromText("15H"), context(1, 0, 0), "Invalid legacy data format"},
        {kLegacyAbc, withOptions({{"artifact_type", std::string(100, 't')}}),
         "Migration failed: PH5/PH6 migration metadata does not fit the extended header"},
        {kLegacyAbc, withOptions({{"algorithm_variant", std::string(70000, 'v')}}),
         "Migration failed: PH5/PH6 metadata string exceeds uint16 length field"},
    };
    // Each failure carries its message and an empty migrated_data.
    for (const Case& k : cases) {
        const auto r = PH5PH6SchemaMigrator::migrateToExtended(k.data, k.c);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error_message, k.message);
        EXPECT_TRUE(r.migrated_data.empty());
    }
    // A type of 90 characters makes the metadata exactly 128 bytes.
    const auto fits =
        PH5PH6SchemaMigrator::migrateToExtended(kLegacyAbc, withOptions({{"artifact_type", std::string(90, 't')}}));
    ASSERT_TRUE(fits.success);
    EXPECT_EQ(fits.metadata.serializeMetadata().size(), 128u);
    // With 90 characters the metadata fills indices 5 to 132 with no padding (24 + 92 + 8 + 4 =
    // 128), so index 130 is the dimension and 132 the last byte of the metadata.
    EXPECT_EQ(fits.migrated_data[132], 0);  // the count's high byte, not padding
    EXPECT_EQ(fits.migrated_data[130], 5);
    // updateExtendedHeader throws std::length_error itself; the "Migration failed: " prefix in the
    // cases above is added by migrateToExtended.
    PH5PH6ArtifactMetadata wide;
    wide.artifact_type.assign(97, 'x');
    try {
        (void)PH5PH6SchemaMigrator::updateExtendedHeader(kLegacyAbc, wide);
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "PH5/PH6 migration metadata does not fit the extended header");
    }
    // The input's first four bytes are dropped whatever they are.
    EXPECT_EQ(PH5PH6SchemaMigrator::addHighdimExtension(fromText("XXXXab"), PH5PH6ArtifactMetadata(), Bytes{7}).size(),
              133u + 3u);
    // "XXXXab" keeps "ab" and appends the byte 7, so 133 + 2 + 1; "XY" is shorter than the four
    // dropped bytes and leaves just the 133-byte frame.
    EXPECT_EQ(PH5PH6SchemaMigrator::updateExtendedHeader(fromText("XY"), PH5PH6ArtifactMetadata()).size(), 133u);
}

TEST(Migrator, DimensionAndOtherOptions) {
    struct Case {
        const char* value;
        int dimension;
        const char* err;
    };
    // "300" is clamped to 255; "-1" also ends at 255 because std::stoul turns a negative text into
    // a huge unsigned value; "7x" keeps its leading 7; "abc" cannot be parsed, so the error is
    // printed, the default 5 stays and migration still succeeds.
    for (const Case& k :
         std::vector<Case>{{"300", 255, ""}, {"-1", 255, ""}, {"7x", 7, ""}, {"abc", 5, "error: stoul\n"}}) {
        ser::PH5PH6MigrationResult r;
        const std::string err = capturedStderr([&] {
            r = PH5PH6SchemaMigrator::migrateToExtended(kLegacyAbc,
                                                        withOptions({{"max_supported_dimension", k.value}}));
        });
        ASSERT_TRUE(r.success) << k.value;
        EXPECT_EQ(r.metadata.max_supported_dimension, k.dimension) << k.value;
        EXPECT_EQ(err, k.err) << k.value;
        EXPECT_TRUE(PH5PH6SchemaMigrator::validateExtendedData(r.migrated_data, r.metadata));
    }
    // The flag only describes the artifact here: no consistency with the dimension is required.
    const auto r = PH5PH6SchemaMigrator::migrateToExtended(kLegacyAbc, withOptions({{"has_highdim_extension", "yes"},
                                                                                    {"max_supported_dimension", "2"},
                                                                                    {"extension_field", "f"},
                                                                                    {"algorithm_variant", "w"},
                                                                                    {"artifact_type", "PH5"}}));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.metadata.toString(), "PH5PH6Artifact{version=1.1.0,type=PH5,variant=w,highdim=true,max_dim=2}");
    EXPECT_EQ(r.metadata.extension_fields, std::vector<std::string>{"f"});
}

TEST(Migrator, ExtensionPayloadHex) {
    struct Case {
        bool flag;
        const char* hex;  // nullptr: option absent
        bool success;
        Bytes appended;
    };
    // Hex is read in either letter case, needs an even length and no separators, and an empty
    // string appends nothing. With the flag false the option is ignored even when malformed. Each
    // failure, malformed hex included, gives the same "requires" message.
    const std::vector<Case> cases = {
        {true, "0a0B", true, {0x0A, 0x0B}}, {true, "", true, {}},       {true, "ff00Aa", true, {0xFF, 0x00, 0xAA}},
        {true, "abc", false, {}},           {true, "zz", false, {}},    {true, "0g", false, {}},
        {true, "0a 0b", false, {}},         {true, nullptr, false, {}}, {false, "zz", true, {}},
        {false, nullptr, true, {}},
    };
    for (const Case& k : cases) {
        auto c = context(1, 2, 0);
        if (k.hex != nullptr) c.options["highdim_extension_payload_hex"] = k.hex;
        const auto r = PH5PH6SchemaMigrator::migrateWithExtension(kLegacyAbc, extensionMetadata(k.flag), c);
        EXPECT_EQ(r.success, k.success) << (k.hex ? k.hex : "(absent)");
        if (!r.success) {
            EXPECT_EQ(r.error_message,
                      "High-dimensional migration requires context option highdim_extension_payload_hex");
            EXPECT_TRUE(r.migrated_data.empty());
            continue;
        }
        // The metadata's 3.0.0 is replaced by 1.1.0 and min_compatible_version comes from the
        // context's 1.2.0, while variant and extension fields pass through unchanged.
        EXPECT_EQ(r.metadata.schema_version, SchemaVersion(1, 1, 0));
        EXPECT_EQ(r.metadata.min_compatible_version, SchemaVersion(1, 2, 0));
        EXPECT_EQ(r.metadata.algorithm_variant, "hierarchical");
        EXPECT_EQ(r.metadata.extension_fields, std::vector<std::string>{"dimension_complexity"});
        ASSERT_EQ(r.migrated_data.size(), 136u + k.appended.size());
        // After the 133-byte frame come the legacy payload and then the decoded extension bytes.
        EXPECT_EQ(Bytes(r.migrated_data.begin() + 133, r.migrated_data.end()), concat({fromText("abc"), k.appended}));
        EXPECT_TRUE(PH5PH6SchemaMigrator::validateExtendedData(r.migrated_data, r.metadata));
    }
    // The source version is checked here as in migrateToExtended.
    const auto bad_context =
        PH5PH6SchemaMigrator::migrateWithExtension(kLegacyAbc, extensionMetadata(true), context(2, 0, 0));
    EXPECT_EQ(bad_context.error_message, "Unsupported PH5/PH6 source schema version: 2.0.0");
    PH5PH6ArtifactMetadata huge = extensionMetadata(false);
    huge.artifact_type.assign(70000, 'x');
    // Exceptions from encoding the metadata get the prefix "Extension migration failed: " in this
    // path.
    EXPECT_EQ(PH5PH6SchemaMigrator::migrateWithExtension(kLegacyAbc, huge, context(1, 0, 0)).error_message,
              "Extension migration failed: PH5/PH6 metadata string exceeds uint16 length field");
    huge.artifact_type.assign(100, 'x');
    EXPECT_EQ(PH5PH6SchemaMigrator::migrateWithExtension(kLegacyAbc, huge, context(1, 0, 0)).error_message,
              "Extension migration failed: PH5/PH6 migration metadata does not fit the extended header");
}

TEST(Migrator, ValidateData) {
    EXPECT_TRUE(PH5PH6SchemaMigrator::validateData(fromText("15HP")));
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateData(fromText("15H")));
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateData(fromText("25HP")));

    const auto r = PH5PH6SchemaMigrator::migrateToExtended(kLegacyAbc, context(1, 0, 0));
    ASSERT_TRUE(r.success);
    // Any change to an encoded field is noticed; the payload is not examined.
    for (int field = 0; field < 5; ++field) {
        PH5PH6ArtifactMetadata other = r.metadata;
        if (field == 0) other.schema_version.patch = 1;
        if (field == 1) other.min_compatible_version.minor = 1;
        if (field == 2) other.algorithm_variant = "legacz";
        if (field == 3) other.has_highdim_extension = true;
        if (field == 4) other.extension_fields = {"x"};
        EXPECT_FALSE(PH5PH6SchemaMigrator::validateExtendedData(r.migrated_data, other)) << field;
    }
    // deprecated_fields is not among the compared bytes and the payload's last byte is changed,
    // yet validation passes.
    PH5PH6ArtifactMetadata informational = r.metadata;
    informational.deprecated_fields = {"d"};
    Bytes other_payload = r.migrated_data;
    other_payload.back() = 'z';
    EXPECT_TRUE(PH5PH6SchemaMigrator::validateExtendedData(other_payload, informational));

    // An empty expected type skips the comparison but still needs the header bytes.
    const PH5PH6ArtifactMetadata any;
    struct Case {
        std::uint8_t h;
        std::size_t header_bytes;
        bool valid;
    };
    // H must lie between 32 and 128, and at least H bytes must follow the H byte: 31 and 129 fail
    // however many bytes follow, and 32 with 31 bytes is one short.
    for (const Case& k : std::vector<Case>{{31, 31, false},
                                           {32, 0, false},
                                           {32, 31, false},
                                           {32, 32, true},
                                           {128, 127, false},
                                           {128, 128, true},
                                           {129, 129, false}}) {
        const Bytes data = concat({fromText("25HP"), Bytes{k.h}, Bytes(k.header_bytes, 0)});
        EXPECT_EQ(PH5PH6SchemaMigrator::validateExtendedData(data, any), k.valid) << int(k.h) << " " << k.header_bytes;
    }
    // No H byte at all, and below it the legacy magic, are both refused.
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateExtendedData(fromText("25HP"), any));
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateExtendedData(concat({fromText("15HP"), Bytes(129, 32)}), any));
    // Expected metadata larger than H is refused; within H it is compared padded to H.
    PH5PH6ArtifactMetadata ph5;
    ph5.artifact_type = "PH5";
    Bytes header = ph5.serializeMetadata();
    header.resize(40, 0);
    EXPECT_TRUE(PH5PH6SchemaMigrator::validateExtendedData(concat({fromText("25HP"), Bytes{40}, header}), ph5));
    // The same 40 bytes follow, but the PH5 metadata needs at least 24 + 5 + 2 + 4 = 35 bytes,
    // more than H = 34.
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateExtendedData(concat({fromText("25HP"), Bytes{34}, header}), ph5));
}
