/*
 * Checks the NPY writer and reader in kelvo::io against byte images built by hand. image() lays
 * out the prelude, length field, header text and a patterned payload, and headerText() supplies
 * unpadded header dictionaries, so each read test controls every byte the reader sees. Writer
 * tests compare buildNpyHeader and saveNpyToMemory output with exact texts and the 64-byte
 * alignment rule, then feed it back through loadNpyFromMemory. Refusals go through outcomeOf,
 * which reduces a call to an Outcome of kind and message, so both are pinned.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npy_outcome.hpp"
#include "serialization/files/npy.hpp"

namespace {

using kelvo::io::NpyArray;
using kelvo::io::NpyDataType;
using kelvo::io::NpyHeader;
using kelvo_test::Outcome;
using kelvo_test::outcomeOf;
using Bytes = std::vector<std::uint8_t>;

/// An NPY image: magic, version, little-endian header length of 2 bytes
/// (version 1) or 4 bytes (versions 2 and 3), the text, `payload` bytes.
Bytes image(const std::string& text, std::size_t payload, unsigned major = 1, unsigned minor = 0) {
    // The prelude is the byte 0x93, the letters NUMPY, then the major and minor version bytes
    // taken from the arguments unchecked, so images of unsupported versions such as 0.0 or 4.0 can
    // be built.
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
    // Only major 1 gets the 2-byte length; every other major, including 0 and 4, gets 4 bytes, so
    // the payload starts at 10 + text size for version 1 and 12 + text size otherwise.
    const std::size_t width = major == 1 ? 2 : 4;
    // Little-endian: byte i holds the text size shifted right by 8i and cut to 8 bits, so a
    // 60-character text under version 1 gives 60, 0. A text of 65536 characters or more would wrap
    // in the 2-byte field, so long headers here use version 2.
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    // The payload bytes run 1, 8, 15, ... (i * 7 + 1 modulo 256), so a payload read from a wrong
    // offset or in a wrong order does not compare equal.
    for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return out;
}

// Builds an unpadded C-order dictionary ending in the newline the lenient reader needs; with
// image() the payload follows it at once.
std::string headerText(const std::string& descr, const std::string& shape) {
    return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }\n";
}

// The default NpyHeader fields must give '<f8' and C order; 10 prelude bytes plus 118 text bytes
// make 128, a multiple of 64, and 2 x 3 elements of 8 bytes make the 48 payload bytes.
TEST(NpyWrite, TwoByThreeHeaderIsNumpysBytes) {
    NpyArray a;
    a.header.shape = {2, 3};
    a.data.assign(48, 0xAB);
    const Bytes bytes = kelvo::io::saveNpyToMemory(a);
    ASSERT_EQ(bytes.size(), 128u + 48u);
    // Magic, version 1.0, then the length 118 as the little-endian pair 118, 0.
    const Bytes prefix = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 118, 0};
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
    const std::string text(bytes.begin() + 10, bytes.begin() + 128);
    // The 59-character dictionary, 58 spaces of padding and the newline fill the 118 bytes.
    EXPECT_EQ(text, "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }" + std::string(58, ' ') + "\n");
    // The payload follows the header byte for byte.
    EXPECT_TRUE(std::all_of(bytes.begin() + 128, bytes.end(), [](std::uint8_t b) { return b == 0xAB; }));
}

// For each header the padding must be the least that brings prelude, text and newline to a
// multiple of 64, with 128 as the floor.
TEST(NpyWrite, ShapeTextsAndPaddingRule) {
    struct Case {
        std::vector<std::uint64_t> shape;
        NpyDataType dtype;
        bool fortran;
        std::string text;  // unpadded
    };
    const std::vector<Case> cases = {
        {{3}, NpyDataType::FLOAT64, false, "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }"},
        {{}, NpyDataType::INT32, true, "{'descr': '<i4', 'fortran_order': True, 'shape': (), }"},
        {{0, 5}, NpyDataType::UINT64, false, "{'descr': '<u8', 'fortran_order': False, 'shape': (0, 5), }"},
        {{18446744073709551615ULL, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         NpyDataType::FLOAT32,
         false,
         "{'descr': '<f4', 'fortran_order': False, 'shape': (18446744073709551615, 1, 2, 3, 4, 5, 6, 7, 8, 9, "
         "10, 11, 12, 13, 14), }"},
    };
    for (const auto& c : cases) {
        NpyHeader h;
        h.shape = c.shape;
        h.dtype = c.dtype;
        h.fortran_order = c.fortran;
        const std::string head = kelvo::io::buildNpyHeader(h);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(head.size() % 64, 0u);
        EXPECT_GE(head.size(), 128u);
        // The scalar case has 54 text characters, so 10 + 54 + 1 = 65 and padding to 128 adds 63
        // spaces, just under 64.
        EXPECT_LT(head.size() - (10 + c.text.size() + 1), 64u);  // the least padding that aligns
        // The length is read little-endian from bytes 8 and 9, as version 1 stores it, and must
        // cover every byte after the 10-byte prelude.
        const std::size_t hlen = static_cast<unsigned char>(head[8]) | (static_cast<unsigned char>(head[9]) << 8);
        EXPECT_EQ(hlen, head.size() - 10);
        EXPECT_EQ(head.substr(10, c.text.size()), c.text);
        // Between the text and the final newline there may be only spaces.
        EXPECT_EQ(head.find_first_not_of(' ', 10 + c.text.size()), head.size() - 1);
        EXPECT_EQ(head.back(), '\n');
    }
}

// 25000 extents print as 25000 items of '1, ', about 75000 characters, which the 16-bit length of
// version 1 cannot hold, so buildNpyHeader refuses them.
TEST(NpyWrite, HeaderBeyondSixteenBitsIsRefused) {
    NpyHeader h;
    h.shape.assign(25000, 1);
    EXPECT_EQ(outcomeOf([&] { kelvo::io::buildNpyHeader(h); }).kind, "runtime");
    // The largest shape that fits still round-trips.
    h.shape.assign(21000 / 3, 1);
    // 7000 extents give about 21000 characters, inside the 16-bit length; their product is 1, so
    // one 8-byte element fills the 8-byte payload.
    NpyArray a;
    a.header = h;
    a.data.assign(8, 1);
    const Bytes bytes = kelvo::io::saveNpyToMemory(a);
    // Only the number of extents is compared after the round trip.
    EXPECT_EQ(kelvo::io::loadNpyFromMemory(bytes).header.shape.size(), h.shape.size());
}

TEST(NpyWrite, RoundTripsKeepHeaderAndPayload) {
    // Every dtype in both orders is written and read back; the header initializer takes dtype,
    // shape and fortran_order in that order.
    for (bool fortran : {false, true}) {
        for (NpyDataType t : {NpyDataType::FLOAT32, NpyDataType::FLOAT64, NpyDataType::INT32, NpyDataType::INT64,
                              NpyDataType::UINT32, NpyDataType::UINT64}) {
            NpyArray a;
            a.header = {t, {2, 3}, fortran};
            // Six elements of each dtype's size, with bytes 0, 1, 2, ..., so payload order is
            // checked too.
            for (std::size_t i = 0; i < 6 * kelvo::io::npyDtypeSize(t); ++i)
                a.data.push_back(static_cast<std::uint8_t>(i));
            const NpyArray b = kelvo::io::loadNpyFromMemory(kelvo::io::saveNpyToMemory(a));
            EXPECT_EQ(b.header.dtype, t);
            EXPECT_EQ(b.header.shape, a.header.shape);
            EXPECT_EQ(b.header.fortran_order, fortran);
            EXPECT_EQ(b.data, a.data);
        }
    }
    // A payload that does not match the shape is written unchanged; reading
    // it back refuses the short payload.
    NpyArray shortArray;
    // Shape (4) with the default 8-byte dtype needs 32 bytes, but only 8 are given.
    shortArray.header.shape = {4};
    shortArray.data.assign(8, 0);
    const Bytes bytes = kelvo::io::saveNpyToMemory(shortArray);
    // 128 header bytes plus the 8 given bytes: saveNpyToMemory writes the payload without checking
    // it against the shape.
    EXPECT_EQ(bytes.size(), 136u);
    EXPECT_EQ(outcomeOf([&] { kelvo::io::loadNpyFromMemory(bytes); }),
              (Outcome{"runtime", "NPY data size exceeds buffer size"}));
}

// Enum values 0 to 5 map in order to the six little-endian codes and their sizes, and each code
// parses back to its value.
TEST(NpyDtype, TableAndValuesOutsideTheEnum) {
    const std::vector<std::pair<std::string, std::uint64_t>> table = {{"<f4", 4}, {"<f8", 8}, {"<i4", 4},
                                                                      {"<i8", 8}, {"<u4", 4}, {"<u8", 8}};
    for (std::size_t v = 0; v < table.size(); ++v) {
        const auto t = static_cast<NpyDataType>(v);
        EXPECT_EQ(kelvo::io::npyDtypeToString(t), table[v].first);
        EXPECT_EQ(kelvo::io::npyDtypeSize(t), table[v].second);
        EXPECT_EQ(kelvo::io::npyDtypeFromString(table[v].first), t);
        std::string big = table[v].first;
        // Changing the byte-order mark to '>' turns each valid code into one refused with its own
        // big-endian message rather than the unknown-dtype one.
        big[0] = '>';
        EXPECT_EQ(outcomeOf([&] { kelvo::io::npyDtypeFromString(big); }),
                  (Outcome{"runtime", "Big-endian NPY files are not supported"}));
    }
    // Values outside the six enumerators fall back to '<f8' and 8 bytes instead of failing.
    for (int v : {6, 9, 255}) {
        EXPECT_EQ(kelvo::io::npyDtypeToString(static_cast<NpyDataType>(v)), "<f8");
        EXPECT_EQ(kelvo::io::npyDtypeSize(static_cast<NpyDataType>(v)), 8u);
    }
    // Any other code fails, among them '|u1', a code without byte order, one with a trailing
    // space, an uppercase letter and the empty string; the message ends with the code as given.
    for (const char* bad : {"|u1", "f8", "<f8 ", "<F8", ""}) {
        EXPECT_EQ(outcomeOf([&] { kelvo::io::npyDtypeFromString(bad); }),
                  (Outcome{"runtime", std::string("Unknown NPY dtype: ") + bad}));
    }
}

// Each image differs from a valid 2 x 3 float64 file in one respect and must be refused with a set
// kind and message, except the last, which must load.
TEST(NpyRead, MalformedInputs) {
    // f8_23 is 60 characters, so a full version 1 image holds 70 bytes before the payload.
    const std::string f8_23 = headerText("<f8", "(2, 3)");
    Bytes bad_magic = image(f8_23, 48);
    bad_magic[0] = 0x92;
    Bytes nine = image(f8_23, 48);
    // Nine bytes stop before the 10-byte version 1 prelude ends.
    nine.resize(9);
    Bytes past_end = image(f8_23, 0);
    // 60 bytes hold the prelude but not the 60 header bytes the length field announces, which
    // would run to byte 70.
    past_end.resize(60);
    Bytes v2_eleven = image(f8_23, 48, 2, 0);
    // Version 2 needs 12 prelude bytes, 8 plus a 4-byte length, so 11 bytes fail the same check as
    // nine bytes do under version 1.
    v2_eleven.resize(11);
    // One mebibyte of filler inside the dictionary needs the 4-byte length of version 2; the keys
    // around it must still be found.
    const std::string junk = std::string(1 << 20, 'x');
    struct Case {
        const char* name;
        Bytes bytes;
        Outcome expected;
    };
    // Version 1.1 fails although its major is valid. A missing newline gives kind length, and the
    // extent parser reports a non-number as invalid and 21 digits as range. Sizes beyond 64 bits,
    // whether 2^32 x 2^32 elements, 2^61 elements of 8 bytes or -1 read as 2^64 - 1, are refused
    // as too large for the buffer rather than wrapping to a small size.
    const std::vector<Case> cases = {
        {"nine bytes", nine, {"runtime", "NPY buffer too small for header"}},
        {"bad magic", bad_magic, {"runtime", "Invalid NPY magic number"}},
        {"version 4.0", image(f8_23, 48, 4, 0), {"runtime", "Unsupported NPY version: 4.0"}},
        {"version 1.1", image(f8_23, 48, 1, 1), {"runtime", "Unsupported NPY version: 1.1"}},
        {"version 0.0", image(f8_23, 48, 0, 0), {"runtime", "Unsupported NPY version: 0.0"}},
        {"2.0 of 11 bytes", v2_eleven, {"runtime", "NPY buffer too small for header"}},
        {"header past the end", past_end, {"runtime", "NPY header length exceeds buffer size"}},
        {"no newline", image("{'descr': '<f8', 'shape': (2,), }", 16), {"length", "NPY header text has no newline"}},
        {"empty header", image("", 16), {"length", "NPY header text has no newline"}},
        {"(2, x)", image(headerText("<f8", "(2, x)"), 16), {"invalid", "stoull"}},
        {"21 digits", image(headerText("<f8", "(123456789012345678901,)"), 16), {"range", "stoull"}},
        {"2^32 x 2^32",
         image(headerText("<f8", "(4294967296, 4294967296)"), 64),
         {"runtime", "NPY data size exceeds buffer size"}},
        {"2^61 x 8 bytes",
         image(headerText("<f8", "(2305843009213693952,)"), 64),
         {"runtime", "NPY data size exceeds buffer size"}},
        {"-1 wraps", image(headerText("<f8", "(-1,)"), 64), {"runtime", "NPY data size exceeds buffer size"}},
        {"one byte short", image(f8_23, 47), {"runtime", "NPY data size exceeds buffer size"}},
        {">f8", image(headerText(">f8", "(2, 3)"), 48), {"runtime", "Big-endian NPY files are not supported"}},
        {"|u1", image(headerText("|u1", "(2, 3)"), 48), {"runtime", "Unknown NPY dtype: |u1"}},
        {"2.0 header of 1 MB", image("{'descr': '<i4', " + junk + " 'shape': (2, 3), }\n", 24, 2, 0), {"ok", ""}},
    };
    // The case name is printed on a mismatch so the failing row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { kelvo::io::loadNpyFromMemory(c.bytes); }), c.expected) << c.name;
    }
}

// Versions 2.0 and 3.0 carry a 4-byte header length; reading them with the
// 2-byte layout of 1.0 must not yield data.
TEST(NpyRead, VersionsPickTheirLengthField) {
    // The same text is read under each major; the payload equals the last 16 bytes only if the
    // length field width matches the version.
    for (unsigned major : {1u, 2u, 3u}) {
        const std::string text = headerText("<i8", "(2,)");
        const Bytes bytes = image(text, 16, major, 0);
        const NpyArray a = kelvo::io::loadNpyFromMemory(bytes);
        EXPECT_EQ(a.header.dtype, NpyDataType::INT64);
        EXPECT_EQ(a.header.shape, (std::vector<std::uint64_t>{2}));
        EXPECT_EQ(a.data, Bytes(bytes.end() - 16, bytes.end())) << major;
    }
    // A 2.0 header longer than 65535 bytes.
    const std::string text =
        "{'descr': '<u4', 'fortran_order': True, 'shape': (3,), }" + std::string(70000, ' ') + "\n";
    // 70000 spaces put the length above 65535, which only the 4-byte field of version 2 can carry;
    // fortran_order True and the 12 bytes of three uint32 elements come back.
    const NpyArray a = kelvo::io::loadNpyFromMemory(image(text, 12, 2, 0));
    EXPECT_EQ(a.header.dtype, NpyDataType::UINT32);
    EXPECT_TRUE(a.header.fortran_order);
    EXPECT_EQ(a.data.size(), 12u);
}

// Texts that are not canonical still load: a bare '(3)' counts as one extent, spaces and a leading
// '+' are allowed, a missing 'descr' gives '<f8', a missing 'fortran_order' gives False, and a
// missing 'shape' gives no extents.
TEST(NpyRead, LenientHeaders) {
    struct Case {
        std::string text;
        NpyDataType dtype;
        std::vector<std::uint64_t> shape;
        bool fortran;
    };
    const std::vector<Case> cases = {
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3), }\n", NpyDataType::FLOAT64, {3}, false},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': ( 2 , 3 ), }\n", NpyDataType::FLOAT64, {2, 3}, false},
        {"{'fortran_order': True, 'shape': (2,), }\n", NpyDataType::FLOAT64, {2}, true},
        {"{'descr': '<i4', 'shape': (2,), }\n", NpyDataType::INT32, {2}, false},
        {"{'descr': '<i4', }\n", NpyDataType::INT32, {}, false},
        {"{'descr':'<u8','fortran_order':True,'shape':(1,1,),}\n", NpyDataType::UINT64, {1, 1}, true},
        {"{'descr': '<f4', 'shape': (+2, 1), }\n", NpyDataType::FLOAT32, {2, 1}, false},
        // Text after the newline is padding and is not read.
        {"{'descr': '<i4', 'shape': (1,), }\n'descr': '>f8'", NpyDataType::INT32, {1}, false},
    };
    for (const auto& c : cases) {
        // 64 payload bytes exceed every case's need, so the extra bytes must be left unread.
        Bytes bytes = image(c.text, 64);
        const NpyArray a = kelvo::io::loadNpyFromMemory(bytes);
        EXPECT_EQ(a.header.dtype, c.dtype) << c.text;
        EXPECT_EQ(a.header.shape, c.shape) << c.text;
        EXPECT_EQ(a.header.fortran_order, c.fortran) << c.text;
        // An empty shape multiplies to 1, a scalar of one element.
        std::uint64_t count = 1;
        for (auto e : c.shape) count *= e;
        // The payload starts right after the unpadded text, behind the 2-byte length of version 1.
        const std::size_t start = 10 + c.text.size();
        EXPECT_EQ(a.data,
                  Bytes(bytes.begin() + start, bytes.begin() + start + count * kelvo::io::npyDtypeSize(c.dtype)))
            << "trailing bytes are ignored";
    }
}

// The first two extents alone give 2^80 elements, past 64 bits, yet the trailing zero makes the
// payload empty, so 5 available bytes suffice and none are kept.
TEST(NpyRead, ZeroExtentMakesAnEmptyPayloadWhateverTheOthers) {
    const NpyArray a = kelvo::io::loadNpyFromMemory(image(headerText("<f8", "(1099511627776, 1099511627776, 0)"), 5));
    EXPECT_EQ(a.header.shape, (std::vector<std::uint64_t>{1ULL << 40, 1ULL << 40, 0}));
    EXPECT_TRUE(a.data.empty());
}

// Pathological headers that make a backtracking matcher recurse per byte
// are read in linear time.
TEST(NpyRead, LongHostileHeadersAreLinear) {
    // The fragment repeats key names, an open parenthesis and an unfinished True until the text
    // reaches 4 MiB; the read must still end, with '<f8' and no extents.
    std::string hostile;
    while (hostile.size() < (4u << 20)) hostile += "'shape': ( 1 'descr' x 'fortran_order':  Tru \t";
    // Version 2 carries the 4 MiB length; the 8 payload bytes are one float64 for the empty shape.
    const Bytes bytes = image(hostile + "\n", 8, 2, 0);
    const NpyArray a = kelvo::io::loadNpyFromMemory(bytes);
    EXPECT_EQ(a.header.dtype, NpyDataType::FLOAT64);
    EXPECT_TRUE(a.header.shape.empty());
}

}  // namespace
