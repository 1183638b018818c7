// Metadata bytes of PH5/PH6 artifacts: exact layout, limits, the reader's
// field-by-field update and the text form.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "artifact_fixtures.hpp"
#include "serialization/artifacts/artifact_metadata.hpp"

namespace ser = kelvo::serialization;
using namespace artifact_test;
using ser::PH5PH6ArtifactMetadata;
using ser::SchemaVersion;

namespace {

// Version parts above 255 and 65535 use all four bytes of each u32, and the empty extension name
// checks a zero-length entry.
PH5PH6ArtifactMetadata sample() {
    PH5PH6ArtifactMetadata m;
    m.schema_version = SchemaVersion(7, 300, 65536);
    m.min_compatible_version = SchemaVersion(1, 2, 3);
    m.artifact_type = "PH6";
    m.algorithm_variant = "hierarchical";
    m.has_highdim_extension = true;
    m.max_supported_dimension = 200;
    m.extension_fields = {"a", "", "dimension_complexity"};
    return m;
}

// Returns the std::length_error message from serializing m, or "no error" when serializing
// succeeds.
std::string lengthError(const PH5PH6ArtifactMetadata& m) {
    try {
        (void)m.serializeMetadata();
    } catch (const std::length_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(ArtifactMetadata, DefaultRecordBytesAndText) {
    const PH5PH6ArtifactMetadata m;
    // The 32 bytes are six u32 version parts (1.1.0, then 1.0.0), two empty u16-prefixed strings,
    // the flag byte 0, the dimension byte 5 and an extension count of 0.
    EXPECT_EQ(m.serializeMetadata(),
              (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0}));
    // The text shows schema_version only, not min_compatible_version.
    EXPECT_EQ(m.toString(), "PH5PH6Artifact{version=1.1.0,type=,variant=,highdim=false,max_dim=5}");
    PH5PH6ArtifactMetadata p;
    p.artifact_type = "PH6";
    p.algorithm_variant = "hierarchical";
    p.has_highdim_extension = true;
    p.max_supported_dimension = 6;
    EXPECT_EQ(p.toString(), "PH5PH6Artifact{version=1.1.0,type=PH6,variant=hierarchical,highdim=true,max_dim=6}");
    p.max_supported_dimension = 255;
    // The major part prints as an unsigned value, up to 4294967295.
    p.schema_version = SchemaVersion(4294967295u, 0, 12);
    EXPECT_EQ(p.toString(),
              "PH5PH6Artifact{version=4294967295.0.12,type=PH6,variant=hierarchical,highdim=true,max_dim=255}");
}

TEST(ArtifactMetadata, LayoutOfAPopulatedRecord) {
    const PH5PH6ArtifactMetadata m = sample();
    const Bytes expected = concat({u32le(7), u32le(300), u32le(65536), u32le(1), u32le(2), u32le(3),
                                   lengthPrefixed("PH6"), lengthPrefixed("hierarchical"), Bytes{1, 200}, u16le(3),
                                   lengthPrefixed("a"), lengthPrefixed(""), lengthPrefixed("dimension_complexity")});
    EXPECT_EQ(m.serializeMetadata(), expected);

    PH5PH6ArtifactMetadata back;
    back.deprecated_fields = {"kept"};
    back.new_fields = {"kept too"};
    // deprecated_fields and new_fields are not in the encoding, so reading leaves them as they
    // were.
    ASSERT_TRUE(back.deserializeMetadata(expected));
    EXPECT_EQ(back.serializeMetadata(), expected);
    EXPECT_EQ(back.schema_version, m.schema_version);
    EXPECT_EQ(back.min_compatible_version, m.min_compatible_version);
    EXPECT_EQ(back.extension_fields, m.extension_fields);
    EXPECT_EQ(back.deprecated_fields, std::vector<std::string>{"kept"});
    EXPECT_EQ(back.new_fields, std::vector<std::string>{"kept too"});

    // A non-zero flag byte reads as true and is written back as 1; bytes after
    // the last field (header padding) are ignored.
    Bytes flagged = expected;
    // Offset 43: the 24 version bytes, then 2 + 3 for "PH6" and 2 + 12 for "hierarchical", reach
    // the flag byte.
    flagged[28 + 3 + 12] = 7;
    // Pads to 128 bytes with zeros that lie past the last field.
    flagged.resize(128, 0);
    PH5PH6ArtifactMetadata f;
    ASSERT_TRUE(f.deserializeMetadata(flagged));
    EXPECT_TRUE(f.has_highdim_extension);
    EXPECT_EQ(f.serializeMetadata(), expected);
}

TEST(ArtifactMetadata, LengthLimitsAndWhichErrorWins) {
    const std::string string_error = "PH5/PH6 metadata string exceeds uint16 length field";
    const std::string count_error = "PH5/PH6 metadata extension field count exceeds uint16";
    PH5PH6ArtifactMetadata m;
    m.artifact_type.assign(65535, 'x');
    // 65535 is the largest length a u16 prefix holds, so the output is the 32 fixed bytes plus the
    // text.
    EXPECT_EQ(m.serializeMetadata().size(), 32u + 65535u);
    m.artifact_type.push_back('x');
    EXPECT_EQ(lengthError(m), string_error);
    Bytes sink = {9};
    // The length check runs before anything is appended, so a failed call leaves sink as it was.
    EXPECT_THROW(ser::appendU16String(sink, m.artifact_type), std::length_error);
    EXPECT_EQ(sink, Bytes{9});
    ser::appendU16String(sink, "ab");
    EXPECT_EQ(sink, (Bytes{9, 2, 0, 'a', 'b'}));

    PH5PH6ArtifactMetadata f;
    f.extension_fields.assign(65535, "");
    // Each empty name costs only its 2-byte length prefix.
    EXPECT_EQ(f.serializeMetadata().size(), 32u + 2u * 65535u);
    f.extension_fields.emplace_back();
    EXPECT_EQ(lengthError(f), count_error);
    // The strings are written before the count: their error wins.
    f.algorithm_variant.assign(70000, 'v');
    // The 70000-byte variant string fails first, even with 65536 extension fields present.
    EXPECT_EQ(lengthError(f), string_error);
    // An over-long field name is reached only after the count check.
    PH5PH6ArtifactMetadata g;
    g.extension_fields.assign(65536, "");
    g.extension_fields[0].assign(65536, 'n');
    // The count is checked before the names are written, so the 65536-byte name is never reached.
    EXPECT_EQ(lengthError(g), count_error);
    g.extension_fields.resize(1);
    EXPECT_EQ(lengthError(g), string_error);
}

TEST(ArtifactMetadata, ReaderUpdatesFieldByField) {
    const Bytes full = sample().serializeMetadata();
    const PH5PH6ArtifactMetadata fresh;

    PH5PH6ArtifactMetadata r;
    // Three bytes do not complete the first u32, so nothing changes.
    EXPECT_FALSE(r.deserializeMetadata(Bytes(full.begin(), full.begin() + 3)));
    EXPECT_EQ(r.serializeMetadata(), fresh.serializeMetadata());

    EXPECT_FALSE(r.deserializeMetadata(Bytes(full.begin(), full.begin() + 8)));
    // Eight bytes replace major and minor; patch and the minimum version keep their defaults, 0
    // and 1.0.0.
    EXPECT_EQ(r.schema_version, SchemaVersion(7, 300, 0));
    EXPECT_EQ(r.min_compatible_version, SchemaVersion(1, 0, 0));

    // Ends right after the dimension byte: everything up to it is updated,
    // the extension fields are not.
    PH5PH6ArtifactMetadata d;
    d.extension_fields = {"old"};
    // 45 is the flag offset 43 plus the flag byte and the dimension byte.
    const std::size_t after_dimension = 28 + 3 + 12 + 2;
    EXPECT_FALSE(d.deserializeMetadata(Bytes(full.begin(), full.begin() + after_dimension)));
    EXPECT_EQ(d.algorithm_variant, "hierarchical");
    EXPECT_TRUE(d.has_highdim_extension);
    EXPECT_EQ(d.max_supported_dimension, 200);
    EXPECT_EQ(d.extension_fields, std::vector<std::string>{"old"});

    // A count of 3 with one complete entry keeps that entry.
    PH5PH6ArtifactMetadata e;
    // The count (2 bytes) and "a" (2 + 1) fit, then one byte of the next 2-byte length prefix, so
    // the second entry is incomplete.
    EXPECT_FALSE(e.deserializeMetadata(Bytes(full.begin(), full.begin() + after_dimension + 2 + 3 + 1)));
    EXPECT_EQ(e.extension_fields, std::vector<std::string>{"a"});

    // Every strict prefix is refused; the whole encoding is accepted.
    for (std::size_t n = 0; n < full.size(); ++n) {
        PH5PH6ArtifactMetadata p;
        // This includes n = 0, so an empty input is refused too.
        EXPECT_FALSE(p.deserializeMetadata(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    }
    PH5PH6ArtifactMetadata whole;
    EXPECT_TRUE(whole.deserializeMetadata(full));
}
