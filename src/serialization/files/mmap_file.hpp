#pragma once
// Whole-file access through memory mappings.
//
// mmapReadFile maps an existing regular file read-only (private mapping,
// sequential and will-need advice).  mmapWriteFile maps a new file of the
// requested size shared and writable; the space is reserved up front, so a
// full disk raises an error instead of a SIGBUS while the mapping is filled.
// The new file replaces the file at the path only once it is complete: when
// the MmapFile is released normally (or by commit()); released while an
// exception unwinds, the new file is removed and the old one stays intact.
//
// Errors are std::runtime_error: a fixed prefix, the path as passed, " (",
// the system's error text, ")".
#include <cstdint>
#include <memory>
#include <string>

namespace kelvo::sys {

/// The system's mapping-failure address (all bits set).  An MmapFile never
/// hands it out as a mapping and never unmaps it.
inline void* const kMapFailed = reinterpret_cast<void*>(~std::uintptr_t{0});

}  // namespace kelvo::sys

namespace kelvo::io {

namespace detail {
struct PendingReplace;
}

/// Move-only owner of one memory mapping and its file descriptor.
class MmapFile {
public:
    void* data = nullptr;    // start of the mapping; null when nothing is mapped
    std::uint64_t size = 0;  // mapped length in bytes
    int fd = -1;             // open descriptor, -1 when none
    bool writable = false;   // true only for a mapping made by mmapWriteFile

    MmapFile() noexcept;
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;
    /// Takes all four fields; the source is left with data null, size 0 and
    /// fd -1 (its writable flag unchanged).
    MmapFile(MmapFile&& other) noexcept;
    /// Releases this object's mapping as the destructor does, then takes the
    /// source's fields.  Self-assignment does nothing.
    MmapFile& operator=(MmapFile&& other) noexcept;
    /// Unmaps and closes.  A write mapping then replaces the target file with
    /// the written one, unless an exception is unwinding (then the new file
    /// is removed).  Errors here cannot be reported: writers that must know
    /// call flush() and commit() first.
    ~MmapFile();

    /// Writes the mapped bytes to the file synchronously (msync).  Raises
    /// "Cannot flush file: " + path + " (" + error text + ")".
    void flush();
    /// Releases the mapping and descriptor and, for a write mapping, renames
    /// the new file over the target.  Raises "Cannot replace file: " + path +
    /// " (" + error text + ")" when closing or renaming fails (the new file is
    /// then removed and the old one kept).  The object is empty afterwards.
    void commit();

private:
    friend MmapFile mmapWriteFile(const std::string& path, std::uint64_t size);
    void release(bool keep) noexcept;
    bool unwinding() const noexcept;
    std::unique_ptr<detail::PendingReplace> pending_;
};

/// Maps a regular file read-only.  An empty file gives data null, size 0,
/// fd -1.  Errors: "Cannot open file for mmap read: " (also, with the text
/// "not a regular file", for a directory, FIFO or device), "Cannot stat
/// file: ", "mmap failed for: "; std::invalid_argument "embedded null byte"
/// for a path holding a NUL (nothing opened).
MmapFile mmapReadFile(const std::string& path);

/// Maps a new file of exactly `size` bytes shared and writable.  Errors:
/// "Cannot create file for mmap write: ", "Cannot truncate file: " (also when
/// the space cannot be reserved), "mmap write failed for: " (size 0 always
/// ends here, without touching an existing file); std::invalid_argument
/// "embedded null byte" for a path holding a NUL (nothing created).
MmapFile mmapWriteFile(const std::string& path, std::uint64_t size);

}  // namespace kelvo::io
