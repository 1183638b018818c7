#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmap_fixtures.hpp"
#include "npy_outcome.hpp"
#include "serialization/files/npy.hpp"

namespace {

using kelvo::io::NpyArray;
using kelvo_test::Outcome;
using kelvo_test::outcomeOf;
using kelvo_test::TempDir;

NpyArray sampleArray(std::size_t n) {
    NpyArray a;
    a.header.shape = {n};
    for (std::size_t i = 0; i < n * 8; ++i) a.data.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    return a;
}

std::string asString(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(NpyFiles, SaveWritesTheMemoryImageAndLoadReadsIt) {
    TempDir dir;
    const std::string path = dir / "a.npy";
    const NpyArray a = sampleArray(5);
    kelvo::io::saveNpy(path, a);
    EXPECT_EQ(kelvo_test::readBytes(path), asString(kelvo::io::saveNpyToMemory(a)));
    const NpyArray b = kelvo::io::loadNpy(path);
    EXPECT_EQ(b.header.shape, a.header.shape);
    EXPECT_EQ(b.data, a.data);
    // Replacing keeps the permission bits and leaves no other file.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    kelvo::io::saveNpy(path, sampleArray(2));
    EXPECT_EQ(kelvo::io::loadNpy(path).data, sampleArray(2).data);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"a.npy"});
}

// "<prefix><path> (<reason>)": the reason is the system's text for the
// error, or "not a regular file" for a directory, FIFO or device.
std::string because(const std::string& prefix, const std::string& path, const std::string& reason) {
    return prefix + path + " (" + reason + ")";
}

TEST(NpyFiles, OpenFailuresNameThePathAndTheReason) {
    TempDir dir;
    const std::string missing = dir / "missing.npy";
    const std::string nodir = dir / "no/such.npy";
    const std::string reading = "Cannot open file for reading: ";
    const std::string writing = "Cannot open file for writing: ";
    EXPECT_EQ(outcomeOf([&] { kelvo::io::loadNpy(missing); }),
              (Outcome{"runtime", because(reading, missing, std::strerror(ENOENT))}));
    EXPECT_EQ(outcomeOf([&] { kelvo::io::loadNpy(dir.path()); }),
              (Outcome{"runtime", because(reading, dir.path(), "not a regular file")}));
    EXPECT_EQ(outcomeOf([&] { kelvo::io::saveNpy(nodir, sampleArray(1)); }),
              (Outcome{"runtime", because(writing, nodir, std::strerror(ENOENT))}));
    EXPECT_EQ(outcomeOf([&] { kelvo::io::saveNpy(dir.path(), sampleArray(1)); }),
              (Outcome{"runtime", because(writing, dir.path(), std::strerror(EISDIR))}));
    EXPECT_TRUE(dir.entries().empty());
}

// Neither a FIFO nor a directory may block the reader or the writer.
TEST(NpyFiles, FifoFailsWithinASecond) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int rc = kelvo_test::runInChild(
        [&] {
            const bool load_ok =
                outcomeOf([&] { kelvo::io::loadNpy(fifo); }) ==
                Outcome{"runtime", because("Cannot open file for reading: ", fifo, "not a regular file")};
            // Opened for writing without a reader: ENXIO at once.
            const bool save_ok =
                outcomeOf([&] { kelvo::io::saveNpy(fifo, sampleArray(1)); }) ==
                Outcome{"runtime", because("Cannot open file for writing: ", fifo, std::strerror(ENXIO))};
            return load_ok && save_ok ? 0 : 3;
        },
        1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"fifo"});
}

TEST(NpyFiles, WriteFailingPartWayKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "a.npy";
    kelvo::io::saveNpy(path, sampleArray(3));
    const std::string old = kelvo_test::readBytes(path);
    const int rc = kelvo_test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            8192, 8192
        };
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return kelvo_test::kChildSkip;
        const Outcome o = outcomeOf([&] { kelvo::io::saveNpy(path, sampleArray(100000)); });
        return o == Outcome{"runtime", because("Failed to write file: ", path, std::strerror(EFBIG))} ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kelvo_test::readBytes(path), old);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"a.npy"});
}

TEST(NpyFiles, SymlinkTargetIsReplacedAndTheLinkStays) {
    TempDir dir;
    kelvo::io::saveNpy(dir / "real.npy", sampleArray(1));
    ASSERT_EQ(::symlink((dir / "real.npy").c_str(), (dir / "link.npy").c_str()), 0);
    kelvo::io::saveNpy(dir / "link.npy", sampleArray(4));
    struct stat st;
    ASSERT_EQ(::lstat((dir / "link.npy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kelvo::io::loadNpy(dir / "real.npy").data, sampleArray(4).data);
}

// A device is written where it is, never replaced by a regular file.
TEST(NpyFiles, DevicesAreWrittenInPlace) {
    kelvo::io::saveNpy("/dev/null", sampleArray(3));
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(outcomeOf([] { kelvo::io::loadNpy("/dev/null"); }),
              (Outcome{"runtime", "Cannot open file for reading: /dev/null (not a regular file)"}));
}

TEST(NpyFiles, ReaderParsesBeforeThePayloadIsRead) {
    TempDir dir;
    const std::string path = dir / "a.npy";
    kelvo::io::saveNpy(path, sampleArray(6));
    kelvo::io::NpyFileReader reader(path);
    EXPECT_EQ(reader.layout().data_offset, 128u);
    EXPECT_EQ(reader.layout().data_size, 48u);
    std::vector<std::uint8_t> out(48);
    reader.readData(out.data());
    EXPECT_EQ(out, sampleArray(6).data);
    // A file that shrinks after its header was read: a short read is an
    // error, never zero-filled data.
    kelvo::io::NpyFileReader shrinking(path);
    ASSERT_EQ(::truncate(path.c_str(), 150), 0);
    EXPECT_EQ(outcomeOf([&] { shrinking.readData(out.data()); }),
              (Outcome{"runtime", because("Failed to read file: ", path, "unexpected end of file")}));
    kelvo::io::saveNpy(path, sampleArray(6));
    // A truncated file is refused by the size check with the file's size.
    kelvo_test::writeBytes(path, kelvo_test::readBytes(path).substr(0, 170));
    EXPECT_EQ(outcomeOf([&] { kelvo::io::NpyFileReader r(path); }),
              (Outcome{"runtime", "NPY data size exceeds buffer size: " + path +
                                      ": the file holds 170 bytes; its 128-byte header announces 48 payload bytes, "
                                      "42 follow it"}));
}

// A file too short for what its bytes announce: the error keeps the text an
// image in memory gets (callers match on it), then names the file and says
// how many bytes it holds against what its header announces.  The figures
// are worked out by hand from sampleArray(6): a 128-byte header whose text
// is 118 bytes, 48 payload bytes.
TEST(NpyFiles, ShortFilesNameThePathAndTheSize) {
    TempDir dir;
    const std::string whole = asString(kelvo::io::saveNpyToMemory(sampleArray(6)));
    ASSERT_EQ(whole.size(), 176u);
    // The same header text behind the 12-byte start of versions 2.0 and 3.0.
    const auto later = [&](char major) {
        return std::string("\x93NUMPY", 6) + major + '\0' + std::string("\x76\0\0\0", 4) + whole.substr(10);
    };
    kelvo::io::NpyArray huge;
    huge.header.shape = {std::uint64_t{1} << 32, std::uint64_t{1} << 32};
    huge.data.assign(8, 0);
    const std::string too_small = "NPY buffer too small for header";
    const std::string past_end = "NPY header length exceeds buffer size";
    const std::string exceeds = "NPY data size exceeds buffer size";
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;    // the error of the same bytes in memory
        std::string detail;  // what the file's error adds after the path
        // Under NumPy's rules the header is read first; a shape no array can
        // have fails there, before any size check.
        bool numpy_rules_alike = true;
    };
    const std::vector<Case> cases = {
        {"empty", "", too_small, "the file is empty (0 bytes), so it holds no NPY header"},
        {"magic only", whole.substr(0, 6), too_small,
         "the file holds 6 bytes, fewer than the 10 that begin every NPY header"},
        {"nine bytes", whole.substr(0, 9), too_small,
         "the file holds 9 bytes, fewer than the 10 that begin every NPY header"},
        {"2.0 of 11 bytes", later('\x02').substr(0, 11), too_small,
         "the file holds 11 bytes, fewer than the 12 that begin a version 2.0 header"},
        {"3.0 of 10 bytes", later('\x03').substr(0, 10), too_small,
         "the file holds 10 bytes, fewer than the 12 that begin a version 3.0 header"},
        {"header cut", whole.substr(0, 60), past_end,
         "the file holds 60 bytes; its first 10 announce 118 bytes of header text, 50 follow them"},
        {"start only", whole.substr(0, 10), past_end,
         "the file holds 10 bytes; its first 10 announce 118 bytes of header text, 0 follow them"},
        {"3.0 header cut", later('\x03').substr(0, 40), past_end,
         "the file holds 40 bytes; its first 12 announce 118 bytes of header text, 28 follow them"},
        {"header only", whole.substr(0, 128), exceeds,
         "the file holds 128 bytes; its 128-byte header announces 48 payload bytes, 0 follow it"},
        {"one byte short", whole.substr(0, 175), exceeds,
         "the file holds 175 bytes; its 128-byte header announces 48 payload bytes, 47 follow it"},
        {"2.0 one byte short", later('\x02').substr(0, 177), exceeds,
         "the file holds 177 bytes; its 130-byte header announces 48 payload bytes, 47 follow it"},
        {"2^32 x 2^32 doubles", asString(kelvo::io::saveNpyToMemory(huge)), exceeds,
         "the file holds 136 bytes; the payload its header's shape and type announce exceeds 2^64 - 1 bytes", false},
    };
    for (const auto& c : cases) {
        const std::string path = dir / (std::string(c.name) + ".npy");
        kelvo_test::writeBytes(path, c.bytes);
        const std::vector<std::uint8_t> memory(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(outcomeOf([&] { kelvo::io::loadNpyFromMemory(memory); }), (Outcome{"runtime", c.text})) << c.name;
        const Outcome expected{"runtime", c.text + ": " + path + ": " + c.detail};
        EXPECT_EQ(outcomeOf([&] { kelvo::io::loadNpy(path); }), expected) << c.name;
        // The reader under NumPy's rules (load_npy_to_numpy) refuses alike.
        if (!c.numpy_rules_alike) continue;
        EXPECT_EQ(outcomeOf([&] { kelvo::io::NpyFileReader r(path, kelvo::io::NpyHeaderRules::NumPy); }), expected)
            << c.name;
    }
    // The whole file still reads, under both rules.
    const std::string path = dir / "whole.npy";
    kelvo_test::writeBytes(path, whole);
    EXPECT_EQ(kelvo::io::loadNpy(path).data, sampleArray(6).data);
    EXPECT_EQ(kelvo::io::NpyFileReader(path, kelvo::io::NpyHeaderRules::NumPy).layout().data_size, 48u);
}

}  // namespace
