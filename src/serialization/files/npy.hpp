#pragma once
// NPY files: single arrays in NumPy's binary format.
//
// The writer produces version 1.0 byte for byte as numpy.save does for
// headers of up to 128 bytes: magic, version, 16-bit header length, a header
// text padded with spaces and one newline so that the whole header is a
// multiple of 64 bytes, then the payload unchanged.  The reader accepts
// versions 1.0 (16-bit header length) and 2.0 / 3.0 (32-bit), six
// little-endian element types, and never reorders the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::io {

enum class NpyDataType : std::uint8_t {
    FLOAT32 = 0,
    FLOAT64 = 1,
    INT32 = 2,
    INT64 = 3,
    UINT32 = 4,
    UINT64 = 5,
};

struct NpyHeader {
    NpyDataType dtype = NpyDataType::FLOAT64;
    std::vector<std::uint64_t> shape;  // outermost first; empty = one element
    bool fortran_order = false;        // recorded and written, never acted upon
};

struct NpyArray {
    NpyHeader header;
    std::vector<std::uint8_t> data;  // raw payload in the file's element order
};

/// 4 for FLOAT32, INT32, UINT32; 8 for every other value.
std::uint64_t npyDtypeSize(NpyDataType type) noexcept;
/// Element count of the header's shape times its element size in `size`;
/// false when that does not fit in 64 bits.  0 when an extent is 0,
/// whatever the others.
bool npyPayloadSize(const NpyHeader& header, std::uint64_t& size) noexcept;
/// "<f4", "<f8", "<i4", "<i8", "<u4", "<u8"; "<f8" for values outside the enum.
std::string npyDtypeToString(NpyDataType type);
/// Exact inverse of npyDtypeToString.  Big-endian texts raise
/// "Big-endian NPY files are not supported", others "Unknown NPY dtype: " + text.
NpyDataType npyDtypeFromString(const std::string& text);

/// Magic, version 1.0, header length and padded header text.  A text that
/// does not fit the 16-bit length raises a runtime error.
std::string buildNpyHeader(const NpyHeader& header);

/// The header bytes followed by `data` unchanged (not checked against the shape).
std::vector<std::uint8_t> saveNpyToMemory(const NpyArray& array);

/// Parses an NPY image.  Runtime errors: "NPY buffer too small for header",
/// "Invalid NPY magic number", "Unsupported NPY version: M.m", "NPY header
/// length exceeds buffer size", "NPY data size exceeds buffer size", and those
/// of npyDtypeFromString; std::length_error for a header text without a
/// newline; invalid-argument and out-of-range "stoull" for bad extents.
NpyArray loadNpyFromMemory(const std::vector<std::uint8_t>& bytes);

/// Writes saveNpyToMemory's bytes to `path`, replacing an existing file only
/// once the new one is complete.  Raises "Cannot open file for writing: " +
/// path, or "Failed to write file: " + path when a write or close fails
/// (the old file is then intact); std::invalid_argument "embedded null byte"
/// for a path holding a NUL, before any file is touched.
void saveNpy(const std::string& path, const NpyArray& array);

/// As saveNpy, with the payload given by address and length.
void saveNpyData(const std::string& path, const NpyHeader& header, const void* data, std::size_t size);

/// Reads an NPY file.  Raises "Cannot open file for reading: " + path (also
/// for anything but a regular file), "Failed to read file: " + path on a
/// short read, and the errors of loadNpyFromMemory; std::invalid_argument
/// "embedded null byte" for a path holding a NUL.  The errors of a file too
/// short for what its bytes announce go on with the path and the file's
/// size after the text of loadNpyFromMemory (still runtime errors):
///   "NPY buffer too small for header: <path>: the file is empty (0 bytes),
///    so it holds no NPY header"
///   "NPY buffer too small for header: <path>: the file holds 6 bytes, fewer
///    than the 10 that begin every NPY header" (12 for versions 2.0 and 3.0)
///   "NPY header length exceeds buffer size: <path>: the file holds 60 bytes;
///    its first 10 announce 118 bytes of header text, 50 follow them"
///   "NPY data size exceeds buffer size: <path>: the file holds 175 bytes;
///    its 128-byte header announces 48 payload bytes, 47 follow it" (or, for
///    a shape whose payload size overflows, "...; the payload its header's
///    shape and type announce exceeds 2^64 - 1 bytes").
NpyArray loadNpy(const std::string& path);

/// How a reader takes the header text.
enum class NpyHeaderRules : std::uint8_t {
    /// The three entries searched for anywhere in the text cut at its first
    /// newline (loadNpy, loadNpyFromMemory).
    Lenient,
    /// The whole text must be the dictionary literal numpy.load reads
    /// (npy_header_literal.hpp), and the payload exactly as long as the
    /// header's shape and type need: a longer one is std::invalid_argument
    /// "NPY payload size does not match shape: ...", a shorter one the
    /// reader's "NPY data size exceeds buffer size".
    NumPy,
};

/// Where the parts of a parsed NPY image lie.
struct NpyLayout {
    NpyHeader header;
    std::uint64_t data_offset = 0;  // first payload byte
    std::uint64_t data_size = 0;    // exact payload length: extents x element size
    std::uint64_t available = 0;    // bytes of the image from data_offset on
    std::string header_text;        // the whole header text as stored, padding included
};

/// Parses the header of an NPY image of `size` bytes at `bytes` under
/// `rules`; raises as loadNpyFromMemory does (and, under NumPy rules, as
/// NpyHeaderRules::NumPy says).
NpyLayout parseNpyLayout(const std::uint8_t* bytes, std::size_t size, NpyHeaderRules rules);

/// Returns normally when numpy.load would read the image of `layout` (parsed
/// under lenient rules) as the array the lenient reading gives: the header
/// text is one NumPy reads, it reads the same header from it, and the
/// payload has no bytes beyond the header's size.  Otherwise throws
/// std::invalid_argument naming the first difference.
void requireNumPyReadsLayout(const NpyLayout& layout);

/// An NPY file opened and its header parsed, so that a caller can read the
/// payload straight into a buffer of its own.  The constructor raises as
/// loadNpy does (and as NpyHeaderRules::NumPy says under those rules).
class NpyFileReader {
public:
    explicit NpyFileReader(const std::string& path, NpyHeaderRules rules = NpyHeaderRules::Lenient);
    ~NpyFileReader();
    NpyFileReader(const NpyFileReader&) = delete;
    NpyFileReader& operator=(const NpyFileReader&) = delete;

    const NpyLayout& layout() const noexcept { return layout_; }
    /// Reads layout().data_size payload bytes into `out`; raises "Failed to
    /// read file: " + path on a short read.
    void readData(void* out);

private:
    std::string path_;
    int fd_ = -1;
    NpyLayout layout_;
};

}  // namespace kelvo::io
