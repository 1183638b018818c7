/*
 * Implements MmapFile and the two functions that create it. mmapReadFile maps a regular file
 * privately and read-only, and the MmapFile owns that descriptor directly. mmapWriteFile opens a
 * ReplacingFile, sizes and reserves it, maps it shared and parks it in a PendingReplace, which
 * then owns the descriptor. Whether the new file replaces the target is settled at release:
 * commit() or ordinary destruction renames it over the target, while destruction during an
 * exception that began after the mapping was made removes it.
 */
#include "serialization/files/mmap_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "serialization/files/file_access.hpp"

namespace kelvo::io {

namespace detail {

/// The new file behind a write mapping, waiting to replace its target.
struct PendingReplace {
    ReplacingFile file;
    std::string path;  // as the caller passed it, for messages
    // The count of uncaught exceptions when the mapping was made; unwinding compares against it.
    int uncaught_at_open = 0;
};

}  // namespace detail

namespace {

[[noreturn]] void fail(const char* prefix, const std::string& path, int err) {
    throw std::runtime_error(detail::fileErrorText(prefix, path, detail::errorText(err)));
}

}  // namespace

MmapFile::MmapFile() noexcept = default;

MmapFile::MmapFile(MmapFile&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      fd(std::exchange(other.fd, -1)),
      writable(other.writable),
      pending_(std::move(other.pending_)) {}

MmapFile& MmapFile::operator=(MmapFile&& other) noexcept {
    if (this != &other) {
        // The old mapping is settled exactly as the destructor would settle it before the fields
        // are taken over.
        release(!unwinding());
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        fd = std::exchange(other.fd, -1);
        writable = other.writable;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

MmapFile::~MmapFile() { release(!unwinding()); }

bool MmapFile::unwinding() const noexcept {
    // Comparing counts rather than testing for any uncaught exception lets a mapping created
    // inside a destructor that runs during unwinding still commit when it goes out of scope
    // normally.
    return pending_ && std::uncaught_exceptions() > pending_->uncaught_at_open;
}

void MmapFile::release(bool keep) noexcept {
    if (data != nullptr && data != sys::kMapFailed) ::munmap(data, size);
    data = nullptr;
    if (pending_) {
        // The pending file owns the descriptor of a write mapping.
        fd = -1;
        if (keep) {
            pending_->file.commit();
        } else {
            pending_->file.abandon();
        }
        pending_.reset();
    } else if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void MmapFile::flush() {
    if (data == nullptr || data == sys::kMapFailed || size == 0) return;
    if (::msync(data, size, MS_SYNC) != 0) {
        // A read mapping has no pending file, so its message carries an empty path.
        fail("Cannot flush file: ", pending_ ? pending_->path : std::string(), errno);
    }
}

void MmapFile::commit() {
    if (data != nullptr && data != sys::kMapFailed) ::munmap(data, size);
    data = nullptr;
    size = 0;
    fd = -1;
    if (!pending_) return;
    // Moving the pending file out first leaves this object empty even when the rename fails and
    // fail throws; ReplacingFile::commit has by then removed the new file.
    auto pending = std::move(pending_);
    if (!pending->file.commit()) fail("Cannot replace file: ", pending->path, errno);
}

MmapFile mmapReadFile(const std::string& path) {
    detail::requirePathWithoutNul(path);
    MmapFile out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("Cannot open file for mmap read: ", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail("Cannot stat file: ", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(
            detail::fileErrorText("Cannot open file for mmap read: ", path, detail::kNotRegularFile));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A zero-length file cannot be mapped, so the empty object is returned with the descriptor
    // already closed.
    if (size == 0) {
        ::close(fd);
        return out;
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        fail("mmap failed for: ", path, err);
    }
    ::madvise(p, size, MADV_SEQUENTIAL);
    ::madvise(p, size, MADV_WILLNEED);
    out.data = p;
    out.size = size;
    out.fd = fd;
    return out;
}

MmapFile mmapWriteFile(const std::string& path, std::uint64_t size) {
    detail::requirePathWithoutNul(path);
    // Until the end of this function the new file is held only by pending; any fail below destroys
    // it, and the ReplacingFile destructor removes the new file, leaving an existing target
    // untouched.
    auto pending = std::make_unique<detail::PendingReplace>();
    pending->path = path;
    if (!pending->file.open(path, /*readable=*/true)) fail("Cannot create file for mmap write: ", path, errno);
    const int fd = pending->file.fd();
    // Sizes beyond off_t would turn negative in the cast, so they are refused as EFBIG before
    // ftruncate.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        fail("Cannot truncate file: ", path, EFBIG);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail("Cannot truncate file: ", path, errno);
    // Only a new file is reserved; a target opened in place is mapped as it is.
    if (size > 0 && pending->file.replacing()) {
        // Reserve the blocks now: a shared mapping over a sparse file raises
        // SIGBUS when the disk fills while it is written.
        const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        // posix_fallocate returns its error number instead of setting errno, so rc itself is
        // reported.
        if (rc != 0) fail("Cannot truncate file: ", path, rc);
    }
    // A zero size is never passed to mmap; it is reported as EINVAL and the new file is removed as
    // above.
    void* p = size == 0 ? MAP_FAILED
                        : ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) fail("mmap write failed for: ", path, size == 0 ? EINVAL : errno);
    MmapFile out;
    out.data = p;
    out.size = size;
    out.fd = fd;
    out.writable = true;
    // Recorded last, once no further step can throw, so the count is the caller's at hand-over.
    pending->uncaught_at_open = std::uncaught_exceptions();
    out.pending_ = std::move(pending);
    return out;
}

}  // namespace kelvo::io
