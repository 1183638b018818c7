/*
 * Tests memory-mapped file access through MmapFile. mmapReadFile maps an existing regular file
 * read-only and holds its descriptor until the object goes away. mmapWriteFile gives a writable
 * mapping of a fixed size whose bytes reach the target path only when the object is released
 * normally or committed, and an exception unwinding past it leaves the old file and no stray
 * entry. Error texts are compared whole. Cases that could block or kill the process (FIFOs,
 * file-size limits, a full tmpfs) run in a forked child with a time limit, and move tests count
 * open descriptors.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mmap_fixtures.hpp"
#include "npy_outcome.hpp"
#include "serialization/files/mmap_file.hpp"

namespace {

using kelvo::io::MmapFile;
using kelvo::io::mmapReadFile;
using kelvo::io::mmapWriteFile;
using kelvo_test::TempDir;

/// The text of the runtime error `f` raises, "<no error>" when it raises none.
std::string errorOf(const std::function<void()>& f) {
    // An outcome of kind "ok" means f returned normally; for any other kind its message is passed
    // on.
    const kelvo_test::Outcome o = kelvo_test::outcomeOf(f);
    return o.kind == "ok" ? "<no error>" : o.what;
}

// No bounds check: callers pass no more bytes than m.size, e.g. 16 bytes into a 16-byte mapping.
void fill(MmapFile& m, const std::string& bytes) { std::memcpy(m.data, bytes.data(), bytes.size()); }

TEST(MmapRead, EmptyFileIsNoMappingAndTenBytesAreMapped) {
    TempDir dir;
    kelvo_test::writeBytes(dir / "empty", "");
    {
        MmapFile m = mmapReadFile(dir / "empty");
        // An empty file gives no mapping and no descriptor rather than an error.
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(m.size, 0u);
        EXPECT_EQ(m.fd, -1);
        EXPECT_FALSE(m.writable);
    }
    kelvo_test::writeBytes(dir / "ten", "0123456789");
    int fd = -1;
    {
        MmapFile m = mmapReadFile(dir / "ten");
        ASSERT_EQ(m.size, 10u);
        EXPECT_EQ(std::string(static_cast<const char*>(m.data), 10), "0123456789");
        EXPECT_FALSE(m.writable);
        fd = m.fd;
        EXPECT_TRUE(kelvo_test::fdIsOpen(fd));
        // The kept descriptor is close-on-exec, so a program started by exec does not inherit it.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Leaving the scope closed the descriptor.
    EXPECT_FALSE(kelvo_test::fdIsOpen(fd));
}

TEST(MmapRead, ErrorsNameThePathAndTheSystemText) {
    TempDir dir;
    const std::string missing = dir / "missing";
    EXPECT_EQ(errorOf([&] { mmapReadFile(missing); }),
              "Cannot open file for mmap read: " + missing + " (" + std::strerror(ENOENT) + ")");
    // A directory is refused with "not a regular file" instead of a system error text.
    EXPECT_EQ(errorOf([&] { mmapReadFile(dir.path()); }),
              "Cannot open file for mmap read: " + dir.path() + " (not a regular file)");
}

// A FIFO without a writer must be refused at once, never block.
TEST(MmapRead, FifoFailsWithinASecond) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A blocking open would end the child by the one-second alarm, giving a code other than 0.
    const int rc = kelvo_test::runInChild(
        [&] {
            const std::string msg = errorOf([&] { mmapReadFile(fifo); });
            return msg == "Cannot open file for mmap read: " + fifo + " (not a regular file)" ? 0 : 3;
        },
        1);
    EXPECT_EQ(rc, 0);
}

TEST(MmapWrite, SixteenBytesLandInANewFileOnRelease) {
    TempDir dir;
    const std::string path = dir / "out.bin";
    // With umask 022 the new file ends with mode 0644; the old mask is restored after the writer
    // is released.
    const mode_t old_mask = ::umask(022);
    {
        MmapFile m = mmapWriteFile(path, 16);
        EXPECT_TRUE(m.writable);
        EXPECT_EQ(m.size, 16u);
        fill(m, "abcdefghijklmnop");
    }
    ::umask(old_mask);
    // The bytes reach the path when m leaves its scope, and only the target remains in the
    // directory.
    EXPECT_EQ(kelvo_test::readBytes(path), "abcdefghijklmnop");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"out.bin"});
}

TEST(MmapWrite, ReplacesAnExistingFileOnlyWhenComplete) {
    TempDir dir;
    const std::string path = dir / "data";
    kelvo_test::writeBytes(path, "old contents");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    {
        MmapFile m = mmapWriteFile(path, 4);
        fill(m, "new!");
        // Until commit the target still holds the old contents, so a reader never sees a
        // half-written file.
        EXPECT_EQ(kelvo_test::readBytes(path), "old contents");
        m.flush();
        m.commit();
        // commit releases the mapping and the descriptor itself.
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(m.fd, -1);
    }
    EXPECT_EQ(kelvo_test::readBytes(path), "new!");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The replacement keeps the old file's 0600 bits rather than the umask default.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
}

TEST(MmapWrite, UnwindingRemovesTheNewFileAndKeepsTheOld) {
    TempDir dir;
    const std::string path = dir / "data";
    kelvo_test::writeBytes(path, "keep me");
    try {
        MmapFile m = mmapWriteFile(path, 8);
        fill(m, "partial!");
        // The exception leaves the scope while m is live; its bytes are discarded and the old file
        // stays.
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(kelvo_test::readBytes(path), "keep me");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
}

TEST(MmapWrite, SizeZeroFailsAndLeavesTheOldFile) {
    TempDir dir;
    const std::string path = dir / "data";
    kelvo_test::writeBytes(path, "keep me");
    // A zero size is refused with EINVAL's text and the target is left as it was.
    EXPECT_EQ(errorOf([&] { mmapWriteFile(path, 0); }),
              "mmap write failed for: " + path + " (" + std::strerror(EINVAL) + ")");
    EXPECT_EQ(kelvo_test::readBytes(path), "keep me");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
}

TEST(MmapWrite, OpenFailuresNameTheTarget) {
    TempDir dir;
    const std::string nodir = dir / "no/such/file";
    EXPECT_EQ(errorOf([&] { mmapWriteFile(nodir, 8); }),
              "Cannot create file for mmap write: " + nodir + " (" + std::strerror(ENOENT) + ")");
    EXPECT_EQ(errorOf([&] { mmapWriteFile(dir.path(), 8); }),
              "Cannot create file for mmap write: " + dir.path() + " (" + std::strerror(EISDIR) + ")");
    // Failed creations leave nothing in the directory.
    EXPECT_TRUE(dir.entries().empty());
}

TEST(MmapWrite, SymlinkStaysAndTheFileItNamesIsReplaced) {
    TempDir dir;
    kelvo_test::writeBytes(dir / "real", "old");
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    {
        MmapFile m = mmapWriteFile(dir / "link", 3);
        fill(m, "new");
    }
    struct stat st;
    ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
    // The link stays a link; the new bytes went to the file it names.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kelvo_test::readBytes(dir / "real"), "new");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"link", "real"}));
}

// A FIFO target without a reader is neither blocked on nor replaced.
TEST(MmapWrite, FifoTargetFailsAtOnceAndStays) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int rc =
        kelvo_test::runInChild([&] { return errorOf([&] { mmapWriteFile(fifo, 8); }) == "<no error>" ? 3 : 0; }, 1);
    EXPECT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"fifo"});
}

TEST(MmapWrite, FileSizeLimitRaisesAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "data";
    kelvo_test::writeBytes(path, "keep me");
    const int rc = kelvo_test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            4096, 4096
        };
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return kelvo_test::kChildSkip;
        // 1 MiB is far above the 4096-byte limit, so growing the file fails; only the message
        // prefix is compared.
        const std::string msg = errorOf([&] { mmapWriteFile(path, 1 << 20); });
        return msg.rfind("Cannot truncate file: " + path + " (", 0) == 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kelvo_test::readBytes(path), "keep me");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
}

// A mapping larger than the free space must raise, not die of SIGBUS while
// it is filled.  Needs a private mount namespace for a 1 MB tmpfs.
TEST(MmapWrite, FullFilesystemRaisesInsteadOfSigbus) {
    const int rc = kelvo_test::runInChild(
        [] {
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            // Without root a user namespace is created too, so the mount namespace is allowed; uid
            // and gid are mapped to root inside it, with setgroups denied before the gid map is
            // written.
            if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) return kelvo_test::kChildSkip;
            if (uid != 0) {
                kelvo_test::writeBytes("/proc/self/setgroups", "deny");
                kelvo_test::writeBytes("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
                kelvo_test::writeBytes("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            }
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            TempDir dir;
            if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) return kelvo_test::kChildSkip;
            const std::string path = dir / "big";
            kelvo_test::writeBytes(path, "keep me");
            const std::string msg = errorOf([&] {
                // 8 MiB on a 1 MiB tmpfs: the error has to come when the file is created, before
                // memset touches pages the filesystem cannot back.
                MmapFile m = mmapWriteFile(path, 8u << 20);
                std::memset(m.data, 0x5a, m.size);
            });
            const bool ok = msg == "Cannot truncate file: " + path + " (" + std::strerror(ENOSPC) + ")" &&
                            kelvo_test::readBytes(path) == "keep me" && dir.entries() == std::set<std::string>{"big"};
            ::umount(dir.path().c_str());
            return ok ? 0 : 3;
        },
        10);
    // The child's skip code turns into a skipped test.
    if (rc == kelvo_test::kChildSkip) GTEST_SKIP() << "no private mount namespace for a tmpfs";
    EXPECT_EQ(rc, 0) << "128 + 7 is SIGBUS";
}

TEST(MmapMove, MovedFileClosesItsDescriptorExactlyOnce) {
    TempDir dir;
    kelvo_test::writeBytes(dir / "f", "0123456789");
    const int before = kelvo_test::countOpenFds();
    int fd = -1;
    {
        MmapFile target;
        {
            MmapFile source = mmapReadFile(dir / "f");
            fd = source.fd;
            // The moved-from object is left with null data, size 0 and fd -1, so its destructor
            // closes nothing.
            MmapFile moved(std::move(source));
            EXPECT_EQ(source.data, nullptr);
            EXPECT_EQ(source.size, 0u);
            EXPECT_EQ(source.fd, -1);
            EXPECT_EQ(moved.fd, fd);
            target = std::move(moved);
            target = std::move(target);  // self-assignment keeps the mapping
            EXPECT_EQ(moved.fd, -1);
        }
        // The moved-from objects are gone; the descriptor is still ours.
        EXPECT_TRUE(kelvo_test::fdIsOpen(fd));
        // Exactly one descriptor more than at the start: the one target now owns.
        EXPECT_EQ(kelvo_test::countOpenFds(), before + 1);
        EXPECT_EQ(std::string(static_cast<const char*>(target.data), 10), "0123456789");
        // Assigning over a live mapping releases it first.
        MmapFile other = mmapReadFile(dir / "f");
        const int other_fd = other.fd;
        target = std::move(other);
        // other's descriptor added one and the assignment closed target's old one, so the count
        // stays at before + 1.
        EXPECT_EQ(kelvo_test::countOpenFds(), before + 1);
        EXPECT_TRUE(kelvo_test::fdIsOpen(other_fd));
        if (other_fd != fd) {
            EXPECT_FALSE(kelvo_test::fdIsOpen(fd));
        }
    }
    // Once target is gone, each descriptor opened in the test is closed.
    EXPECT_EQ(kelvo_test::countOpenFds(), before);
    // A descriptor opened after the release must not be closed by anyone.
    const int sentinel = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // The new descriptor may reuse a number just freed, so a stray second close of it would show
    // here.
    EXPECT_TRUE(kelvo_test::fdIsOpen(sentinel));
    ::close(sentinel);
}

}  // namespace
