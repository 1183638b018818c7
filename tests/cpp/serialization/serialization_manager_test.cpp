// The process-wide serialization manager (request operations), the round-trip
// test and schema migration.  Every test uses schema names of its own, so the
// tests hold in one process as well as one process per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "serialization/core/framed_serializers.hpp"
#include "serialization/core/serialization_manager.hpp"

namespace ser = kelvo::serialization;
using ser::Bytes;
using ser::SchemaVersion;
using ser::SerializationContext;
using ser::SerializationFormat;

namespace {

// Builds a record accepting versions from lo to hi inclusive.
ser::SchemaMetadata schema(const std::string& name, SchemaVersion lo, SchemaVersion hi) {
    ser::SchemaMetadata m;
    m.schema_name = name;
    m.min_compatible_version = lo;
    m.max_compatible_version = hi;
    return m;
}

SerializationContext ctx(SerializationFormat f, SchemaVersion v = SchemaVersion()) {
    return SerializationContext(f, v);
}

const Bytes kData = {1, 2, 3, 4, 5};

/// Counts its destructions, to observe replacement and unregistration.
class CountingSerializer : public ser::FlatBuffersSerializer {
public:
    // The counter is owned by the test and must outlive every instance. Because the manager is
    // process-wide, the test has to unregister these instances before the counter goes out of
    // scope.
    explicit CountingSerializer(int* destroyed) : destroyed_(destroyed) {}
    ~CountingSerializer() override { ++*destroyed_; }
    // Reports PROTOBUF, so registration places it under that otherwise unused format.
    SerializationFormat getFormat() const override { return SerializationFormat::PROTOBUF; }

private:
    int* destroyed_;
};

}  // namespace

// Built in are BINARY and FLATBUFFERS; JSON has no serializer.
TEST(SerializationManager, FormatsAndRegistration) {
    auto& m = ser::SerializationManager::instance();
    EXPECT_EQ(&m, &ser::SerializationManager::instance());
    EXPECT_TRUE(m.isFormatSupported(SerializationFormat::BINARY));
    EXPECT_TRUE(m.isFormatSupported(SerializationFormat::FLATBUFFERS));
    EXPECT_FALSE(m.isFormatSupported(SerializationFormat::JSON));

    int destroyed = 0;
    m.registerSerializer(std::make_unique<CountingSerializer>(&destroyed));
    EXPECT_TRUE(m.isFormatSupported(SerializationFormat::PROTOBUF));
    // Registering a second serializer for the same format destroys the first, and the format
    // appears only once in the list.
    m.registerSerializer(std::make_unique<CountingSerializer>(&destroyed));
    EXPECT_EQ(destroyed, 1);  // the first was replaced and destroyed
    auto formats = m.getSupportedFormats();
    EXPECT_EQ(std::count(formats.begin(), formats.end(), SerializationFormat::PROTOBUF), 1);
    m.unregisterSerializer(SerializationFormat::PROTOBUF);
    EXPECT_EQ(destroyed, 2);
    // Unregistering an empty or never-filled format destroys nothing.
    m.unregisterSerializer(SerializationFormat::PROTOBUF);
    m.unregisterSerializer(SerializationFormat::JSON);
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(m.isFormatSupported(SerializationFormat::PROTOBUF));
    // Registering null does not throw, and JSON remains unsupported afterwards.
    m.registerSerializer(nullptr);
    EXPECT_EQ(m.negotiateVersion("x", SchemaVersion(), SerializationFormat::JSON).error_message,
              "Unsupported serialization format");
}

// The format check runs before the schema lookup, so JSON fails even for an unknown schema. For a
// known format, serialize and deserialize report an unknown schema with different texts.
TEST(SerializationManager, RequestFailures) {
    auto& m = ser::SerializationManager::instance();
    const SerializationContext fb = ctx(SerializationFormat::FLATBUFFERS);
    // JSON is refused before any schema lookup.
    const std::string no_json =
        "Unsupported serialization format: no serializer is registered for JSON; the library ships none for JSON; "
        "C++ code can register its own (registerSerializer)";
    // Serialize, deserialize and both metadata variants all return the same JSON message with code
    // 0x501.
    auto json = m.serialize("mgr.never", kData.data(), kData.size(), ctx(SerializationFormat::JSON));
    EXPECT_EQ(json.code, 0x501u);
    EXPECT_EQ(json.message, no_json);
    auto json_back = m.deserialize("mgr.never", kData, ctx(SerializationFormat::JSON));
    EXPECT_EQ(json_back.code, 0x501u);
    EXPECT_EQ(json_back.message, no_json);
    EXPECT_EQ(m.deserializeWithMetadata("mgr.never", kData, ctx(SerializationFormat::JSON)).message, no_json);
    EXPECT_EQ(
        m.serializeWithMetadata("mgr.never", kData.data(), 5, SchemaVersion(), ctx(SerializationFormat::JSON)).message,
        no_json);

    // An unregistered schema is refused on both sides.
    for (SerializationFormat f : {SerializationFormat::FLATBUFFERS, SerializationFormat::BINARY}) {
        auto s = m.serialize("mgr.never", kData.data(), kData.size(), ctx(f));
        EXPECT_EQ(s.code, 0x501u);
        EXPECT_EQ(s.message, "Schema not found: mgr.never");
        auto d = m.deserialize("mgr.never", kData, ctx(f));
        EXPECT_EQ(d.code, 0x501u);
        EXPECT_EQ(d.message, "Schema not found or incompatible: mgr.never");
        EXPECT_EQ(m.serializeWithMetadata("mgr.never", kData.data(), 5, SchemaVersion(), ctx(f)).message,
                  "Schema not found: mgr.never");
    }
    // An unknown schema's metadata is the default record named "default".
    EXPECT_EQ(m.getSchemaMetadata("mgr.never").schema_name, "default");

    // The range check is inclusive: 1.2.0 is accepted and 1.3.0 is refused, on both sides.
    m.registerSchema(schema("mgr.range", {1, 0, 0}, {1, 2, 0}));
    auto at13 = m.serialize("mgr.range", kData.data(), kData.size(), ctx(SerializationFormat::FLATBUFFERS, {1, 3, 0}));
    EXPECT_EQ(at13.code, 0x401u);
    EXPECT_EQ(at13.message, "Schema version not compatible: mgr.range");
    auto at12 = m.serialize("mgr.range", kData.data(), kData.size(), ctx(SerializationFormat::FLATBUFFERS, {1, 2, 0}));
    ASSERT_TRUE(at12.ok());
    EXPECT_EQ(m.deserialize("mgr.range", at12.value(), ctx(SerializationFormat::FLATBUFFERS, {1, 2, 0})).value(),
              kData);
    EXPECT_EQ(m.deserialize("mgr.range", at12.value(), ctx(SerializationFormat::FLATBUFFERS, {1, 3, 0})).message,
              "Schema not found or incompatible: mgr.range");
    // No range check with metadata.
    EXPECT_TRUE(m.serializeWithMetadata("mgr.range", kData.data(), 5, SchemaVersion(1, 1, 0),
                                        ctx(SerializationFormat::FLATBUFFERS, {1, 3, 0}))
                    .ok());
    // A serializer's own failure passes through unchanged.
    auto null_payload = m.serialize("mgr.range", nullptr, 3, fb);
    EXPECT_EQ(null_payload.code, 0x501u);
    EXPECT_EQ(null_payload.message, "Invalid FlatBuffers data: null payload");
    // Three bytes cannot hold the 12-byte frame header.
    auto bad = m.deserialize("mgr.range", Bytes(3, 0), fb);
    EXPECT_EQ(bad.message, "Invalid FlatBuffers data: too small: 3 bytes, shorter than a frame header (12 bytes)");
}

// The envelope carries the schema name and version. Reading under another name fails, and so does
// reading 1.6.0, which lies outside mgr.a's 1.0.0 to 1.5.0 range; both give the same mismatch
// message.
TEST(SerializationManager, DeserializeWithMetadataNamesTheSchema) {
    auto& m = ser::SerializationManager::instance();
    m.registerSchema(schema("mgr.a", {1, 0, 0}, {1, 5, 0}));
    m.registerSchema(schema("mgr.b", {1, 0, 0}, {1, 5, 0}));
    const SerializationContext fb = ctx(SerializationFormat::FLATBUFFERS);
    const Bytes env = m.serializeWithMetadata("mgr.a", kData.data(), kData.size(), SchemaVersion(1, 4, 0), fb).value();
    auto good = m.deserializeWithMetadata("mgr.a", env, fb);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value().first, kData);
    EXPECT_EQ(good.value().second.version, SchemaVersion(1, 4, 0));
    auto other = m.deserializeWithMetadata("mgr.b", env, fb);
    EXPECT_EQ(other.code, 0x501u);
    EXPECT_EQ(other.message, "Serialized schema does not match requested schema: mgr.b");
    const Bytes newer = m.serializeWithMetadata("mgr.a", kData.data(), 5, SchemaVersion(1, 6, 0), fb).value();
    EXPECT_EQ(m.deserializeWithMetadata("mgr.a", newer, fb).message,
              "Serialized schema does not match requested schema: mgr.a");
    // The pass-through reads every input as the schema "default" at 1.0.0.
    const SerializationContext bin = ctx(SerializationFormat::BINARY);
    EXPECT_EQ(m.deserializeWithMetadata("mgr.a", kData, bin).message,
              "Serialized schema does not match requested schema: mgr.a");
    // Once "default" is registered, the BINARY pass-through returns the payload unchanged in every
    // call, even with version 9.9.9.
    m.registerSchema(schema("default", {1, 0, 0}, {1, 0, 0}));
    EXPECT_EQ(m.deserializeWithMetadata("default", kData, bin).value().first, kData);
    EXPECT_EQ(m.serializeWithMetadata("default", kData.data(), 5, SchemaVersion(9, 9, 9), bin).value(), kData);
    EXPECT_EQ(m.serialize("default", kData.data(), 5, bin).value(), kData);
    // A length no vector can hold is the standard length error, before any read.
    EXPECT_THROW((void)m.serialize("default", kData.data(), SIZE_MAX, bin), std::length_error);
    ser::ArrowSerializer arrow;
    EXPECT_THROW((void)arrow.serialize(kData.data(), SIZE_MAX - 4, bin), std::length_error);
}

// Round trips must succeed for both built-in formats, including an empty null payload.
TEST(SerializationManager, RoundTripAndMigration) {
    auto& m = ser::SerializationManager::instance();
    m.registerSchema(schema("mgr.rt", {1, 0, 0}, {1, 0, 0}));
    for (SerializationFormat f : {SerializationFormat::FLATBUFFERS, SerializationFormat::BINARY}) {
        EXPECT_TRUE(ser::testRoundTripCompatibility("mgr.rt", kData.data(), kData.size(), SchemaVersion(), f).value());
        EXPECT_TRUE(ser::testRoundTripCompatibility("mgr.rt", nullptr, 0, SchemaVersion(), f).value());
    }
    // An unknown schema, or a null payload with nonzero length, yields code 0x501 with an empty
    // message, so errorInfo supplies "1281".
    auto missing =
        ser::testRoundTripCompatibility("mgr.none", kData.data(), 5, SchemaVersion(), SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(missing.code, 0x501u);
    EXPECT_EQ(missing.message, "");
    EXPECT_EQ(missing.errorInfo().message, "1281");
    auto refused =
        ser::testRoundTripCompatibility("mgr.rt", nullptr, 5, SchemaVersion(), SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(refused.code, 0x501u);
    EXPECT_EQ(refused.message, "");

    const Bytes three = {7, 8, 9};
    // Within one major, migration returns the data unchanged, whether moving upward or downward.
    EXPECT_EQ(ser::migrateSchema(three, {1, 0, 0}, {1, 9, 3}, "n").value(), three);
    EXPECT_EQ(ser::migrateSchema(three, {1, 4, 0}, {1, 0, 0}, "n").value(), three);
    // Migrating across majors fails with 0x401 and names the schema given.
    auto across = ser::migrateSchema(three, {1, 0, 0}, {2, 0, 0}, "n");
    EXPECT_EQ(across.code, 0x401u);
    EXPECT_EQ(across.message, "Schema migration across major versions is unsupported for n");
}
