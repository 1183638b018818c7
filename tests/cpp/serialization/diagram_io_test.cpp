/*
 * Checks how persistence diagrams are encoded and decoded as binary, JSON and text, and how they
 * are saved and loaded through files and memory maps. Test diagrams come from pair, and triples
 * reduces a decoded diagram to its stored dimension, birth and death while checking that every
 * decoder returns -1 for both simplex indices. Triple compares those three fields with NaN
 * matching NaN, so NaN round trips can use EXPECT_EQ. The tests pin down exact output bytes and
 * text, how far each reader tolerates malformed input, independence from the process locale, and
 * file failures: missing paths, fifos, directories, short reads and writes cut off by a file size
 * limit, where the old file must survive.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmap_fixtures.hpp"
#include "npy_outcome.hpp"
#include "serialization/files/diagram_io.hpp"

namespace {

using kelvo::Pair;
using kelvo::io::DiagramFormat;
using kelvo::persistence::Diagram;
using kelvo_test::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every pair built here gets the same simplex indices; only dimension, birth and death vary
// between test pairs.
Pair pair(std::int32_t dim, double birth, double death) {
    Pair p;
    p.dimension = dim;
    p.birth = birth;
    p.death = death;
    p.birth_simplex = 7;  // not stored: decoders give -1
    p.death_simplex = 9;
    return p;
}

const Diagram kExample = {pair(0, 0.5, 1.25), pair(1, 0.25, kInf)};

// Holds just the fields the formats store. NaN equals NaN here, while -0.0 and 0.0 still compare
// equal, so a sign of zero is not checked.
struct Triple {
    std::int32_t dim;
    double birth;
    double death;
    bool operator==(const Triple& o) const {
        const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
        return dim == o.dim && same(birth, o.birth) && same(death, o.death);
    }
};

// Lets gtest print Triple values in failure messages.
std::ostream& operator<<(std::ostream& os, const Triple& t) {
    return os << "(" << t.dim << ", " << t.birth << ", " << t.death << ")";
}

/// The stored fields of each pair; checks that both simplex indices are -1.
std::vector<Triple> triples(const Diagram& d) {
    std::vector<Triple> out;
    for (const Pair& p : d) {
        EXPECT_EQ(p.birth_simplex, -1);
        EXPECT_EQ(p.death_simplex, -1);
        out.push_back({p.dimension, p.birth, p.death});
    }
    return out;
}

// The eight bytes of v in host byte order, the form the binary encoding's leading pair count takes
// in these tests.
std::vector<std::uint8_t> u64(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}

TEST(DiagramBinary, ExampleRoundTripsIn48Bytes) {
    const auto bytes = kelvo::io::serializeDiagramBinary(kExample);
    // An 8-byte count plus one 20-byte record per pair (a 4-byte dimension and two 8-byte
    // doubles), so 8 + 2 × 20 = 48.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8), u64(2));
    // Pair 1 at offset 28: dimension 1, birth 0.25, death +inf.
    std::int32_t dim;
    double birth;
    double death;
    std::memcpy(&dim, bytes.data() + 28, 4);
    std::memcpy(&birth, bytes.data() + 32, 8);
    std::memcpy(&death, bytes.data() + 40, 8);
    EXPECT_EQ(Triple({dim, birth, death}), Triple({1, 0.25, kInf}));
    EXPECT_EQ(triples(kelvo::io::deserializeDiagramBinary(bytes)),
              (std::vector<Triple>{{0, 0.5, 1.25}, {1, 0.25, kInf}}));
    // Negative and largest int32 dimensions, NaN, -inf, negative zero and a subnormal all survive
    // the binary round trip as far as Triple compares them.
    const Diagram odd = {pair(-3, kNaN, -kInf), pair(2147483647, -0.0, 1e-310)};
    EXPECT_EQ(triples(kelvo::io::deserializeDiagramBinary(kelvo::io::serializeDiagramBinary(odd))),
              (std::vector<Triple>{{-3, kNaN, -kInf}, {2147483647, -0.0, 1e-310}}));
}

// The decoder reads the lesser of the announced count and the number of whole 20-byte records
// after it. Fewer than 8 bytes give no count and so no pairs, and a trailing partial record is
// ignored.
TEST(DiagramBinary, ShortAndOversizedCountsReadTheRecordsPresent) {
    const auto full = kelvo::io::serializeDiagramBinary(kExample);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t pairs;
    };
    // Copies the 48-byte encoding, cuts it to keep bytes and overwrites the count with n. For
    // example, with_count(5, 47) leaves one whole record and 19 bytes of the second, so exactly
    // one pair is read.
    auto with_count = [&](std::uint64_t n, std::size_t keep) {
        auto b = full;
        b.resize(keep);
        auto c = u64(n);
        std::copy(c.begin(), c.end(), b.begin());
        return b;
    };
    // The 13 extra bytes are fewer than one 20-byte record, so they add no pair.
    auto extra = full;
    extra.insert(extra.end(), 13, 0xEE);
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"seven bytes", std::vector<std::uint8_t>(full.begin(), full.begin() + 7), 0},
        {"count 0", u64(0), 0},
        {"count 2^64-1 alone", u64(~0ULL), 0},
        {"count 2^64-1 with both records", with_count(~0ULL, 48), 2},
        {"count 5, one record and a part", with_count(5, 47), 1},
        {"count 1 of 2 records", with_count(1, 48), 1},
        {"extra bytes", extra, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvo::io::deserializeDiagramBinary(c.bytes).size(), c.pairs) << c.name;
    }
}

TEST(DiagramJson, ExactTextAndRoundTrip) {
    // Deaths are written with six fixed decimals (1.25 gives 1.250000). Births print with six
    // significant digits (0.5, 1e+20, 0.123457). An infinite death of either sign becomes null,
    // and a NaN death becomes nan.
    EXPECT_EQ(kelvo::io::diagramToJson(kExample), "{\"version\":1,\"pairs\":[[0,0.5,1.250000],[1,0.25,null]]}");
    EXPECT_EQ(kelvo::io::diagramToJson({}), "{\"version\":1,\"pairs\":[]}");
    EXPECT_EQ(kelvo::io::diagramToJson({pair(2, 1e20, -kInf), pair(0, 0.1234567, kNaN)}),
              "{\"version\":1,\"pairs\":[[2,1e+20,null],[0,0.123457,nan]]}");
    EXPECT_EQ(kelvo::io::serializeDiagram(kExample, DiagramFormat::JSON), kelvo::io::diagramToJson(kExample));
    // The -inf death is written as null and so reads back as +inf. The birth 0.1234567 reads back
    // as 0.123457 because only six digits were written.
    EXPECT_EQ(triples(kelvo::io::diagramFromJson(
                  kelvo::io::diagramToJson({pair(0, 0.5, 1.25), pair(1, 0.25, kInf), pair(1, 0.1234567, -kInf)}))),
              (std::vector<Triple>{{0, 0.5, 1.25}, {1, 0.25, kInf}, {1, 0.123457, kInf}}));
}

TEST(DiagramJson, LenientReading) {
    struct Case {
        std::string text;
        std::vector<Triple> pairs;
    };
    // The reader takes only the first bracketed list and never fails. Commas are optional, text
    // after the outer list is ignored, and an unreadable or missing value leaves it and the rest
    // of its triple at 0. A lone opened triple ("[[") still yields one zero pair. Dimensions are
    // truncated toward zero and clamped to the int32 range; nan becomes 0 and 0x10 reads as 16.
    const std::vector<Case> cases = {
        {"[[2, 1e-3 , 4]]", {{2, 0.001, 4}}},
        {"", {}},
        {" \t\n", {}},
        {"{\"version\":1}", {}},
        {"[[1,2,null],[3,4,5]] and then {[[9,9,9]]}", {{1, 2, kInf}, {3, 4, 5}}},
        {"[[1e300,0,0],[-1e300,0,0],[nan,0,0],[2.9,0,0],[-2.9,0,0],[0x10,0,0]]",
         {{2147483647, 0, 0}, {-2147483648, 0, 0}, {0, 0, 0}, {2, 0, 0}, {-2, 0, 0}, {16, 0, 0}}},
        {"[[1 2 3] [4,5,6]]", {{1, 2, 3}, {4, 5, 6}}},  // commas are optional
        {"[[1,2,3]] [[4,5,6]]", {{1, 2, 3}}},
        {"[[1 2 3],[4,x,6]]", {{1, 2, 3}, {4, 0, 0}}},
        {"[[1,2,nul", {{1, 2, 0}}},
        {"[[1,2,nu", {{1, 2, 0}}},
        {"[[", {{0, 0, 0}}},
        {"[]", {}},
        {"[[7,inf,-infinity]]", {{7, kInf, -kInf}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(triples(kelvo::io::diagramFromJson(c.text)), c.pairs) << c.text;
    }
}

TEST(DiagramText, ExactTextAndRoundTrip) {
    // The count comes first on its own line, then one "dimension birth death" line per pair.
    // Numbers have six significant digits (1234567 prints as 1.23457e+06), and infinities and NaN
    // are spelled inf, -inf and nan.
    EXPECT_EQ(kelvo::io::serializeDiagram(kExample, DiagramFormat::TEXT), "2\n0 0.5 1.25\n1 0.25 inf\n");
    EXPECT_EQ(kelvo::io::serializeDiagram({}, DiagramFormat::TEXT), "0\n");
    EXPECT_EQ(kelvo::io::serializeDiagram({pair(-1, -kInf, kNaN), pair(3, 1234567.0, 1e-5)}, DiagramFormat::TEXT),
              "2\n-1 -inf nan\n3 1.23457e+06 1e-05\n");
    EXPECT_EQ(triples(kelvo::io::deserializeDiagram("2\n0 0.5 1.25\n1 0.25 inf\n", DiagramFormat::TEXT)),
              (std::vector<Triple>{{0, 0.5, 1.25}, {1, 0.25, kInf}}));
}

TEST(DiagramText, LenientReading) {
    struct Case {
        std::string text;
        std::vector<Triple> pairs;
    };
    // The leading number of the count line bounds how many following lines are read, and an empty
    // line uses up one of them without giving a pair. Words after the count, and after the third
    // number on a pair line, are ignored. A count that is not a number yields nothing, while a
    // count larger than the lines present, even past 64 bits, just reads the lines there are.
    const std::vector<Case> cases = {
        {"3\n0 1 2\n\n1 2 3\n", {{0, 1, 2}, {1, 2, 3}}},  // the empty line counts as the second
        {"3\n0 1 2\n\n", {{0, 1, 2}}},
        {"two\n0 1 2\n", {}},
        {"", {}},
        {"1", {}},
        {"  2 extra words\n 4\t-inf nan trailing\n5 6 7", {{4, -kInf, kNaN}, {5, 6, 7}}},
        {"1\n1 x 3\n", {{1, 0, 0}}},
        {"1\nx 2 3\n", {{0, 0, 0}}},
        {"1\n1 0x10 3\n", {{1, 0, 0}}},
        {"1\n99999999999 1.5e3 -2\n", {{2147483647, 1500, -2}}},
        {"1000000000000000000\n1 2 3\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}},
        {"99999999999999999999999\n1 2 3\n", {{1, 2, 3}}},
        {"2\r\n1 2 3\r\n4 5 6", {{1, 2, 3}, {4, 5, 6}}},
    };
    // In a pair line, a bad birth (the spelling 0x10 included) leaves birth and death at 0, and a
    // bad dimension leaves all three at 0. A dimension past int32 clamps to 2147483647, and CRLF
    // line endings read like LF.
    for (const auto& c : cases) {
        EXPECT_EQ(triples(kelvo::io::deserializeDiagram(c.text, DiagramFormat::TEXT)), c.pairs)
            << ::testing::PrintToString(c.text);
    }
}

TEST(DiagramFormats, UnknownFormatIsEmpty) {
    // 7 is not one of the listed formats; both directions then give nothing instead of failing.
    const auto seven = static_cast<DiagramFormat>(7);
    EXPECT_EQ(kelvo::io::serializeDiagram(kExample, seven), "");
    EXPECT_TRUE(kelvo::io::deserializeDiagram("2\n0 1 2\n1 2 3\n", seven).empty());
    // Through the generic entry points, binary comes back as a std::string of the same 48 bytes
    // and decodes like the direct binary functions.
    const std::string binary = kelvo::io::serializeDiagram(kExample, DiagramFormat::BINARY);
    EXPECT_EQ(binary.size(), 48u);
    EXPECT_EQ(triples(kelvo::io::deserializeDiagram(binary, DiagramFormat::BINARY)),
              triples(kelvo::io::deserializeDiagramBinary(kelvo::io::serializeDiagramBinary(kExample))));
}

// Numbers keep a full stop under a locale whose decimal point is a comma.
TEST(DiagramFormats, ProcessLocaleDoesNotChangeNumbers) {
    // Common names of locales whose decimal point is a comma; the first one installed is used.
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
    const char* chosen = nullptr;
    // With nullptr, setlocale returns the current name in storage that later calls may overwrite,
    // so it is copied before the locale changes.
    const std::string old = std::setlocale(LC_ALL, nullptr);
    for (const char* name : candidates) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    // A setlocale call that fails leaves the locale as it was, so skipping here needs no restore.
    if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string json = kelvo::io::diagramToJson(kExample);
    const std::string text = kelvo::io::serializeDiagram(kExample, DiagramFormat::TEXT);
    const auto back = triples(kelvo::io::diagramFromJson(json));
    const auto back_text = triples(kelvo::io::deserializeDiagram(text, DiagramFormat::TEXT));
    // The locale is restored before the checks, so later tests run under the original locale
    // whatever the results.
    std::setlocale(LC_ALL, old.c_str());
    EXPECT_EQ(json, "{\"version\":1,\"pairs\":[[0,0.5,1.250000],[1,0.25,null]]}");
    EXPECT_EQ(text, "2\n0 0.5 1.25\n1 0.25 inf\n");
    EXPECT_EQ(back, (std::vector<Triple>{{0, 0.5, 1.25}, {1, 0.25, kInf}}));
    EXPECT_EQ(back_text, back);
}

TEST(DiagramFiles, StreamFunctions) {
    TempDir dir;
    const char* names[] = {"d0", "d1", "d2"};
    for (auto format : {DiagramFormat::TEXT, DiagramFormat::JSON, DiagramFormat::BINARY}) {
        // Each format's enum value indexes names, giving every format its own file.
        const std::string path = dir / names[static_cast<int>(format)];
        ASSERT_TRUE(kelvo::io::saveDiagramToFile(kExample, path, {format}));
        // The file must hold exactly what serializeDiagram returns for the same format.
        EXPECT_EQ(kelvo_test::readBytes(path), kelvo::io::serializeDiagram(kExample, format));
        EXPECT_EQ(triples(kelvo::io::loadDiagramFromFile(path, format)),
                  (std::vector<Triple>{{0, 0.5, 1.25}, {1, 0.25, kInf}}));
    }
    // An unknown format writes an empty file, replacing the old one.
    kelvo_test::writeBytes(dir / "u", "old");
    EXPECT_TRUE(kelvo::io::saveDiagramToFile(kExample, dir / "u", {static_cast<DiagramFormat>(7)}));
    EXPECT_EQ(kelvo_test::readBytes(dir / "u"), "");
    // A path inside a missing directory and a path naming the directory itself both make the save
    // return false rather than throw.
    EXPECT_FALSE(kelvo::io::saveDiagramToFile(kExample, dir / "no/such/dir", {DiagramFormat::TEXT}));
    EXPECT_FALSE(kelvo::io::saveDiagramToFile(kExample, dir.path(), {DiagramFormat::TEXT}));
    EXPECT_TRUE(kelvo::io::loadDiagramFromFile(dir / "missing", DiagramFormat::TEXT).empty());
    // Only the four names written remain, so no save leaves a stray file behind.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"d0", "d1", "d2", "u"}));
}

TEST(DiagramFiles, MmapFunctions) {
    TempDir dir;
    const std::string path = dir / "d.bin";
    // saveDiagramMmap takes the path first and writes the same 48-byte binary encoding.
    kelvo::io::saveDiagramMmap(path, kExample);
    EXPECT_EQ(kelvo_test::readBytes(path).size(), 48u);
    EXPECT_EQ(triples(kelvo::io::loadDiagramMmap(path, DiagramFormat::BINARY)),
              (std::vector<Triple>{{0, 0.5, 1.25}, {1, 0.25, kInf}}));
    // The binary bytes decoded as text: whatever the text reader makes of them.
    EXPECT_EQ(triples(kelvo::io::loadDiagramMmap(path, DiagramFormat::TEXT)),
              triples(kelvo::io::deserializeDiagram(kelvo_test::readBytes(path), DiagramFormat::TEXT)));
    kelvo_test::writeBytes(dir / "empty", "");
    // An empty file loads as an empty diagram rather than failing to map.
    EXPECT_TRUE(kelvo::io::loadDiagramMmap(dir / "empty", DiagramFormat::BINARY).empty());
    const std::string missing = dir / "missing";
    // Unlike loadDiagramFromFile, a missing file is reported as a runtime error whose message ends
    // with the path and the system's ENOENT text in parentheses.
    EXPECT_EQ(kelvo_test::outcomeOf([&] { kelvo::io::loadDiagramMmap(missing, DiagramFormat::BINARY); }),
              (kelvo_test::Outcome{"runtime",
                                   "Cannot open file for mmap read: " + missing + " (" + std::strerror(ENOENT) + ")"}));
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"d.bin", "empty"}));
}

TEST(DiagramFiles, FifoAndDirectoryGiveAnEmptyDiagramWithinASecond) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The three calls run in a child process whose return value becomes rc; 3 means a call read a
    // non-empty diagram or reported a successful save.
    const int rc = kelvo_test::runInChild(
        [&] {
            // A fifo with no writer and a directory both load as empty diagrams, and saving onto
            // the fifo reports failure.
            const bool ok = kelvo::io::loadDiagramFromFile(fifo, DiagramFormat::TEXT).empty() &&
                            kelvo::io::loadDiagramFromFile(dir.path(), DiagramFormat::JSON).empty() &&
                            !kelvo::io::saveDiagramToFile(kExample, fifo, {DiagramFormat::TEXT});
            return ok ? 0 : 3;
        },
        1);
    EXPECT_EQ(rc, 0);
}

// A file whose size overstates its contents (sysfs reports 4096 bytes):
// only the bytes actually read are decoded, never a zero-filled tail, which
// as binary would hold (4096 - 8) / 20 records.
TEST(DiagramFiles, ShortReadDecodesOnlyTheBytesRead) {
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat st;
    const std::string contents = kelvo_test::readBytes(path);
    // The stated size must exceed the real contents by more than 28 bytes, room for a count and
    // one record, so that decoding a padded buffer would give a different answer; otherwise the
    // test skips.
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= contents.size() + 28) {
        GTEST_SKIP() << "no file whose size overstates its contents";
    }
    // The loader must agree with decoding the bytes actually read, which here yields at most one
    // pair.
    EXPECT_EQ(kelvo::io::loadDiagramFromFile(path, DiagramFormat::BINARY).size(),
              kelvo::io::deserializeDiagram(contents, DiagramFormat::BINARY).size());
    EXPECT_LT(kelvo::io::loadDiagramFromFile(path, DiagramFormat::BINARY).size(), 2u);
}

TEST(DiagramFiles, FailedWritesKeepTheOldFile) {
    TempDir dir;
    const std::string path = dir / "d";
    const std::string old(1000, 'o');
    kelvo_test::writeBytes(path, old);
    Diagram big;
    // 20000 pairs give a binary encoding of 8 + 20 × 20000 = 400008 bytes and a longer JSON text,
    // both far above the 8192-byte limit set below.
    for (int i = 0; i < 20000; ++i) big.push_back(pair(i % 3, i * 0.5, i * 0.75));
    // The limit is set in a child so the parent's file size limit stays untouched. SIGXFSZ is
    // ignored so that a write past the limit fails with an error instead of killing the child.
    const int rc = kelvo_test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            8192, 8192
        };
        // kChildSkip lets the child report that the limit could not be set.
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return kelvo_test::kChildSkip;
        // Return codes 3 to 5 tell which expectation failed. 0 means the JSON save returned false
        // and the mmap save threw the truncate error.
        if (kelvo::io::saveDiagramToFile(big, path, {DiagramFormat::JSON})) return 3;
        try {
            kelvo::io::saveDiagramMmap(path, big);
            return 4;
        } catch (const std::runtime_error& e) {
            // rfind at position 0 checks only the prefix, since the message ends with system error
            // text.
            return std::string(e.what()).rfind("Cannot truncate file: " + path + " (", 0) == 0 ? 0 : 5;
        }
    });
    EXPECT_EQ(rc, 0);
    // The old 1000 bytes survive both failed writes and no other entry appears, so neither write
    // replaced the file or left one beside it.
    EXPECT_EQ(kelvo_test::readBytes(path), old);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"d"});
}

}  // namespace
