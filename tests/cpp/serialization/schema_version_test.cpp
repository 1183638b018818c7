// Schema versions, metadata records, format names, failure codes and the
// value-or-error result operations.
#include <gtest/gtest.h>

#include <string>

#include "core/error_result.hpp"
#include "serialization/core/serializer.hpp"

namespace ser = kelvo::serialization;
using ser::SchemaVersion;

namespace {

// Each component is compared separately, so a failing case reports exactly which one differs.
void expectVersion(const SchemaVersion& v, std::uint32_t ma, std::uint32_t mi, std::uint32_t pa) {
    EXPECT_EQ(v.major, ma);
    EXPECT_EQ(v.minor, mi);
    EXPECT_EQ(v.patch, pa);
}

}  // namespace

// fromString accepts exactly three dot-separated runs of ASCII digits, leading zeros allowed, each
// fitting in 32 bits, with nothing before, between or after. Any other text, including 4294967296
// (one past the 32-bit maximum), yields 1.0.0 instead of an error.
TEST(SchemaVersionText, FromStringTable) {
    struct Case {
        std::string text;
        std::uint32_t major, minor, patch;
    };
    // Every rejected input expects 1.0.0, the same value a default-constructed SchemaVersion
    // holds.
    const Case cases[] = {
        {"1.2.3", 1, 2, 3},
        {"01.002.3", 1, 2, 3},
        {"007.01.2", 7, 1, 2},
        {"0.0.0", 0, 0, 0},
        {"4294967295.0.0", 4294967295u, 0, 0},
        {"1.4294967295.4294967295", 1, 4294967295u, 4294967295u},
        {"4294967296.0.0", 1, 0, 0},
        {"1.0.99999999999999999999", 1, 0, 0},
        {"1.2", 1, 0, 0},
        {"1.2.3.4", 1, 0, 0},
        {" 1.2.3", 1, 0, 0},
        {"1.2.3 ", 1, 0, 0},
        {"1.2.3\n", 1, 0, 0},
        {"a1.2.3", 1, 0, 0},
        {"", 1, 0, 0},
        {"-1.0.0", 1, 0, 0},
        {"+1.0.0", 1, 0, 0},
        {"1..3", 1, 0, 0},
        {".1.2.3", 1, 0, 0},
        {"1.2.", 1, 0, 0},
        {"\xd9\xa1.2.3", 1, 0, 0},  // Arabic-Indic digit one is not an ASCII digit
        {std::string("1.2.3\0", 6), 1, 0, 0},
    };
    for (const Case& c : cases) {
        // Labels any failure with the input text under test.
        SCOPED_TRACE(c.text);
        expectVersion(SchemaVersion::fromString(c.text), c.major, c.minor, c.patch);
    }
}

// A component of a million digits overflows and falls back to 1.0.0, and 200000 "1." pairs are too
// many parts.
TEST(SchemaVersionText, FromStringLongInputsDoNotRecurse) {
    const std::string digits(1 << 20, '7');
    expectVersion(SchemaVersion::fromString(digits), 1, 0, 0);
    // A million leading zeros before 5 still parse as 5, so leading zeros do not count toward
    // overflow.
    expectVersion(SchemaVersion::fromString(std::string(1 << 20, '0') + "5.6.7"), 5, 6, 7);
    std::string dots;
    for (int i = 0; i < 200000; ++i) dots += "1.";
    expectVersion(SchemaVersion::fromString(dots), 1, 0, 0);
}

TEST(SchemaVersionText, ToString) {
    EXPECT_EQ(SchemaVersion(0, 0, 0).toString(), "0.0.0");
    EXPECT_EQ(SchemaVersion(4294967295u, 10, 7).toString(), "4294967295.10.7");
    // The default-constructed version is 1.0.0.
    EXPECT_EQ(SchemaVersion().toString(), "1.0.0");
}

// Order compares major, then minor, then patch. For example, 1.9.99 < 1.10.0 because minor 9 < 10
// decides before patch is looked at.
TEST(SchemaVersionOrder, ComparisonsAndCompatibility) {
    EXPECT_TRUE(SchemaVersion(1, 9, 99) < SchemaVersion(1, 10, 0));
    EXPECT_TRUE(SchemaVersion(1, 0, 0) <= SchemaVersion(1, 0, 0));
    EXPECT_TRUE(SchemaVersion(1, 0, 0) >= SchemaVersion(1, 0, 0));
    EXPECT_FALSE(SchemaVersion(1, 0, 0) < SchemaVersion(1, 0, 0));
    // Major 4294967295 outranks major 1 whatever the minor is, so components are not added or
    // packed into one number.
    EXPECT_TRUE(SchemaVersion(0xFFFFFFFFu, 0, 0) >= SchemaVersion(1, 0xFFFFFFFFu, 0));  // unsigned
    // Compatibility requires equal majors and a receiver minor at least the argument's; patch is
    // ignored. So 1.2.x pairs match both ways, 1.3.0 accepts 1.1.0, and 1.1.0 rejects 1.3.0.
    EXPECT_TRUE(SchemaVersion(1, 2, 9).isCompatibleWith(SchemaVersion(1, 2, 0)));
    EXPECT_TRUE(SchemaVersion(1, 2, 0).isCompatibleWith(SchemaVersion(1, 2, 9)));
    EXPECT_TRUE(SchemaVersion(1, 3, 0).isCompatibleWith(SchemaVersion(1, 1, 0)));
    EXPECT_FALSE(SchemaVersion(1, 1, 0).isCompatibleWith(SchemaVersion(1, 3, 0)));
    EXPECT_FALSE(SchemaVersion(2, 0, 0).isCompatibleWith(SchemaVersion(1, 9, 9)));
    // For these pairs, the free function answers the same as calling isCompatibleWith on its first
    // argument.
    EXPECT_TRUE(ser::isVersionCompatible(SchemaVersion(1, 3, 0), SchemaVersion(1, 3, 7)));
    EXPECT_FALSE(ser::isVersionCompatible(SchemaVersion(1, 1, 0), SchemaVersion(1, 3, 0)));
}

// Major 0 is rejected, and minor and patch may each go up to 1000 inclusive; 1001 fails.
TEST(SchemaVersionOrder, Validity) {
    EXPECT_FALSE(ser::isSchemaVersionValid(SchemaVersion(0, 1, 0)));
    EXPECT_TRUE(ser::isSchemaVersionValid(SchemaVersion(1, 1000, 1000)));
    EXPECT_FALSE(ser::isSchemaVersionValid(SchemaVersion(1, 1001, 0)));
    EXPECT_FALSE(ser::isSchemaVersionValid(SchemaVersion(1, 0, 1001)));
}

// A default record is named "default", and its minimum and maximum are both 1.0.0, so only exactly
// 1.0.0 passes the inclusive range check.
TEST(SchemaMetadataRecord, RangeTextAndMap) {
    ser::SchemaMetadata m;
    EXPECT_EQ(m.toString(),
              "Schema: default\nVersion: 1.0.0\nMin Compatible: 1.0.0\nMax Compatible: 1.0.0\nDescription: \n");
    EXPECT_TRUE(m.isVersionCompatible(SchemaVersion(1, 0, 0)));
    EXPECT_FALSE(m.isVersionCompatible(SchemaVersion(1, 0, 1)));

    m.min_compatible_version = SchemaVersion(1, 0, 0);
    m.max_compatible_version = SchemaVersion(1, 2, 0);
    for (auto v : {SchemaVersion(1, 0, 0), SchemaVersion(1, 1, 5), SchemaVersion(1, 2, 0)}) {
        EXPECT_TRUE(m.isVersionCompatible(v));
    }
    EXPECT_FALSE(m.isVersionCompatible(SchemaVersion(1, 2, 1)));
    EXPECT_FALSE(m.isVersionCompatible(SchemaVersion(0, 9, 9)));
    // Once minimum exceeds maximum, the range is empty and no version passes.
    std::swap(m.min_compatible_version, m.max_compatible_version);
    EXPECT_FALSE(m.isVersionCompatible(SchemaVersion(1, 1, 0)));

    m.custom_fields["extra"] = "x";
    // 1.9 seconds becomes "1" and minus 1.9 seconds becomes "-1", so the map stores whole seconds
    // truncated toward zero, not floored.
    m.created_at = decltype(m.created_at)(std::chrono::nanoseconds(1900000000));
    auto map = m.toMap();
    // The map has six entries, and custom_fields are not copied into it.
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(map.at("created_at"), "1");
    EXPECT_EQ(map.at("min_compatible_version"), "1.2.0");
    EXPECT_EQ(map.count("extra"), 0u);
    m.created_at = decltype(m.created_at)(std::chrono::nanoseconds(-1900000000));
    EXPECT_EQ(m.toMap().at("created_at"), "-1");
}

// Each enumerator round-trips through its display name, and exact lowercase aliases are also
// accepted.
TEST(SerializationFormatNames, BothDirections) {
    using F = ser::SerializationFormat;
    EXPECT_EQ(ser::serialization_format_to_string(F::FLATBUFFERS), "FlatBuffers");
    EXPECT_EQ(ser::serialization_format_to_string(F::ARROW), "Apache Arrow");
    EXPECT_EQ(ser::serialization_format_to_string(F::JSON), "JSON");
    EXPECT_EQ(ser::serialization_format_to_string(F::BINARY), "Binary");
    EXPECT_EQ(ser::serialization_format_to_string(F::PROTOBUF), "Protocol Buffers");
    // Values outside the five enumerators print as "Unknown".
    EXPECT_EQ(ser::serialization_format_to_string(static_cast<F>(5)), "Unknown");
    EXPECT_EQ(ser::serialization_format_to_string(static_cast<F>(255)), "Unknown");
    for (int v = 0; v <= 4; ++v) {
        const auto f = static_cast<F>(v);
        EXPECT_EQ(ser::stringToSerializationFormat(ser::serialization_format_to_string(f)), f);
    }
    // Matching is exact and case-sensitive. Any other spelling, including "Arrow", a trailing
    // space, an empty string or "Unknown", falls back to FLATBUFFERS.
    const std::pair<const char*, F> table[] = {
        {"arrow", F::ARROW},        {"Apache Arrow", F::ARROW},
        {"JSON", F::JSON},          {"json", F::JSON},
        {"Binary", F::BINARY},      {"binary", F::BINARY},
        {"protobuf", F::PROTOBUF},  {"Protocol Buffers", F::PROTOBUF},
        {"Arrow", F::FLATBUFFERS},  {"ARROW", F::FLATBUFFERS},
        {"BINARY", F::FLATBUFFERS}, {"Protobuf", F::FLATBUFFERS},
        {"JSON ", F::FLATBUFFERS},  {"Json", F::FLATBUFFERS},
        {"", F::FLATBUFFERS},       {"Unknown", F::FLATBUFFERS},
    };
    for (const auto& [text, format] : table) EXPECT_EQ(ser::stringToSerializationFormat(text), format) << text;
}

// The table pins the mapping at each range edge. For example, 0x10002 and 0x10003 map to different
// codes, and 0x10004 falls back to 0x101. Zero stays zero, and values outside the mapped ranges,
// such as 0xFFFF, 0x60000 and 0xFFFFFFFF, give 0x101.
TEST(SerializationErrorCodes, MappingBoundaries) {
    const std::pair<std::uint32_t, std::uint32_t> table[] = {
        {0, 0},           {1, 0x101},       {0x10000, 0x401}, {0x10002, 0x401}, {0x10003, 0x501},
        {0x10004, 0x101}, {0x20000, 0x501}, {0x20001, 0x501}, {0x20002, 0x101}, {0x30000, 0x101},
        {0x30001, 0x101}, {0x40000, 0x401}, {0x40002, 0x401}, {0x40003, 0x101}, {0x50000, 0x401},
        {0x50002, 0x401}, {0x50003, 0x101}, {0x60000, 0x101}, {0xFFFF, 0x101},  {0xFFFFFFFFu, 0x101},
    };
    for (const auto& [in, out] : table) {
        EXPECT_EQ(ser::serializationErrorToErrorCode(static_cast<ser::errors::SerializationErrorCode>(in)), out)
            << std::hex << in;
    }
}

// errorInfo keeps a non-empty message as given.
TEST(ErrorResultOperations, ErrorInfoAndValue) {
    using R = kelvo::errors::ErrorResult<std::vector<std::uint8_t>>;
    const R named = R::error(0x501, "bad frame");
    EXPECT_EQ(named.errorInfo().code, 0x501u);
    EXPECT_EQ(named.errorInfo().message, "bad frame");
    const R empty = R::error(0x501, "");
    EXPECT_EQ(empty.errorInfo().code, 0x501u);
    // With an empty message, errorInfo substitutes the code in decimal: 0x501 is 1281, and
    // 0xFFFFFFFF gives "4294967295".
    EXPECT_EQ(empty.errorInfo().message, "1281");
    EXPECT_EQ(R::error(0xFFFFFFFFu, "").errorInfo().message, "4294967295");

    // The lvalue and rvalue overloads of value() both throw runtime_error on failure, each with
    // its own text.
    try {
        (void)named.value();
        FAIL() << "value() of a failed result returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to access value from error result");
    }
    try {
        (void)R(named).value();  // moving form
        FAIL() << "moving value() of a failed result returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to move value from error result");
    }
    // The test is on the code, not on the presence of a value.
    R odd(std::vector<std::uint8_t>{1, 2});
    odd.code = 0x101;
    // A result that holds a vector but carries a nonzero code still throws on value().
    EXPECT_THROW((void)odd.value(), std::runtime_error);
    R ok(std::vector<std::uint8_t>{7});
    EXPECT_EQ(ok.value(), std::vector<std::uint8_t>{7});
    EXPECT_EQ(std::move(ok).value(), std::vector<std::uint8_t>{7});
}
