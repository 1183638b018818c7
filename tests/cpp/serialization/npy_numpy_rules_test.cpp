// NPY headers read the way numpy.load reads them (NpyHeaderRules::NumPy and
// the header literal reader behind it).  The verdicts "NumPy reads" /
// "NumPy refuses" in the tables were taken from numpy.load itself; the
// Python tests compare against it directly.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmap_fixtures.hpp"
#include "npy_outcome.hpp"
#include "serialization/files/npy.hpp"
#include "serialization/files/npy_header_literal.hpp"

namespace {

using kelvo::io::NpyDataType;
using kelvo::io::NpyHeader;
using kelvo::io::NpyHeaderRules;
using kelvo::io::NpyLayout;
using kelvo::io::detail::parseNpyHeaderLiteral;
using kelvo_test::Outcome;
using kelvo_test::outcomeOf;
using Bytes = std::vector<std::uint8_t>;

// Same layout as in the format tests with the minor version fixed at 0: a 2-byte length for major
// 1, 4 bytes otherwise, then the text and a 1, 8, 15, ... payload.
Bytes image(const std::string& text, std::size_t payload, unsigned major = 1) {
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
    const std::size_t width = major == 1 ? 2 : 4;
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return out;
}

// A '<f8', C-order dictionary with its newline, varying only the shape text.
std::string withShape(const std::string& shape) {
    return "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape + ", }\n";
}

// The expected reading of one header: dtype, extents and order.
struct Read {
    NpyDataType dtype;
    std::vector<std::uint64_t> shape;
    bool fortran;
};

TEST(NpyHeaderLiteral, TextsNumPyReads) {
    const std::string canonical = withShape("(2, 3)");
    // The cases cover a missing newline, padding, double quotes and another key order, tabs, form
    // feeds and CRLF inside the dictionary, grouping parentheses around items and values, and
    // integer literals: '- 0' is 0, 0x1_0 is 16, 0o7 is 7, 0b11 is 3, 1_000 is 1000 and 00 is 0.
    // An extent of 2^60 - 1 beside a zero is still accepted for 8-byte elements.
    const std::vector<std::pair<std::string, Read>> cases = {
        {canonical, {NpyDataType::FLOAT64, {2, 3}, false}},
        {canonical.substr(0, canonical.size() - 1), {NpyDataType::FLOAT64, {2, 3}, false}},  // no newline
        {"{'descr': '<i4', 'fortran_order': True, 'shape': (), }" + std::string(40, ' ') + "\n",
         {NpyDataType::INT32, {}, true}},
        {"{\"descr\": \"<u8\", \"shape\": (7,), \"fortran_order\": False}", {NpyDataType::UINT64, {7}, false}},
        {" \t{'descr':'<f4','fortran_order':False,'shape':(0,)}", {NpyDataType::FLOAT32, {0}, false}},
        {"{'descr': '<f8',\n 'fortran_order': False,\r\n 'shape': (\f2 ,\t3 ,\n),\n}\r\n\f",
         {NpyDataType::FLOAT64, {2, 3}, false}},
        {withShape("((2), (3),)"), {NpyDataType::FLOAT64, {2, 3}, false}},
        {"{'descr': ('<f8'), 'fortran_order': (False), 'shape': ((6,)), }", {NpyDataType::FLOAT64, {6}, false}},
        {withShape("(+2, - 0, 0x1_0, 0o7, 0b11, 1_000, 00)"), {NpyDataType::FLOAT64, {2, 0, 16, 7, 3, 1000, 0}, false}},
        {withShape("(1152921504606846975, 0)"), {NpyDataType::FLOAT64, {1152921504606846975ULL, 0}, false}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        // The literal reader gets the header text alone, without prelude or payload.
        const NpyHeader h = parseNpyHeaderLiteral(text);
        EXPECT_EQ(h.dtype, want.dtype);
        EXPECT_EQ(h.shape, want.shape);
        EXPECT_EQ(h.fortran_order, want.fortran);
    }
}

TEST(NpyHeaderLiteral, TextsNumPyRefusesNameTheFault) {
    // '(6)' is the integer 6, not a tuple, unlike the lenient reading of '(3)' as one extent. The
    // extent limits show in the numbers: 2^63 is beyond any array, 2^60 beside a zero is refused
    // for 8-byte elements though 2^60 - 1 was read, and 2^32 x 2^32 is refused as a whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The fixtures of the lenient reader's silent misreadings.
        {"{'descr': '<f8', 'fortran_order': False, }\n", "NPY header lacks the key 'shape'"},
        {withShape("[2, 3]"), "NPY header 'shape' is not a tuple of integers: [2, 3]"},
        {withShape("6"), "NPY header 'shape' is not a tuple of integers: 6"},
        {withShape("(6)"), "NPY header 'shape' is not a tuple of integers: 6"},
        {withShape("(2., 3)"), "NPY header 'shape' is not a tuple of integers: (2., 3)"},
        {withShape("(True, 6)"), "NPY header 'shape' is not a tuple of integers: (True, 6)"},
        {withShape("(2, (3,))"), "NPY header 'shape' is not a tuple of integers: (2, (3,))"},
        {withShape("(6, 3L)"), "NPY header 'shape' is not a tuple of integers: (6, 3L)"},
        {withShape("(-1,)"), "NPY header 'shape' has a negative extent: (-1,)"},
        {withShape("(9223372036854775808,)"),
         "NPY header 'shape' has an extent beyond any array: (9223372036854775808,)"},
        {withShape("(9223372036854775807, 0)"),
         "NPY header 'shape' (9223372036854775807, 0) is too big for an array of 8-byte elements"},
        {withShape("(1152921504606846976, 0)"),
         "NPY header 'shape' (1152921504606846976, 0) is too big for an array of 8-byte elements"},
        {withShape("(4294967296, 4294967296)"),
         "NPY header 'shape' (4294967296, 4294967296) is too big for an array of 8-byte elements"},
        {"{'descr': '<f8', 'fortran_order': 'yes', 'shape': (6,), }",
         "NPY header 'fortran_order' is not True or False: 'yes'"},
        {"{'descr': '<f8', 'fortran_order': 0, 'shape': (6,), }", "NPY header 'fortran_order' is not True or False: 0"},
        {"{'descr': '<f8', 'fortran_ordex': False, 'shape': (6,), }",
         "NPY header has a key other than 'descr', 'fortran_order' and 'shape': 'fortran_ordex'"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (6,), 'shape': (2, 3)}",
         "NPY header gives the key 'shape' twice"},
        {"{'descr': [('a', '<i4'), ('b', '<f8')], 'fortran_order': False, 'shape': (2,), }",
         "NPY header 'descr' is not one of the supported types <f4, <f8, <i4, <i8, <u4, <u8: "
         "[('a', '<i4'), ('b', '<f8')]"},
        {"{'descr': '>f8', 'fortran_order': False, 'shape': (2,), }",
         "NPY header 'descr' is not one of the supported types <f4, <f8, <i4, <i8, <u4, <u8 (big-endian files are "
         "not supported): '>f8'"},
        {"{'descr': '|u1', 'fortran_order': False, 'shape': (2,), }",
         "NPY header 'descr' is not one of the supported types <f4, <f8, <i4, <i8, <u4, <u8: '|u1'"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (6,), },\n", "NPY header is not a Python literal"},
        {"[('descr', '<f8')]\n", "NPY header is not a dictionary: [('descr', '<f8')]"},
    };
    // Only the start of each message is compared, so a message may carry more text after the
    // quoted value.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const Outcome got = outcomeOf([&] { parseNpyHeaderLiteral(text); });
        EXPECT_EQ(got.kind, "invalid");
        EXPECT_EQ(got.what.substr(0, message.size()), message);
    }
}

TEST(NpyHeaderLiteral, TextsOutsideTheLiteralGrammarAreRefused) {
    // base has no newline; each variant below breaks it in one place.
    const std::string base = "{'descr': '<f8', 'fortran_order': False, 'shape': (6,), }";
    // Each of these NumPy refuses too, except where noted.
    const std::vector<std::string> texts = {
        "",
        base + std::string(1, '\0'),
        base + "\v\n",
        base + "\n x",
        base + "\n ",  // an indented last line
        " \n " + base,
        base + "}",
        base.substr(0, base.size() - 1),
        "{'descr': '<f8', 'fortran_order': Fals, 'shape': (6,), }",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (6,,), }",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (,), }",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (06,), }",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (6__0,), }",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (--6,), }",
        "{'descr': '<f8, 'fortran_order': False, 'shape': (6,), }",
        "{'descr': '<f8', 'fortran_order': False 'shape': (6,), }",
        "{'descr' '<f8', 'fortran_order': False, 'shape': (6,), }",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (6,), ,}",
        // NumPy reads these; this reader does not (comments, escapes,
        // concatenation, prefixes, another line before the dictionary).
        base + " # comment\n",
        "{'descr': '\\x3cf8', 'fortran_order': False, 'shape': (6,), }",
        "{'descr': '<f' '8', 'fortran_order': False, 'shape': (6,), }",
        "{'descr': u'<f8', 'fortran_order': False, 'shape': (6,), }",
        "\n" + base,
        std::string(40, '(') + "6" + std::string(40, ')'),
    };
    // Only the kind is checked; these texts are not tied to particular messages.
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcomeOf([&] { parseNpyHeaderLiteral(text); }).kind, "invalid");
    }
}

// 64 extents with a trailing comma are read; one more is refused, with a message naming the limit.
TEST(NpyHeaderLiteral, NumPysDimensionLimitAndLongHeaders) {
    std::string ones;
    // Sixty-four items of '1, ' then ')' give a valid tuple of 64 ones ending in a trailing comma.
    for (int i = 0; i < 64; ++i) ones += "1, ";
    EXPECT_EQ(parseNpyHeaderLiteral(withShape("(" + ones + ")")).shape, std::vector<std::uint64_t>(64, 1));
    const Outcome over = outcomeOf([&] { parseNpyHeaderLiteral(withShape("(" + ones + "1)")); });
    EXPECT_EQ(over.kind, "invalid");
    EXPECT_EQ(over.what.substr(0, 50), "NPY header 'shape' has more than 64 extents, NumPy");
    // Megabytes of items, nested or not, are read in one pass and refused.
    std::string many = "(";
    // 2^20 pairs make about 8 MiB of nested tuples; the nesting alone makes the shape invalid.
    for (int i = 0; i < 1 << 20; ++i) many += "(1, 2), ";
    many += ")";
    EXPECT_EQ(outcomeOf([&] { parseNpyHeaderLiteral(withShape(many)); }).what.substr(0, 46),
              "NPY header 'shape' is not a tuple of integers:");
    std::string entries = "{";
    // 2^18 entries with unknown keys and nested values; the message names 'k0', the first of them,
    // instead of failing on size.
    for (int i = 0; i < 1 << 18; ++i) entries += "'k" + std::to_string(i) + "': [1, (2, 3)], ";
    EXPECT_EQ(outcomeOf([&] { parseNpyHeaderLiteral(entries + "}"); }).what,
              "NPY header has a key other than 'descr', 'fortran_order' and 'shape': 'k0'");
    // Grouping parentheses around the shape do not hide its extents.
    EXPECT_EQ(parseNpyHeaderLiteral(withShape("(((2, 3)))")).shape, (std::vector<std::uint64_t>{2, 3}));
}

TEST(NpyHeaderLiteral, MessagesArePrintableAndShort) {
    const std::string text =
        "{'descr': '\xff\x01" + std::string(200, 'x') + "', 'fortran_order': False, 'shape': (), }";
    const Outcome got = outcomeOf([&] { parseNpyHeaderLiteral(text); });
    ASSERT_EQ(got.kind, "invalid");
    EXPECT_NE(got.what.find("'\\xff\\x01xxx"), std::string::npos) << got.what;
    EXPECT_LT(got.what.size(), 200u);
    // Every character of the message is printable ASCII, 0x20 to 0x7e, with the 0xff and 0x01
    // bytes shown as hex escapes.
    for (char c : got.what) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

// Under NumPy rules the payload must be exactly 2 x 3 x 8 = 48 bytes; four extra bytes are refused
// with both sizes in the message, while a short payload fails the same runtime check as the
// lenient reader.
TEST(NpyNumPyRules, PayloadMustBeExactlyTheHeadersSize) {
    const std::string text = withShape("(2, 3)");
    const Bytes exact = image(text, 48);
    const NpyLayout layout = kelvo::io::parseNpyLayout(exact.data(), exact.size(), NpyHeaderRules::NumPy);
    EXPECT_EQ(layout.header.shape, (std::vector<std::uint64_t>{2, 3}));
    // The payload starts right after the header text and the 10-byte version 1 prelude.
    EXPECT_EQ(layout.data_offset, 10 + text.size());
    EXPECT_EQ(layout.data_size, 48u);
    const Bytes longer = image(text, 52);
    EXPECT_EQ(
        outcomeOf([&] { kelvo::io::parseNpyLayout(longer.data(), longer.size(), NpyHeaderRules::NumPy); }),
        (Outcome{"invalid", "NPY payload size does not match shape: the header needs 48 bytes, the image holds 52"}));
    // The lenient reader ignores the extra bytes.
    EXPECT_EQ(kelvo::io::parseNpyLayout(longer.data(), longer.size(), NpyHeaderRules::Lenient).data_size, 48u);
    const Bytes shorter = image(text, 47);
    EXPECT_EQ(outcomeOf([&] { kelvo::io::parseNpyLayout(shorter.data(), shorter.size(), NpyHeaderRules::NumPy); }),
              (Outcome{"runtime", "NPY data size exceeds buffer size"}));
}

// NumPy rules take a header without a trailing newline under all three versions, where the lenient
// reader throws a length error; both share the prelude checks, so a bad magic gets the same
// message.
TEST(NpyNumPyRules, PreludeChecksAndVersionsAreTheReaders) {
    const std::string text = "{'descr': '<i4', 'fortran_order': True, 'shape': (3,), }";  // no newline
    for (unsigned major : {1u, 2u, 3u}) {
        const Bytes bytes = image(text, 12, major);
        const NpyLayout layout = kelvo::io::parseNpyLayout(bytes.data(), bytes.size(), NpyHeaderRules::NumPy);
        EXPECT_EQ(layout.header.dtype, NpyDataType::INT32);
        EXPECT_TRUE(layout.header.fortran_order);
        // The lenient reader needs the newline.
        EXPECT_EQ(
            outcomeOf([&] { kelvo::io::parseNpyLayout(bytes.data(), bytes.size(), NpyHeaderRules::Lenient); }).kind,
            "length");
    }
    Bytes bad = image(withShape("(1,)"), 8);
    bad[0] = 0x92;
    EXPECT_EQ(outcomeOf([&] { kelvo::io::parseNpyLayout(bad.data(), bad.size(), NpyHeaderRules::NumPy); }),
              (Outcome{"runtime", "Invalid NPY magic number"}));
}

// NpyFileReader parses the layout when constructed and copies the payload on readData, here the 24
// bytes of three float64 elements.
TEST(NpyNumPyRules, FileReaderUnderNumPyRules) {
    kelvo_test::TempDir dir;
    const std::string path = dir / "a.npy";
    const Bytes good = image(withShape("(3,)"), 24);
    kelvo_test::writeBytes(path, std::string(good.begin(), good.end()));
    kelvo::io::NpyFileReader reader(path, NpyHeaderRules::NumPy);
    EXPECT_EQ(reader.layout().header.shape, (std::vector<std::uint64_t>{3}));
    std::vector<std::uint8_t> payload(24);
    reader.readData(payload.data());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), good.end() - 24));

    // The same path is overwritten, so the next reader sees '(3)', which NumPy rules refuse at
    // construction while loadNpy still reads one extent.
    const Bytes bad = image(withShape("(3)"), 24);
    kelvo_test::writeBytes(path, std::string(bad.begin(), bad.end()));
    EXPECT_EQ(outcomeOf([&] { kelvo::io::NpyFileReader r(path, NpyHeaderRules::NumPy); }),
              (Outcome{"invalid", "NPY header 'shape' is not a tuple of integers: 3"}));
    EXPECT_EQ(kelvo::io::loadNpy(path).header.shape, (std::vector<std::uint64_t>{3}));  // lenient
}

// requireNumPyReadsLayout takes a layout from the lenient reader and refuses it when NumPy rules
// would refuse the header, need another payload size or read the header differently.
TEST(NpyNumPyRules, LenientLayoutsNumPyReadsAlike) {
    const auto lenient = [](const Bytes& b) {
        return kelvo::io::parseNpyLayout(b.data(), b.size(), NpyHeaderRules::Lenient);
    };
    const Bytes fine = image(withShape("(2, 3)"), 48);
    EXPECT_EQ(outcomeOf([&] { kelvo::io::requireNumPyReadsLayout(lenient(fine)); }).kind, "ok");
    const struct {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {image(withShape("(6)"), 48), "NPY header 'shape' is not a tuple of integers: 6"},
        {image("{'descr': '<f8', 'fortran_order': False, }\n", 8), "NPY header lacks the key 'shape'"},
        {image(withShape("(2, 3)"), 56),
         "NPY payload size does not match shape: the header needs 48 bytes, the image holds 56"},
        // Double-quoted keys: NumPy reads (2, 3), the lenient scan no shape.
        {image("{\"descr\": \"<f8\", \"fortran_order\": False, \"shape\": (2, 3)}\n", 48),
         "NPY header is read differently by NumPy: <f8 (2, 3) C order there, <f8 () C order here"},
    };
    // In the last case the message gives NumPy's reading first, 'there', and the lenient one
    // second, 'here': the lenient scan misses the double-quoted keys and falls back to '<f8' with
    // no extents.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(outcomeOf([&] { kelvo::io::requireNumPyReadsLayout(lenient(c.bytes)); }),
                  (Outcome{"invalid", c.message}));
    }
}

}  // namespace
