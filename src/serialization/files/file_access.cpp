/*
 * Implements the POSIX file primitives behind the kelvo::io writers and readers. ReplacingFile
 * resolves symbolic links, then either opens a non-regular target in place or creates an exclusive
 * hidden file beside it. writeAll fills that descriptor; commit closes the file and renames it
 * over the target, or exchanges names with it, while abandon or the destructor closes the file and
 * unlinks it. ReadableFile opens without blocking, rejects anything but a regular file and
 * remembers why for failure(). readExactlyAt, errorText and fileErrorText supply the positioned
 * reads and the message wording shared by the callers.
 */
#include "serialization/files/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kelvo::io::detail {

// strerror_r may return a pointer into buf or to a static string; either way the text is copied
// into the returned std::string before buf goes out of scope.
std::string errorText(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly a static string).
    return std::string(strerror_r(err, buf, sizeof buf));
}

std::string fileErrorText(std::string_view prefix, const std::string& path, std::string_view reason) {
    std::string text(prefix);
    text += path;
    text += " (";
    text += reason;
    text += ")";
    return text;
}

// Uses pread, so the descriptor's file offset is left unchanged and callers may read ranges in any
// order. Each request is capped at 1 GiB (1 << 30); a 3 GiB read takes at least three calls.
void readExactlyAt(int fd, void* out, std::uint64_t size, std::uint64_t offset, const std::string& path) {
    auto* p = static_cast<unsigned char*>(out);
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t want = size - done;
        const std::size_t chunk =
            want < (std::uint64_t{1} << 30) ? static_cast<std::size_t>(want) : (std::size_t{1} << 30);
        const ssize_t got = ::pread(fd, p + done, chunk, static_cast<off_t>(offset + done));
        // An interrupted call has read nothing, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(fileErrorText("Failed to read file: ", path, errorText(errno)));
        // Zero bytes before `size` is reached means the file ends early; without this check the
        // loop would never end.
        if (got == 0) throw std::runtime_error(fileErrorText("Failed to read file: ", path, "unexpected end of file"));
        done += static_cast<std::uint64_t>(got);
    }
}

void requirePathWithoutNul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

namespace {

// Examples: "out.npy" gives ".", "/out.npy" gives "/", "d/e/out.npy" gives "d/e".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

/// Follows symbolic links (also dangling ones) to the path they name.
std::string resolveLinks(const std::string& path) {
    std::string p = path;
    // At most 40 links are followed, after which the path reached so far is returned. The loop
    // also stops at the first path that is missing or not a link, so a dangling link yields the
    // missing file it names.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        // The buffer is the link's reported length plus 256; a readlink result that fills it
        // completely may be truncated, so the loop stops rather than use it.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) break;
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target[0] == '/') {
            p = target;
        } else {
            // A relative target is taken from the link's own directory: link "/d/l" naming "x/f"
            // continues at "/d/x/f".
            p = directoryOf(p) + "/" + target;
        }
    }
    return p;
}

// Gives ".<16 hex digits>.tmp". The counter differs between calls of one process even within one
// clock tick, and the process id shifted into the high half separates processes; open still relies
// on O_EXCL for uniqueness.
std::string uniqueSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t mix =
        now ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    char buf[40];
    std::snprintf(buf, sizeof buf, ".%016llx.tmp", static_cast<unsigned long long>(mix));
    return buf;
}

}  // namespace

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      target_existed_(other.target_existed_) {
    other.temp_.clear();
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
    if (this != &other) {
        abandon();
        fd_ = std::exchange(other.fd_, -1);
        temp_ = std::move(other.temp_);
        target_ = std::move(other.target_);
        target_existed_ = other.target_existed_;
        other.temp_.clear();
    }
    return *this;
}

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& path, bool readable) {
    // Dropping any earlier new file first lets one object be reopened; resolving links means the
    // file a link names is replaced while the link itself survives.
    abandon();
    target_existed_ = false;
    target_ = resolveLinks(path);
    struct stat st;
    mode_t mode = 0644;
    bool keep_mode = false;
    // A missing target (ENOENT) is the ordinary case of a fresh file; any other stat failure
    // aborts with that errno.
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or FIFO: written where it is, never replaced.  A
            // FIFO without a reader fails here at once (ENXIO).
            const int flags = (readable ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_CLOEXEC;
            const int fd = ::open(target_.c_str(), flags);
            if (fd < 0) return false;
            // O_NONBLOCK was needed only while opening; clearing it makes later writes block as
            // usual.
            const int fl = ::fcntl(fd, F_GETFL);
            if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            fd_ = fd;
            return true;
        }
        // The old file's permission bits, set-id and sticky bits included, are applied to the new
        // file with fchmod, which the umask does not affect.
        mode = st.st_mode & 07777;
        keep_mode = true;
        target_existed_ = true;
    } else if (errno != ENOENT) {
        return false;
    }
    // The new file: hidden, next to the target, so that renaming stays
    // within one filesystem.
    const std::size_t slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // For "/d/out.npy" the new file is "/d/.out.npy.<hex>.tmp"; a bare "out.npy" gives
    // "./.out.npy.<hex>.tmp".
    const std::string stem = directoryOf(target_) + "/." + base;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + uniqueSuffix();
        // O_EXCL never opens an existing file, so a name collision only costs another attempt; 100
        // collisions in a row end in EEXIST.
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (keep_mode && ::fchmod(fd, mode) != 0) {
            // errno is saved because close and unlink may overwrite it before the caller reads it.
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = err;
            return false;
        }
        fd_ = fd;
        temp_ = std::move(temp);
        return true;
    }
    errno = EEXIST;
    return false;
}

bool ReplacingFile::writeAll(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const std::size_t chunk = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
        const ssize_t n = ::write(fd_, p, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes would otherwise repeat forever, so it is reported as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplacingFile::commit() noexcept {
    if (fd_ >= 0) {
        const int rc = ::close(std::exchange(fd_, -1));
        // A close interrupted by a signal is treated as done; any other close failure removes the
        // new file and leaves the target as it was.
        if (rc != 0 && errno != EINTR) {
            const int err = errno;
            abandon();
            errno = err;
            return false;
        }
    }
    if (!temp_.empty()) {
        // Over an existing file, exchange the two names and then remove the
        // old file: the target names a complete file at every instant, and
        // ext4 does not force the new file's data out synchronously as it
        // does for a rename over an existing file.  Where exchanging is not
        // supported (or the target has gone), a plain rename does the same.
        if (target_existed_ && ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlink(temp_.c_str());
            // After the exchange temp_ named the old file, which the unlink removed.
            temp_.clear();
            return true;
        }
        // Reached for a target that did not exist or when the exchange failed; on failure the new
        // file is removed and errno kept for the caller.
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            abandon();
            errno = err;
            return false;
        }
        temp_.clear();
    }
    return true;
}

void ReplacingFile::abandon() noexcept {
    // Each step clears its field, so a second call does nothing, and a committed file, whose temp_
    // is empty, is never unlinked.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

ReadableFile::~ReadableFile() { close(); }

bool ReadableFile::open(const std::string& path) noexcept {
    close();
    not_regular_ = false;
    open_error_ = 0;
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, which is then
    // refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        open_error_ = errno;
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        open_error_ = errno;
        ::close(fd);
        // close may change errno, so the fstat error is restored for the caller.
        errno = open_error_;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        not_regular_ = true;
        open_error_ = EINVAL;
        errno = EINVAL;
        return false;
    }
    fd_ = fd;
    // size_ is the size at open time; later growth or shrinking is not re-measured.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// EINVAL alone cannot tell a non-regular file from other failures, hence the separate flag.
std::string ReadableFile::failure() const { return not_regular_ ? kNotRegularFile : errorText(open_error_); }

std::size_t ReadableFile::readUpTo(void* out, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = size - done;
        const std::size_t chunk = want < (std::size_t{1} << 30) ? want : (std::size_t{1} << 30);
        const ssize_t n = ::read(fd_, p + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is left as read set it, and the short count tells the caller.
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// After release neither close nor the destructor touches the descriptor; the caller owns it.
int ReadableFile::release() noexcept { return std::exchange(fd_, -1); }

void ReadableFile::close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace kelvo::io::detail
