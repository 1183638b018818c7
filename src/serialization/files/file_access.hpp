#pragma once
// Low-level file access shared by the file writers and readers of kelvo::io.
//
// Writers never destroy an existing file: bytes go to a new file created in
// the target's directory, which is renamed over the target only once it is
// complete.  Readers refuse anything but a regular file before reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::io::detail {

/// The system's description of an error number.
std::string errorText(int err);

/// The reason given for a file that is opened but is not a regular one (a
/// directory, a device, a FIFO).
inline constexpr const char* kNotRegularFile = "not a regular file";

/// The text of every file error of kelvo::io: `prefix` (the fixed text of the
/// operation), the path as the caller passed it, a space and the reason in
/// parentheses, for example "Cannot open file for reading: /tmp (not a
/// regular file)".
std::string fileErrorText(std::string_view prefix, const std::string& path, std::string_view reason);

/// Reads exactly `size` bytes at `offset` of `fd` into `out`, retrying
/// interrupted and partial reads.  Throws std::runtime_error("Failed to read
/// file: " + path + " (reason)"), the reason the system's error text or
/// "unexpected end of file" when the file is shorter than that.
void readExactlyAt(int fd, void* out, std::uint64_t size, std::uint64_t offset, const std::string& path);

/// The system's file calls take a path up to its first NUL byte, so a path
/// holding one would name another file.  Throws std::invalid_argument
/// ("embedded null byte", Python's own text) for such a path; every file
/// function of kelvo::io calls it before touching any file.
void requirePathWithoutNul(const std::string& path);

/// A file being written in place of `path`.
///
/// For a missing target or an existing regular file, a new file is created
/// exclusively next to the target (mode 0644 under the umask, or the old
/// file's permission bits), and `commit` renames it over the target.  A
/// symbolic link is followed: the file it names is replaced, the link stays.
/// An existing target that is neither a regular file nor a directory (a
/// device, a FIFO) is opened in place, non-blocking so that a FIFO without a
/// reader fails at once, and is never replaced.  Destroying an uncommitted
/// file removes the new file, so the old one stays intact.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) noexcept;
    ~ReplacingFile();

    /// Opens for writing (read-write when `readable`).  Returns false with
    /// errno set on failure (EISDIR for a directory); nothing is left behind.
    bool open(const std::string& path, bool readable);
    int fd() const noexcept { return fd_; }
    /// True when writing a new file that `commit` renames over the target.
    bool replacing() const noexcept { return !temp_.empty(); }

    /// Writes all bytes, retrying partial writes.  False with errno set.
    bool writeAll(const void* data, std::size_t size) noexcept;
    /// Closes the descriptor and renames the new file over the target.
    /// False with errno set; the new file is removed on failure.
    bool commit() noexcept;
    /// Closes the descriptor and removes the new file (idempotent).
    void abandon() noexcept;

private:
    int fd_ = -1;
    std::string temp_;    // new file, empty when writing in place
    std::string target_;  // the file the new one replaces (links resolved)
    bool target_existed_ = false;
};

/// An open regular file for reading: opened non-blocking and close-on-exec,
/// then checked to be a regular file.  `open` returns false with errno set
/// (EINVAL for a file that is not regular; `failure` tells them apart and
/// words the reason for a message).
class ReadableFile {
public:
    ReadableFile() = default;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    bool open(const std::string& path) noexcept;
    int fd() const noexcept { return fd_; }
    std::uint64_t size() const noexcept { return size_; }
    /// Why the last `open` failed: kNotRegularFile, or the system's text.
    std::string failure() const;
    /// Reads up to `size` bytes into `out`; returns the count actually read
    /// (short only at end of file or on an error, errno then set).
    std::size_t readUpTo(void* out, std::size_t size) noexcept;
    /// Hands the descriptor over to the caller.
    int release() noexcept;
    void close() noexcept;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool not_regular_ = false;
    int open_error_ = 0;
};

}  // namespace kelvo::io::detail
