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
              (Outcome{"runtime", "NPY data size exceeds buffer size"}));
}

}  // namespace
