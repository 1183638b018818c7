// The FlatBuffers and Arrow frames, the schema metadata JSON text and the
// metadata envelope.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "serialization/core/framed_serializers.hpp"
#include "serialization/core/metadata_json.hpp"

namespace ser = kelvo::serialization;
using ser::Bytes;
using ser::SchemaVersion;
using ser::SerializationContext;
using ser::SerializationFormat;

namespace {

// Builds a context with the given version; the format defaults to FLATBUFFERS.
SerializationContext ctx(std::uint32_t ma, std::uint32_t mi, std::uint32_t pa,
                         SerializationFormat f = SerializationFormat::FLATBUFFERS) {
    return SerializationContext(f, SchemaVersion(ma, mi, pa));
}

Bytes fromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A three-byte payload used by the tests below.
const Bytes kAbc = {0x61, 0x62, 0x63};

}  // namespace

TEST(FramedSerializers, FramesByteForByte) {
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    // A FlatBuffers frame is a 12-byte header (four magic bytes, a version word holding major,
    // minor and patch in its three high bytes, and a 4-byte little-endian payload length), then
    // the payload: 12 + 3 = 15 bytes here.
    EXPECT_EQ(fb.serialize(kAbc.data(), 3, ctx(1, 2, 3)).value(),
              (Bytes{0x31, 0x4C, 0x42, 0x46, 0x00, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
    // An Arrow frame has no length field. Eight magic bytes and the version word make its 12-byte
    // header, and every byte after it is payload.
    EXPECT_EQ(arrow.serialize(kAbc.data(), 3, ctx(1, 2, 3)).value(),
              (Bytes{0xFF, 0xFF, 0x41, 0x52, 0x52, 0x4F, 0x57, 0x30, 0x00, 0x03, 0x02, 0x01, 0x61, 0x62, 0x63}));
    // A null pointer with size 0 is accepted and gives a bare header.
    EXPECT_EQ(fb.serialize(nullptr, 0, ctx(1, 2, 3)).value(),
              (Bytes{0x31, 0x4C, 0x42, 0x46, 0x00, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(arrow.serialize(nullptr, 0, ctx(1, 2, 3)).value(),
              (Bytes{0xFF, 0xFF, 0x41, 0x52, 0x52, 0x4F, 0x57, 0x30, 0x00, 0x03, 0x02, 0x01}));
    // The context's format is not consulted.
    EXPECT_EQ(fb.serialize(kAbc.data(), 3, ctx(1, 2, 3, SerializationFormat::JSON)).value(),
              fb.serialize(kAbc.data(), 3, ctx(1, 2, 3)).value());
    EXPECT_EQ(fb.getFormatName(), "FlatBuffers");
    EXPECT_EQ(fb.getFormat(), SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(arrow.getFormatName(), "Apache Arrow");
    EXPECT_EQ(arrow.getFormat(), SerializationFormat::ARROW);
}

TEST(FramedSerializers, FailureCodesTable) {
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    const Bytes fb_frame = fb.serialize(kAbc.data(), 3, ctx(1, 2, 3)).value();
    const Bytes arrow_frame = arrow.serialize(kAbc.data(), 3, ctx(1, 2, 3)).value();
    // Byte 8 is the low byte of the FlatBuffers length, so this frame announces 10 payload bytes
    // while 3 follow.
    Bytes long_length = fb_frame;
    long_length[8] = 10;
    // Twelve zero bytes pass the size check but fail the magic check.
    Bytes bad_first = Bytes(12, 0);
    Bytes arrow1 = arrow_frame;
    // Changing the last magic byte makes an Arrow frame fail the magic check.
    arrow1[7] = '1';

    struct Case {
        const char* name;
        ser::Serializer* serializer;
        Bytes input;
        SerializationContext context;
        std::uint32_t code;
        std::string message;
    };
    // The failures use two codes: 0x501 for size, length and null-payload problems, and 0x401 for
    // a wrong magic or an incompatible version. A version message names the context's version
    // first, then the frame's.
    const Case cases[] = {
        {"fb short", &fb, Bytes(11, 0x31), ctx(1, 0, 0), 0x501,
         "Invalid FlatBuffers data: too small: 11 bytes, shorter than a frame header (12 bytes)"},
        {"fb empty", &fb, Bytes(), ctx(1, 0, 0), 0x501,
         "Invalid FlatBuffers data: too small: 0 bytes, shorter than a frame header (12 bytes)"},
        {"fb magic", &fb, bad_first, ctx(1, 0, 0), 0x401, "Invalid FlatBuffers magic number"},
        {"fb arrow frame", &fb, arrow_frame, ctx(1, 0, 0), 0x401, "Invalid FlatBuffers magic number"},
        {"fb newer minor", &fb, fb_frame, ctx(1, 3, 0), 0x401, "Schema version mismatch: expected 1.3.0, got 1.2.3"},
        {"fb other major", &fb, fb_frame, ctx(2, 0, 0), 0x401, "Schema version mismatch: expected 2.0.0, got 1.2.3"},
        {"fb length", &fb, long_length, ctx(1, 0, 0), 0x501,
         "Invalid FlatBuffers data: size mismatch: the header announces 10 payload bytes, 3 follow it (a truncated "
         "frame)"},
        {"arrow short", &arrow, Bytes(11, 0xFF), ctx(1, 0, 0), 0x501,
         "Invalid Arrow data: too small: 11 bytes, shorter than a frame header (12 bytes)"},
        {"arrow fb frame", &arrow, fb_frame, ctx(1, 0, 0), 0x401, "Invalid Arrow magic number"},
        {"arrow ARROW1", &arrow, arrow1, ctx(1, 0, 0), 0x401, "Invalid Arrow magic number"},
        {"arrow newer minor", &arrow, arrow_frame, ctx(1, 3, 0), 0x401,
         "Schema version mismatch: expected 1.3.0, got 1.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.serializer->deserialize(c.input, c.context);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.value_.has_value());
    }

    // A null pointer with a nonzero size is refused, not read.
    auto null_fb = fb.serialize(nullptr, 1, ctx(1, 0, 0));
    EXPECT_EQ(null_fb.code, 0x501u);
    EXPECT_EQ(null_fb.message, "Invalid FlatBuffers data: null payload");
    auto null_arrow = arrow.serialize(nullptr, 1, ctx(1, 0, 0));
    EXPECT_EQ(null_arrow.code, 0x501u);
    EXPECT_EQ(null_arrow.message, "Invalid Arrow data: null payload");
    // The size is checked before the pointer is read.
    auto huge = fb.serialize(kAbc.data(), std::size_t{1} << 32, ctx(1, 0, 0));
    // 2^32 is one more than the largest length the 4-byte field can hold.
    EXPECT_EQ(huge.code, 0x501u);
    EXPECT_EQ(huge.message, "Invalid FlatBuffers data: too large");
}

TEST(FramedSerializers, VersionWordRefusesComponentsAbove255) {
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    // A component of 256 does not fit its byte of the version word, so each of the three positions
    // is tried. serializeWithMetadata reports the same code with an empty message.
    for (const SchemaVersion v : {SchemaVersion(1, 0, 256), SchemaVersion(1, 256, 0), SchemaVersion(256, 0, 0)}) {
        SCOPED_TRACE(v.toString());
        const SerializationContext c(SerializationFormat::FLATBUFFERS, v);
        auto a = fb.serialize(kAbc.data(), 3, c);
        EXPECT_EQ(a.code, 0x401u);
        EXPECT_EQ(a.message, "Invalid FlatBuffers data: version " + v.toString() + " does not fit the frame");
        auto b = arrow.serialize(kAbc.data(), 3, c);
        EXPECT_EQ(b.code, 0x401u);
        EXPECT_EQ(b.message, "Invalid Arrow data: version " + v.toString() + " does not fit the frame");
        auto m = fb.serializeWithMetadata(kAbc.data(), 3, ser::SchemaMetadata(), c);
        EXPECT_EQ(m.code, 0x401u);
        EXPECT_EQ(m.message, "");
    }
    // The largest components that fit still round-trip.
    const SerializationContext top(SerializationFormat::FLATBUFFERS, SchemaVersion(255, 255, 255));
    // 255.255.255 is the largest version the word holds and must round-trip.
    EXPECT_EQ(fb.deserialize(fb.serialize(kAbc.data(), 3, top).value(), top).value(), kAbc);
    // Frames already written with a carried bit or a set low byte still read:
    // 0x01010000 is 1.1.0, the low byte is ignored.
    Bytes old = {0x31, 0x4C, 0x42, 0x46, 0x7F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
    // The frame's version 1.1.0 reads under a 1.1.0 context but not under 1.2.0.
    EXPECT_TRUE(fb.deserialize(old, ctx(1, 1, 0)).ok());
    EXPECT_EQ(fb.deserialize(old, ctx(1, 2, 0)).message, "Schema version mismatch: expected 1.2.0, got 1.1.0");
}

TEST(FramedSerializers, VersionCasesAndTrailingBytes) {
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    for (ser::Serializer* s : std::initializer_list<ser::Serializer*>{&fb, &arrow}) {
        SCOPED_TRACE(s->getFormatName());
        const Bytes frame = s->serialize(kAbc.data(), 3, ctx(1, 2, 3)).value();
        // The rule traced here is: same major, frame minor at least the context's minor, patch
        // never compared. A 1.2.3 frame reads under minors 0 to 2 with patch 9, and a 1.5.0 frame
        // reads under 1.2.7.
        for (std::uint32_t minor = 0; minor <= 2; ++minor)
            EXPECT_EQ(s->deserialize(frame, ctx(1, minor, 9)).value(), kAbc);
        const Bytes newer = s->serialize(kAbc.data(), 3, ctx(1, 5, 0)).value();
        EXPECT_TRUE(s->deserialize(newer, ctx(1, 2, 7)).ok());
        const Bytes v100 = s->serialize(kAbc.data(), 3, ctx(1, 0, 0)).value();
        EXPECT_TRUE(s->deserialize(v100, ctx(1, 0, 7)).ok());
        // A 1.0.0 frame is older than a 1.2.0 context and is refused.
        EXPECT_FALSE(s->deserialize(v100, ctx(1, 2, 0)).ok());
    }
    Bytes fb_frame = fb.serialize(kAbc.data(), 3, ctx(1, 0, 0)).value();
    fb_frame.push_back(0x64);
    fb_frame.push_back(0x65);
    // Bytes past the announced length are ignored by the FlatBuffers reader.
    EXPECT_EQ(fb.deserialize(fb_frame, ctx(1, 0, 0)).value(), kAbc);
    // Raising the length to 5 takes the two appended bytes into the payload.
    fb_frame[8] = 5;
    EXPECT_EQ(fb.deserialize(fb_frame, ctx(1, 0, 0)).value(), (Bytes{0x61, 0x62, 0x63, 0x64, 0x65}));
    Bytes arrow_frame = arrow.serialize(kAbc.data(), 3, ctx(1, 0, 0)).value();
    arrow_frame.push_back(0x64);
    // The Arrow reader takes every byte after the header as payload, appended ones included.
    EXPECT_EQ(arrow.deserialize(arrow_frame, ctx(1, 0, 0)).value(), (Bytes{0x61, 0x62, 0x63, 0x64}));
}

TEST(MetadataJson, EscapeExample) {
    const std::string in = "\x41\x22\x5C\x0A\x01\x7F\xC3\xA9\x2F";
    const std::string expected = "A\\\"\\\\\\n\\u0001\x7F\xC3\xA9/";
    EXPECT_EQ(expected.size(), 17u);
    EXPECT_EQ(ser::detail::escapeJsonString(in), expected);
    // Backspace, tab, form feed and carriage return have short escapes; 0x1F does not.
    EXPECT_EQ(ser::detail::escapeJsonString("\x08\x09\x0C\x0D\x1F"), "\\b\\t\\f\\r\\u001F");
    // A NUL inside the std::string is escaped, not taken as its end.
    EXPECT_EQ(ser::detail::escapeJsonString(std::string(1, '\0')), "\\u0000");
}

TEST(MetadataJson, PackExamples) {
    ser::SchemaMetadata m;
    m.schema_name = "demo";
    m.version = SchemaVersion(1, 2, 3);
    m.min_compatible_version = SchemaVersion(1, 0, 0);
    m.max_compatible_version = SchemaVersion(1, 9, 0);
    m.description = "a\"b";
    // Packed metadata is compact JSON with the five members in this order and versions as dotted
    // strings; both serializers produce the same bytes.
    const std::string expected =
        "{\"schema_name\":\"demo\",\"version\":\"1.2.3\",\"min_compatible\":\"1.0.0\","
        "\"max_compatible\":\"1.9.0\",\"description\":\"a\\\"b\"}";
    EXPECT_EQ(expected.size(), 111u);
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    EXPECT_EQ(fb.packMetadata(m), fromString(expected));
    EXPECT_EQ(arrow.packMetadata(m), fromString(expected));

    ser::SchemaMetadata blank;
    blank.schema_name.clear();
    const Bytes packed = fb.packMetadata(blank);
    // A default SchemaMetadata with its name cleared packs every version as 1.0.0 and an empty
    // description, 103 bytes in all.
    EXPECT_EQ(packed.size(), 103u);
    EXPECT_EQ(packed, fromString("{\"schema_name\":\"\",\"version\":\"1.0.0\",\"min_compatible\":\"1.0.0\","
                                 "\"max_compatible\":\"1.0.0\",\"description\":\"\"}"));

    m.custom_fields["k"] = "v";
    // custom_fields is not packed, so it comes back empty while the other members survive. Either
    // serializer can unpack the other's packing.
    const ser::SchemaMetadata back = arrow.unpackMetadata(fb.packMetadata(m));
    EXPECT_EQ(back.schema_name, "demo");
    EXPECT_EQ(back.version, SchemaVersion(1, 2, 3));
    EXPECT_EQ(back.min_compatible_version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(back.max_compatible_version, SchemaVersion(1, 9, 0));
    EXPECT_EQ(back.description, "a\"b");
    EXPECT_TRUE(back.custom_fields.empty());
}

TEST(MetadataJson, ReadFieldDecodingTable) {
    struct Case {
        std::string json;
        bool found;
        std::string value;
    };
    // readJsonStringField finds the key only in the exact form "k":" with no space, decodes JSON
    // escapes into UTF-8 and takes the first occurrence. Anything after the value is ignored.
    const Case cases[] = {
        {R"({"k":"plain"})", true, "plain"},
        {R"({"k":"\u00e9"})", true, "\xC3\xA9"},
        {R"({"k":"\u0041\u07FF\uFFFF"})", true, "A\xDF\xBF\xEF\xBF\xBF"},
        {R"({"k":"\u0000"})", true, std::string(1, '\0')},
        {R"({"k":"\"\\\/\b\f\n\r\t"})", true, "\"\\/\b\f\n\r\t"},
        {"{\"k\":\"\xC3\xA9\"}", true, "\xC3\xA9"},
        {R"({"k":"first","k":"second"})", true, "first"},
        {R"({"k":"x"} trailing garbage {)", true, "x"},
        {R"({"k":"\ud83d"})", false, ""},
        {R"({"k":"\uDFFF"})", false, ""},
        {R"({"k":"\u12"})", false, ""},
        {R"({"k":"\u12G4"})", false, ""},
        {R"({"k":"\x41"})", false, ""},
        {"{\"k\":\"a\nb\"}", false, ""},
        {"{\"k\":\"a\x1f\"}", false, ""},
        {R"({"k":"unterminated)", false, ""},
        {R"({"k":"ends with backslash\)", false, ""},
        {R"({"k": "spaced"})", false, ""},
        {R"({"k":3})", false, ""},
        {R"({"k":null})", false, ""},
        {R"({"other":"v"})", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // On failure out must keep its old value, which "untouched" detects.
        std::string out = "untouched";
        EXPECT_EQ(ser::detail::readJsonStringField(c.json, "k", out), c.found);
        EXPECT_EQ(out, c.found ? c.value : std::string("untouched"));
    }
}

TEST(MetadataJson, UnpackFallsBackMemberByMember) {
    ser::FlatBuffersSerializer fb;
    // Each member falls back on its own. An unparsable version, a key followed by a space, a lone
    // surrogate and a bad escape each give that member's default while schema_name still reads.
    const ser::SchemaMetadata a = fb.unpackMetadata(
        fromString(R"({"schema_name":"s","version":"banana","min_compatible": "1.2.0","max_compatible":"\ud83d",)"
                   R"("description":"d\x"})"));
    EXPECT_EQ(a.schema_name, "s");
    EXPECT_EQ(a.version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(a.min_compatible_version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(a.max_compatible_version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(a.description, "");
    // Input with no readable member gives the default metadata, named "default" with version
    // 1.0.0.
    for (const Bytes& junk : {Bytes(), Bytes{0x00, 0xFF, 0x22}, fromString("not json")}) {
        const ser::SchemaMetadata d = fb.unpackMetadata(junk);
        EXPECT_EQ(d.schema_name, "default");
        EXPECT_EQ(d.version, SchemaVersion(1, 0, 0));
        EXPECT_EQ(d.description, "");
    }
    // A zero byte inside the text is part of it.
    Bytes with_zero = fromString("{\"schema_name\":\"z\"}");
    with_zero.insert(with_zero.begin(), 0x00);
    // The leading zero byte does not end the text, so the field after it is still found.
    EXPECT_EQ(fb.unpackMetadata(with_zero).schema_name, "z");
}

TEST(MetadataEnvelope, ReadWriteCases) {
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    ser::SchemaMetadata m;
    m.schema_name = "env";
    m.version = SchemaVersion(1, 4, 0);
    m.description = "line\nbreak";
    for (ser::Serializer* s : std::initializer_list<ser::Serializer*>{&fb, &arrow}) {
        SCOPED_TRACE(s->getFormatName());
        // An envelope starts with a 4-byte little-endian metadata length; fewer than 4 bytes is
        // too small.
        auto r = s->deserializeWithMetadata(Bytes{1, 0, 0}, ctx(1, 0, 0));
        EXPECT_EQ(r.code, 0x501u);
        EXPECT_EQ(r.message, "Invalid data: too small for metadata");
        // A zero metadata length leaves an empty frame, refused with code 0x501 and an empty
        // message.
        r = s->deserializeWithMetadata(Bytes{0, 0, 0, 0}, ctx(1, 0, 0));
        EXPECT_EQ(r.code, 0x501u);
        EXPECT_EQ(r.message, "");
        // A length of 5 with 2 bytes following is a mismatch, and the largest 4-byte length is
        // refused the same way.
        r = s->deserializeWithMetadata(Bytes{5, 0, 0, 0, '{', '}'}, ctx(1, 0, 0));
        EXPECT_EQ(r.code, 0x501u);
        EXPECT_EQ(r.message, "Invalid data: metadata size mismatch");
        r = s->deserializeWithMetadata(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, ctx(1, 0, 0));
        EXPECT_EQ(r.message, "Invalid data: metadata size mismatch");

        const Bytes env = s->serializeWithMetadata(kAbc.data(), 3, m, ctx(1, 1, 0)).value();
        const Bytes json = fb.packMetadata(m);
        // The envelope is the length word, the packed JSON, then a frame of 12 header bytes and 3
        // payload bytes. env[0] equals the JSON length because that length is under 256 and stored
        // low byte first.
        ASSERT_EQ(env.size(), 4 + json.size() + 12 + 3);
        EXPECT_EQ(env[0], json.size());
        auto back = s->deserializeWithMetadata(env, ctx(1, 0, 0));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value().first, kAbc);
        EXPECT_EQ(back.value().second.schema_name, "env");
        EXPECT_EQ(back.value().second.version, SchemaVersion(1, 4, 0));
        EXPECT_EQ(back.value().second.description, "line\nbreak");
        // The metadata versions are not compared with the context; the frame's are.
        auto newer = s->deserializeWithMetadata(env, ctx(1, 2, 0));
        EXPECT_EQ(newer.code, 0x401u);
        EXPECT_EQ(newer.message, "");

        // A null payload with a nonzero size is refused with code 0x501 and no message.
        auto refused = s->serializeWithMetadata(nullptr, 1, m, ctx(1, 0, 0));
        EXPECT_EQ(refused.code, 0x501u);
        EXPECT_EQ(refused.message, "");
    }
}

// Every prefix and every single-byte change of valid frames and envelopes is
// either decoded or refused with a result; nothing reads out of bounds (run
// under the ASan+UBSan build).
TEST(FramedSerializers, BoundedMutations) {
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    ser::SchemaMetadata m;
    m.schema_name = "mut";
    // Seeding with 7 keeps the random byte changes the same on every run.
    std::mt19937 rng(7);
    for (ser::Serializer* s : std::initializer_list<ser::Serializer*>{&fb, &arrow}) {
        const Bytes frames[] = {s->serialize(kAbc.data(), 3, ctx(1, 2, 3)).value(),
                                s->serializeWithMetadata(kAbc.data(), 3, m, ctx(1, 2, 3)).value()};
        for (const Bytes& frame : frames) {
            // Every prefix, from empty to the whole frame, goes through both readers, which must
            // either succeed or set a nonzero code.
            for (std::size_t n = 0; n <= frame.size(); ++n) {
                const Bytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
                auto a = s->deserialize(prefix, ctx(1, 0, 0));
                auto b = s->deserializeWithMetadata(prefix, ctx(1, 0, 0));
                EXPECT_TRUE(a.ok() || a.code != 0);
                EXPECT_TRUE(b.ok() || b.code != 0);
            }
            for (std::size_t i = 0; i < frame.size(); ++i) {
                for (int k = 0; k < 16; ++k) {
                    Bytes changed = frame;
                    // Each byte is replaced 16 times with a random value, and a successful decode
                    // must not return more payload than the input held.
                    changed[i] = static_cast<std::uint8_t>(rng());
                    auto a = s->deserialize(changed, ctx(1, 0, 0));
                    if (a.ok()) {
                        EXPECT_LE(a.value().size(), changed.size());
                    }
                    auto b = s->deserializeWithMetadata(changed, ctx(1, 0, 0));
                    if (b.ok()) {
                        EXPECT_LE(b.value().first.size(), changed.size());
                    }
                }
            }
        }
    }
}
