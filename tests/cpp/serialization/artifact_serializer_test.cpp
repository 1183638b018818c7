// The PH5/PH6 artifact serializer: the extended and legacy frames, the
// context gate, the writers, the readers and the option rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifact_fixtures.hpp"
#include "serialization/artifacts/schema_serializer.hpp"

namespace ser = kelvo::serialization;
using namespace artifact_test;
using ser::PH5PH6ArtifactMetadata;
using ser::PH5PH6SchemaSerializer;
using ser::SchemaVersion;
using ser::SerializationFormat;

namespace {

// Three-byte payload used throughout; the "legacy payload" case in the reader table expects it
// back from the bytes after the legacy magic.
const Bytes kAbc = {0x61, 0x62, 0x63};
// Four magic bytes that open an extended frame; the reader table accepts "15HP" as the legacy
// magic and refuses other leading bytes such as "35HP".
const Bytes kExtended = fromText("25HP");

/// "25HP", H, then the metadata bytes of `m` padded with zeros to H.
Bytes frameWithHeader(const PH5PH6ArtifactMetadata& m, std::size_t h, const Bytes& payload = {}) {
    // resize both pads and cuts: 35 bytes of "PH5" metadata become a cut header when h is 31,
    // which is how the "H 31" case is built.
    Bytes header = m.serializeMetadata();
    header.resize(h, 0);
    // Frame is 4 magic bytes, one H byte, H header bytes, then the payload, so the payload starts
    // at offset 5 + H; the single length byte means h must stay below 256.
    return concat({kExtended, Bytes{static_cast<std::uint8_t>(h)}, header, payload});
}

// Only the type differs from default metadata, and typed("x") passes validateHeader while the
// default does not, so an empty type alone is what fails it.
PH5PH6ArtifactMetadata typed(const std::string& type) {
    PH5PH6ArtifactMetadata m;
    m.artifact_type = type;
    return m;
}

}  // namespace

TEST(ArtifactSerializer, Ph5ArtifactBytes) {
    PH5PH6SchemaSerializer s;
    // 4 magic bytes + H byte 0x80 (128) + 128 header bytes + 3 payload bytes gives the 136 checked
    // below.
    const auto out = s.serializePh5Artifact(kAbc.data(), 3, PH5PH6ArtifactMetadata(), context(1, 0, 0));
    ASSERT_TRUE(out.ok());
    // Schema version 1.1.0 and the context's minimum 1.0.0 as three little-endian 32-bit fields
    // each (24 bytes), a 2-byte type length 3 and "PH5", a zero variant length, a zero flag byte,
    // dimension 5 and a 2-byte count of zero.
    Bytes header = {1, 0, 0, 0, 1, 0, 0, 0, 0,   0,   0,   0, 1, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 3, 0, 'P', 'H', '5', 0, 0, 0, 5, 0, 0};
    // The writer always emits a 128-byte header even though the metadata itself is only 35 bytes.
    header.resize(128, 0);
    const Bytes expected = concat({kExtended, Bytes{0x80}, header, kAbc});
    EXPECT_EQ(out.value().size(), 136u);
    EXPECT_EQ(out.value(), expected);

    // A null pointer with length zero is accepted and yields the frame without payload: 133 = 136
    // - 3 bytes.
    const auto empty = s.serializePh5Artifact(nullptr, 0, PH5PH6ArtifactMetadata(), context(1, 0, 0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), Bytes(expected.begin(), expected.begin() + 133));
    // A null pointer with a non-zero length is refused with the same 0x401 code the context gate
    // uses.
    EXPECT_EQ(s.serializePh5Artifact(nullptr, 1, PH5PH6ArtifactMetadata(), context(1, 0, 0)).code, 0x401u);

    EXPECT_EQ(s.getFormatName(), "PH5PH6SchemaSerializer");
    EXPECT_EQ(s.getFormat(), SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(s.getSchemaVersion(), SchemaVersion(1, 1, 0));
    EXPECT_EQ(s.getMinCompatibleVersion(), SchemaVersion(1, 0, 0));
}

TEST(ArtifactSerializer, ContextGateComesFirst) {
    PH5PH6SchemaSerializer s;
    // A known-good frame, so the deserialize calls below could only fail because of the context.
    const Bytes valid = s.serialize(kAbc.data(), 3, context(1, 0, 0)).value();
    // Three contexts refused: major 2, version 0.9.0, and one naming ARROW instead of the
    // serializer's FLATBUFFERS.
    for (const auto& c : {context(2, 0, 0), context(0, 9, 0), context(1, 0, 0, SerializationFormat::ARROW)}) {
        // Refused before the arguments are looked at: even a null pointer with a length.
        for (const auto& r : {s.serialize(nullptr, 5, c), s.serializePh5Artifact(kAbc.data(), 3, typed("x"), c),
                              s.serializePh6Artifact(kAbc.data(), 3, typed("x"), c), s.deserialize(valid, c),
                              s.serializeCompactSummary(kelvo::summary::CompactSummary(), typed("x"), c)}) {
            EXPECT_EQ(r.code, 0x401u);
            // The failure carries no message text; errorInfo() renders the code in decimal
            // instead, since 0x401 is 1025.
            EXPECT_EQ(r.message, "");
            EXPECT_EQ(r.errorInfo().message, "1025");
        }
        // These two return different result types from the calls above, so they cannot join the
        // same list.
        EXPECT_EQ(s.deserializeWithMetadata(valid, c).code, 0x401u);
        EXPECT_EQ(s.deserializeCompactSummary(valid, c).code, 0x401u);
    }
    // Minor and patch above the serializer's own 1.1.0 still pass the gate; the context's 1.7.3 is
    // stored as the minimum while the schema version stays 1.1.0.
    const auto later = s.serializePh5Artifact(kAbc.data(), 3, PH5PH6ArtifactMetadata(), context(1, 7, 3));
    ASSERT_TRUE(later.ok());
    PH5PH6ArtifactMetadata header;
    // Bytes 5 to 133 are the 128-byte header after the magic and H byte.
    ASSERT_TRUE(header.deserializeMetadata(Bytes(later.value().begin() + 5, later.value().begin() + 133)));
    EXPECT_EQ(header.min_compatible_version, SchemaVersion(1, 7, 3));
    EXPECT_EQ(header.schema_version, SchemaVersion(1, 1, 0));
}

TEST(ArtifactSerializer, WriterValidation) {
    PH5PH6SchemaSerializer s;
    PH5PH6ArtifactMetadata m;
    m.has_highdim_extension = true;
    m.max_supported_dimension = 4;
    // With the extension flag and dimension 4 the PH5 writer refuses; the PH6 writer below accepts
    // the same metadata and raises the dimension to 6.
    EXPECT_EQ(s.serializePh5Artifact(nullptr, 0, m, context(1, 0, 0)).code, 0x401u);
    const auto ph6 = s.serializePh6Artifact(nullptr, 0, m, context(1, 0, 0));
    ASSERT_TRUE(ph6.ok());
    PH5PH6ArtifactMetadata header;
    // The payload is empty, so the header runs to the end of the frame.
    ASSERT_TRUE(header.deserializeMetadata(Bytes(ph6.value().begin() + 5, ph6.value().end())));
    EXPECT_EQ(header.max_supported_dimension, 6);
    EXPECT_EQ(header.artifact_type, "PH6");
    m.max_supported_dimension = 5;
    // Dimension 5 is enough for the PH5 writer to accept the extension flag.
    EXPECT_TRUE(s.serializePh5Artifact(nullptr, 0, m, context(1, 0, 0)).ok());
    m.max_supported_dimension = 9;
    const auto high = s.serializePh6Artifact(nullptr, 0, m, context(1, 0, 0));
    ASSERT_TRUE(high.ok());
    // Offset 37: 5 frame bytes, 24 version bytes, the type length, the 3 type bytes "PH6", the
    // empty variant's length, and the flag byte lead to the dimension byte.
    EXPECT_EQ(high.value()[5 + 24 + 2 + 3 + 2 + 1], 9);  // not lowered

    EXPECT_FALSE(s.validateHeader(PH5PH6ArtifactMetadata()));
    PH5PH6ArtifactMetadata zero = typed("x");
    zero.schema_version.major = 0;
    EXPECT_FALSE(s.validateHeader(zero));
    zero = typed("x");
    zero.min_compatible_version.major = 0;
    EXPECT_FALSE(s.validateHeader(zero));
    EXPECT_TRUE(s.validateHeader(typed("x")));
    EXPECT_TRUE(s.validatePayload(nullptr, 0, typed("x")));
    // validatePayload only rejects a null pointer paired with a non-zero length.
    EXPECT_FALSE(s.validatePayload(nullptr, 1, typed("x")));
    // A 97-character type needs 24 + 2 + 97 + 2 + 1 + 1 + 2 = 129 bytes, one over the 128-byte
    // header, and serializeHeader throws instead of returning a result; 96 characters fill it
    // exactly.
    EXPECT_THROW(s.serializeHeader(typed(std::string(97, 't'))), std::length_error);
    EXPECT_EQ(s.serializeHeader(typed(std::string(96, 't'))).size(), 128u);
}

TEST(ArtifactSerializer, HeaderSizeLimitAndErrorLines) {
    PH5PH6SchemaSerializer s;
    PH5PH6ArtifactMetadata m;
    // A 93-character variant gives 24 + 2 + 3 + 2 + 93 + 1 + 1 + 2 = 128 metadata bytes, exactly
    // the header size.
    m.algorithm_variant.assign(93, 'v');
    std::string err = capturedStderr([&] {
        const auto fits = s.serializePh5Artifact(nullptr, 0, m, context(1, 0, 0));
        ASSERT_TRUE(fits.ok());
        EXPECT_EQ(fits.value().size(), 133u);
        EXPECT_EQ(fits.value().back(), 0);  // the dimension count, not padding
        // Offset 130 is the dimension byte, three bytes before the end of the full header.
        EXPECT_EQ(fits.value()[5 + 128 - 3], 5);
    });
    EXPECT_EQ(err, "");
    m.algorithm_variant.assign(94, 'v');
    // One byte over the 128-byte header is refused without writing to stderr.
    err = capturedStderr([&] { EXPECT_EQ(s.serializePh5Artifact(nullptr, 0, m, context(1, 0, 0)).code, 0x401u); });
    EXPECT_EQ(err, "");
    m.algorithm_variant.assign(70000, 'v');
    // A length past 65535 cannot be stored in the 2-byte length field; unlike the plain size
    // overflow, this path prints an error line.
    err = capturedStderr([&] { EXPECT_EQ(s.serializePh5Artifact(nullptr, 0, m, context(1, 0, 0)).code, 0x401u); });
    EXPECT_EQ(err, "error: PH5/PH6 metadata string exceeds uint16 length field\n");
}

TEST(ArtifactSerializer, ReaderTable) {
    PH5PH6SchemaSerializer s;
    const auto c = context(1, 0, 0);
    const PH5PH6ArtifactMetadata ph5 = typed("PH5");  // 35 metadata bytes
    Bytes over_long = ph5.serializeMetadata();
    // The variant claims 10 bytes; only 9 header bytes remain after its length.
    over_long[29] = 10;
    over_long.resize(40, 0);
    // H is 40 and 20 zero bytes follow, so the 10-byte variant would need to read past the header
    // into the payload; the reader must refuse rather than borrow those bytes.
    const Bytes over_long_frame = concat({kExtended, Bytes{40}, over_long, Bytes(20, 0)});
    // h40 is kept so a copy one byte short can be built for the "header cut" case.
    const Bytes h40 = frameWithHeader(ph5, 40);
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        Bytes payload;
    };
    // Accepted headers here run from 35 bytes, the size of the "PH5" metadata, up to 128; 31 is
    // too short for it, 129 is over the limit, and the 32-byte default metadata fits but has an
    // empty type.
    const std::vector<Case> cases = {
        {"legacy alone", fromText("15HP"), true, {}},
        {"legacy payload", fromText("15HPabc"), true, kAbc},
        {"extended alone", fromText("25HP"), false, {}},
        {"three bytes", fromText("25H"), false, {}},
        {"other magic", fromText("35HPabc"), false, {}},
        {"H 31", frameWithHeader(ph5, 31), false, {}},
        {"H 32 cannot hold a type", frameWithHeader(PH5PH6ArtifactMetadata(), 32), false, {}},
        {"H 32, header cut", concat({kExtended, Bytes{32}, Bytes(31, 0)}), false, {}},
        {"H 35", frameWithHeader(ph5, 35, kAbc), true, kAbc},
        {"H 40 no payload", frameWithHeader(ph5, 40), true, {}},
        {"H 40 header cut", Bytes(h40.begin(), h40.end() - 1), false, {}},
        {"H 128", frameWithHeader(ph5, 128, kAbc), true, kAbc},
        {"H 129", frameWithHeader(ph5, 129, kAbc), false, {}},
        {"header claims payload bytes", over_long_frame, false, {}},
    };
    for (const Case& k : cases) {
        const auto r = s.deserializeWithMetadata(k.data, c);
        EXPECT_EQ(r.ok(), k.ok) << k.name;
        // Every refusal must use code 0x401 with an empty message, whatever the cause.
        if (r.failed()) {
            EXPECT_EQ(r.code, 0x401u) << k.name;
            EXPECT_EQ(r.message, "") << k.name;
            continue;
        }
        EXPECT_EQ(r.value().first, k.payload) << k.name;
    }
    // A legacy frame carries no header, so the reader fills in fixed metadata with 1.0.0 as
    // version and minimum and 1.1.0 as maximum.
    const auto legacy = s.deserializeWithMetadata(fromText("15HP"), c).value().second;
    EXPECT_EQ(legacy.schema_name, "PH5PH6");
    EXPECT_EQ(legacy.description, "Legacy PH5/PH6 artifact");
    EXPECT_EQ(legacy.version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(legacy.min_compatible_version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(legacy.max_compatible_version, SchemaVersion(1, 1, 0));

    // deserializeHeader parses only the H bytes and leaves the offset alone
    // when the header is not there.
    std::size_t offset = 5;
    EXPECT_EQ(s.deserializeHeader(over_long_frame, offset).artifact_type, "");
    // 45 = 5 + the H of 40: the offset moves past the header even though parsing it failed.
    EXPECT_EQ(offset, 45u);
    offset = 5;
    EXPECT_EQ(s.deserializeHeader(fromText("25HP"), offset).artifact_type, "");
    EXPECT_EQ(offset, 5u);
    // An offset past the end of the data is refused; an offset equal to the size gives an empty
    // payload.
    EXPECT_EQ(s.deserializePayload(kAbc, 4).code, 0x401u);
    EXPECT_EQ(s.deserializePayload(kAbc, 3).value(), Bytes());
}

TEST(ArtifactSerializer, WrittenArtifactsReadBack) {
    PH5PH6SchemaSerializer s;
    // Context 1.2.0 makes the stored minimum differ from the serializer's 1.1.0, so both can be
    // told apart below.
    const auto c = context(1, 2, 0);
    PH5PH6ArtifactMetadata m;
    m.algorithm_variant = "witness";
    m.extension_fields = {"highdim_betti_top8"};
    const Bytes payload = {0, 1, 2, 0xFF, 0x32, 0x35, 0x48, 0x50};
    for (const bool six : {false, true}) {
        const Bytes frame = six ? s.serializePh6Artifact(payload.data(), payload.size(), m, c).value()
                                : s.serializePh5Artifact(payload.data(), payload.size(), m, c).value();
        const auto r = s.deserializeWithMetadata(frame, c);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().first, payload);
        PH5PH6ArtifactMetadata header;
        ASSERT_TRUE(header.deserializeMetadata(Bytes(frame.begin() + 5, frame.begin() + 133)));
        // The reader reports the stored type as schema name, the header's toString as description,
        // the serializer's 1.1.0 as version and maximum, and the writer's context as minimum.
        EXPECT_EQ(r.value().second.schema_name, six ? "PH6" : "PH5");
        EXPECT_EQ(r.value().second.description, header.toString());
        EXPECT_EQ(r.value().second.version, SchemaVersion(1, 1, 0));
        EXPECT_EQ(r.value().second.min_compatible_version, SchemaVersion(1, 2, 0));
        EXPECT_EQ(r.value().second.max_compatible_version, SchemaVersion(1, 1, 0));
        // deserialize returns just the payload of the same frame.
        EXPECT_EQ(s.deserialize(frame, c).value(), payload);
    }
    // Plain serialize: type "PH5PH6", variant "default", the context's version as minimum.
    const Bytes plain = s.serialize(payload.data(), payload.size(), c).value();
    PH5PH6ArtifactMetadata header;
    ASSERT_TRUE(header.deserializeMetadata(Bytes(plain.begin() + 5, plain.begin() + 133)));
    EXPECT_EQ(header.toString(), "PH5PH6Artifact{version=1.1.0,type=PH5PH6,variant=default,highdim=false,max_dim=5}");
    EXPECT_EQ(header.min_compatible_version, SchemaVersion(1, 2, 0));
    EXPECT_EQ(s.deserialize(plain, c).value(), payload);
    // The versions stored in the artifact are not compared with the reader's context.
    EXPECT_EQ(s.deserialize(plain, context(1, 0, 0)).value(), payload);

    // Any version with major 1 is compatible; majors 0 and 2 are not.
    EXPECT_TRUE(s.isVersionCompatible(SchemaVersion(1, 0, 0)));
    EXPECT_TRUE(s.isVersionCompatible(SchemaVersion(1, 9, 9)));
    EXPECT_FALSE(s.isVersionCompatible(SchemaVersion(0, 9, 0)));
    EXPECT_FALSE(s.isVersionCompatible(SchemaVersion(2, 0, 0)));
}

TEST(ArtifactSerializer, ContextOptions) {
    PH5PH6SchemaSerializer s;
    // Serializes "abc" with the given options, parses the header from bytes 5 to 133, and returns
    // it along with whatever was printed to stderr.
    const auto headerOf = [&](const std::unordered_map<std::string, std::string>& options, std::string* err) {
        auto c = context(1, 0, 0);
        c.options = options;
        PH5PH6ArtifactMetadata h;
        const std::string text = capturedStderr([&] {
            const auto r = s.serialize(kAbc.data(), 3, c);
            ASSERT_TRUE(r.ok());
            ASSERT_TRUE(h.deserializeMetadata(Bytes(r.value().begin() + 5, r.value().begin() + 133)));
        });
        if (err != nullptr) *err = text;
        return h;
    };
    struct Dim {
        const char* value;
        int expected;
        const char* err;
    };
    // The value goes through std::stoul: "-1" wraps to a huge value and, like 300, is clamped to
    // 255; trailing text is ignored and leading spaces skipped; an invalid or out-of-range value
    // prints the exception text and keeps the default 5.
    for (const Dim& d : std::vector<Dim>{{"300", 255, ""},
                                         {"-1", 255, ""},
                                         {"7x", 7, ""},
                                         {" 12", 12, ""},
                                         {"abc", 5, "error: stoul\n"},
                                         {"", 5, "error: stoul\n"},
                                         {"99999999999999999999999", 5, "error: stoul\n"}}) {
        std::string err;
        EXPECT_EQ(headerOf({{"max_supported_dimension", d.value}}, &err).max_supported_dimension, d.expected)
            << d.value;
        EXPECT_EQ(err, d.err) << d.value;
    }
    // Only these exact spellings turn the flag on; "True" and "YES" below show the match is
    // case-sensitive.
    for (const char* yes : {"1", "true", "TRUE", "yes"}) {
        EXPECT_TRUE(headerOf({{"has_highdim_extension", yes}}, nullptr).has_highdim_extension) << yes;
    }
    for (const char* no : {"True", "false", "0", "YES", ""}) {
        EXPECT_FALSE(headerOf({{"has_highdim_extension", no}}, nullptr).has_highdim_extension) << no;
    }
    const auto h = headerOf({{"artifact_type", "PH7"}, {"algorithm_variant", "v2"}, {"extension_field", "f"}}, nullptr);
    EXPECT_EQ(h.artifact_type, "PH7");
    EXPECT_EQ(h.algorithm_variant, "v2");
    EXPECT_EQ(h.extension_fields, std::vector<std::string>{"f"});
    // Empty option values are ignored, leaving the defaults "PH5PH6" and "default" and no
    // extension field.
    const auto kept = headerOf({{"artifact_type", ""}, {"algorithm_variant", ""}, {"extension_field", ""}}, nullptr);
    EXPECT_EQ(kept.artifact_type, "PH5PH6");
    EXPECT_EQ(kept.algorithm_variant, "default");
    EXPECT_TRUE(kept.extension_fields.empty());
    // The extension flag with a dimension option of 3 is refused by the writer.
    auto c = context(1, 0, 0);
    c.options = {{"has_highdim_extension", "yes"}, {"max_supported_dimension", "3"}};
    EXPECT_EQ(s.serialize(kAbc.data(), 3, c).code, 0x401u);
}

TEST(ArtifactSerializer, CompactSummaryArtifacts) {
    PH5PH6SchemaSerializer s;
    const auto c = context(1, 0, 0);
    kelvo::summary::CompactSummary summary;
    summary.num_pairs = 1;
    summary.pairs[0] = {0.5f, 2.0f, 1, 1.5f};
    summary.u32_value = 77;
    PH5PH6ArtifactMetadata m;
    m.algorithm_variant = "budget";
    const Bytes frame = s.serializeCompactSummary(summary, m, c).value();
    // One pair makes the summary 42 + 16 = 58 bytes after the 133-byte frame head.
    EXPECT_EQ(frame.size(), 133u + 58u);
    EXPECT_EQ(Bytes(frame.begin() + 133, frame.end()), summary.serialize());
    const auto r = s.deserializeCompactSummary(frame, c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().first.serialize(), summary.serialize());
    // The returned metadata reports type PH6 and variant "deserialized", not the written "budget",
    // and the minimum from the context.
    EXPECT_EQ(r.value().second.toString(),
              "PH5PH6Artifact{version=1.1.0,type=PH6,variant=deserialized,highdim=false,max_dim=5}");
    EXPECT_EQ(r.value().second.min_compatible_version, SchemaVersion(1, 0, 0));
    EXPECT_TRUE(r.value().second.extension_fields.empty());
    // A legacy artifact reads as type "PH5PH6" at 1.0.0.
    const Bytes legacy = concat({fromText("15HP"), summary.serialize()});
    const auto l = s.deserializeCompactSummary(legacy, c);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l.value().second.artifact_type, "PH5PH6");
    EXPECT_EQ(l.value().second.schema_version, SchemaVersion(1, 0, 0));
    // Every strict prefix of the artifact is refused.
    for (std::size_t n = 0; n < frame.size(); ++n) {
        const auto p =
            s.deserializeCompactSummary(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)), c);
        EXPECT_EQ(p.code, 0x401u) << n;
    }
}
