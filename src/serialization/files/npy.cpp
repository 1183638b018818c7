/*
 * Writes and reads NPY images, in memory and in files, through one header parser. parseLayout
 * takes the image's total size and a callback that copies byte ranges, so the same checks run on a
 * memory buffer and, through readExactlyAt, on a file descriptor. It checks magic and version,
 * reads the header text, interprets it with the literal parser (NumPy rules) or the field scanner
 * (lenient rules) and checks that the payload fits. Writers build a version 1.0 header padded to
 * 64 bytes and write through ReplacingFile. NpyFileReader keeps the descriptor open between the
 * header parse and readData.
 */
#include "serialization/files/npy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "serialization/files/file_access.hpp"
#include "serialization/files/npy_header_literal.hpp"
#include "serialization/files/npy_header_scan.hpp"

namespace kelvo::io {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr std::size_t kAlign = 64;

// __builtin_mul_overflow stores the wrapped product in out and returns true when it did not fit.
bool mulOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return __builtin_mul_overflow(a, b, &out);
}

/// Extents from the shape text: split at commas, spaces trimmed, empty
/// pieces skipped, each piece converted like std::stoull (which raises the
/// invalid-argument and out-of-range errors "stoull").
std::vector<std::uint64_t> parseShape(std::string_view text) {
    std::vector<std::uint64_t> shape;
    std::size_t pos = 0;
    // Using <= runs once more after the last comma so the final piece is read: "2, 3" gives {2,
    // 3}, and "3," gives {3} with its empty trailing piece skipped.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(pos, comma - pos);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        if (!piece.empty()) shape.push_back(std::stoull(std::string(piece)));
        pos = comma + 1;
    }
    return shape;
}

/// "<f8 (2, 3) C order": a header for messages.
std::string headerText(const NpyHeader& header) {
    std::string out = npyDtypeToString(header.dtype) + " (";
    for (std::size_t i = 0; i < header.shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(header.shape[i]);
    }
    // A one-element shape keeps its trailing comma, "(5,)", as a Python tuple is written.
    if (header.shape.size() == 1) out += ",";
    out += header.fortran_order ? ") Fortran order" : ") C order";
    return out;
}

std::string payloadMismatch(std::uint64_t needed, std::uint64_t available) {
    return "NPY payload size does not match shape: the header needs " + std::to_string(needed) +
           " bytes, the image holds " + std::to_string(available);
}

/// Throws std::runtime_error(`text`) for an image in memory (`path` null).
/// For a file, the text goes on with the path and `detail`, which tells the
/// file's size and what it lacks, as the frame files' errors do: "NPY buffer
/// too small for header: /tmp/a.npy: the file is empty (0 bytes), ...".
[[noreturn]] void throwShort(const char* text, const std::string* path, const std::string& detail) {
    if (path == nullptr) throw std::runtime_error(text);
    throw std::runtime_error(std::string(text) + ": " + *path + ": " + detail);
}

std::string fileHolds(std::uint64_t total) {
    return total == 0 ? std::string("the file is empty (0 bytes)")
                      : "the file holds " + std::to_string(total) + " bytes";
}

/// Reads the header of an NPY image of `total` bytes through `read(dst,
/// offset, count)`, which copies bytes [offset, offset + count) of the image.
/// Applies every check of the reader in order.  `path` names the file the
/// image is, or is null for an image in memory (see throwShort).
template <class Read>
NpyLayout parseLayout(std::uint64_t total, NpyHeaderRules rules, const std::string* path, Read&& read) {
    if (total < 10) {
        throwShort("NPY buffer too small for header", path,
                   fileHolds(total) + (total == 0 ? ", so it holds no NPY header"
                                                  : ", fewer than the 10 that begin every NPY header"));
    }
    // Twelve bytes: ten that begin every version plus two further length bytes for versions 2.0
    // and 3.0.
    unsigned char pre[12];
    read(pre, 0, 10);
    if (std::memcmp(pre, kMagic, sizeof kMagic) != 0) throw std::runtime_error("Invalid NPY magic number");
    // Bytes 6 and 7 are the version; bytes 8 and 9, plus 10 and 11 for 2.0 and 3.0, hold the
    // header length little-endian.
    const unsigned major = pre[6];
    const unsigned minor = pre[7];
    std::uint64_t start = 0;
    std::uint64_t hlen = 0;
    if (major == 1 && minor == 0) {
        start = 10;
        // Example: bytes 0x76 0x00 give hlen 118, so the data begins at 10 + 118 = 128.
        hlen = static_cast<std::uint64_t>(pre[8]) | (static_cast<std::uint64_t>(pre[9]) << 8);
    } else if ((major == 2 || major == 3) && minor == 0) {
        if (total < 12) {
            throwShort(
                "NPY buffer too small for header", path,
                fileHolds(total) + ", fewer than the 12 that begin a version " + std::to_string(major) + ".0 header");
        }
        read(pre + 10, 10, 2);
        start = 12;
        hlen = static_cast<std::uint64_t>(pre[8]) | (static_cast<std::uint64_t>(pre[9]) << 8) |
               (static_cast<std::uint64_t>(pre[10]) << 16) | (static_cast<std::uint64_t>(pre[11]) << 24);
    } else {
        throw std::runtime_error("Unsupported NPY version: " + std::to_string(major) + "." + std::to_string(minor));
    }
    // Written as a subtraction of start, which the checks above keep at or below total.
    if (total - start < hlen) {
        throwShort("NPY header length exceeds buffer size", path,
                   fileHolds(total) + "; its first " + std::to_string(start) + " announce " + std::to_string(hlen) +
                       " bytes of header text, " + std::to_string(total - start) + " follow them");
    }
    NpyLayout layout;
    // Sized first and then filled through read, so header_text holds exactly hlen bytes, padding
    // and newline included.
    layout.header_text.assign(static_cast<std::size_t>(hlen), '\0');
    if (hlen > 0) read(layout.header_text.data(), start, static_cast<std::size_t>(hlen));

    if (rules == NpyHeaderRules::NumPy) {
        layout.header = detail::parseNpyHeaderLiteral(layout.header_text);
    } else {
        // Lenient rules scan only the text before the first newline; a missing descr leaves the
        // dtype as NpyHeader starts it, and fortran_order is true only when present and true.
        const std::size_t newline = layout.header_text.find('\n');
        if (newline == std::string::npos) throw std::length_error("NPY header text has no newline");
        const std::string_view cut(layout.header_text.data(), newline);
        const detail::NpyHeaderFields fields = detail::scanNpyHeaderText(cut);
        if (fields.has_descr) layout.header.dtype = npyDtypeFromString(std::string(fields.descr));
        layout.header.fortran_order = fields.has_fortran_order && fields.fortran_order;
        if (fields.has_shape) layout.header.shape = parseShape(fields.shape);
    }

    // Exact payload size, every product checked; then it must fit behind
    // the header.
    std::uint64_t size = 0;
    const bool fits = npyPayloadSize(layout.header, size);
    const std::uint64_t offset = start + hlen;
    if (!fits) {
        throwShort("NPY data size exceeds buffer size", path,
                   fileHolds(total) + "; the payload its header's shape and type announce exceeds 2^64 - 1 bytes");
    }
    // total - offset cannot wrap, because start + hlen was checked against total above.
    if (size > total - offset) {
        throwShort("NPY data size exceeds buffer size", path,
                   fileHolds(total) + "; its " + std::to_string(offset) + "-byte header announces " +
                       std::to_string(size) + " payload bytes, " + std::to_string(total - offset) + " follow it");
    }
    // Lenient rules accept bytes after the payload and record them in available; NumPy rules
    // demand an exact fit.
    if (rules == NpyHeaderRules::NumPy && size != total - offset) {
        throw std::invalid_argument(payloadMismatch(size, total - offset));
    }
    layout.data_offset = offset;
    layout.data_size = size;
    layout.available = total - offset;
    return layout;
}

}  // namespace

bool npyPayloadSize(const NpyHeader& header, std::uint64_t& size) noexcept {
    std::uint64_t count = 1;
    bool empty = false;
    // A zero extent makes the count 0 before any product is formed, so shape (0, 2^40, 2^40) is 0
    // bytes with no overflow. An empty shape keeps count 1, one element. Example: (2, 3) of <f8
    // gives 6 * 8 = 48.
    for (std::uint64_t e : header.shape) empty = empty || e == 0;
    bool overflow = false;
    if (empty) {
        count = 0;
    } else {
        for (std::uint64_t e : header.shape) overflow = overflow || mulOverflows(count, e, count);
    }
    return !(overflow || mulOverflows(count, npyDtypeSize(header.dtype), size));
}

std::uint64_t npyDtypeSize(NpyDataType type) noexcept {
    switch (type) {
        case NpyDataType::FLOAT32:
        case NpyDataType::INT32:
        case NpyDataType::UINT32:
            return 4;
        // Every type not listed, including values outside the enumerators, counts 8 bytes.
        default:
            return 8;
    }
}

std::string npyDtypeToString(NpyDataType type) {
    switch (type) {
        case NpyDataType::FLOAT32:
            return "<f4";
        case NpyDataType::FLOAT64:
            return "<f8";
        case NpyDataType::INT32:
            return "<i4";
        case NpyDataType::INT64:
            return "<i8";
        case NpyDataType::UINT32:
            return "<u4";
        case NpyDataType::UINT64:
            return "<u8";
    }
    // Reached only by a value matching no case; it is named like FLOAT64.
    return "<f8";
}

NpyDataType npyDtypeFromString(const std::string& text) {
    static constexpr std::string_view names[] = {"<f4", "<f8", "<i4", "<i8", "<u4", "<u8"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // The position in names is taken as the enumerator's value, so names must follow the
        // enumeration's order.
        if (text == names[i]) return static_cast<NpyDataType>(i);
    }
    for (std::string_view name : names) {
        // A '>' prefix with a known type code is reported as big-endian; other texts, such as
        // "|u1", fall through to the unknown-type error.
        if (text.size() == 3 && text[0] == '>' && std::string_view(text).substr(1) == name.substr(1)) {
            throw std::runtime_error("Big-endian NPY files are not supported");
        }
    }
    throw std::runtime_error("Unknown NPY dtype: " + text);
}

std::string buildNpyHeader(const NpyHeader& header) {
    std::string text = "{'descr': '";
    text += npyDtypeToString(header.dtype);
    text += "', 'fortran_order': ";
    text += header.fortran_order ? "True" : "False";
    text += ", 'shape': (";
    for (std::size_t i = 0; i < header.shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(header.shape[i]);
    }
    if (header.shape.size() == 1) text += ",";
    text += "), }";
    // Pad with spaces so that magic (6) + version (2) + length (2) + text +
    // newline is a multiple of 64.
    const std::size_t unpadded = 10 + text.size() + 1;
    const std::size_t padded = (unpadded + kAlign - 1) / kAlign * kAlign;
    const std::size_t hlen = padded - 10;
    // Only version 1.0 is written, whose two length bytes allow at most 65535.
    if (hlen > 0xFFFF) {
        throw std::runtime_error("NPY header text of " + std::to_string(hlen) +
                                 " bytes does not fit the 16-bit length of version 1.0");
    }
    text.append(padded - unpadded, ' ');
    text += '\n';
    std::string out(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    out += '\x01';
    out += '\x00';
    out += static_cast<char>(hlen & 0xFF);
    out += static_cast<char>((hlen >> 8) & 0xFF);
    out += text;
    return out;
}

std::vector<std::uint8_t> saveNpyToMemory(const NpyArray& array) {
    const std::string head = buildNpyHeader(array.header);
    std::vector<std::uint8_t> out;
    // The header, then the payload bytes unchanged; their count is not checked against the shape.
    out.reserve(head.size() + array.data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), array.data.begin(), array.data.end());
    return out;
}

NpyLayout parseNpyLayout(const std::uint8_t* bytes, std::size_t size, NpyHeaderRules rules) {
    return parseLayout(size, rules, nullptr,
                       [&](void* dst, std::uint64_t offset, std::size_t n) { std::memcpy(dst, bytes + offset, n); });
}

void requireNumPyReadsLayout(const NpyLayout& layout) {
    // Reparses the same text with the NumPy literal parser; any difference in dtype, shape or
    // order, or bytes after the payload, means NumPy would not load the image as lenient rules
    // read it.
    const NpyHeader numpy = detail::parseNpyHeaderLiteral(layout.header_text);
    const NpyHeader& lenient = layout.header;
    if (numpy.dtype != lenient.dtype || numpy.shape != lenient.shape || numpy.fortran_order != lenient.fortran_order) {
        throw std::invalid_argument("NPY header is read differently by NumPy: " + headerText(numpy) + " there, " +
                                    headerText(lenient) + " here");
    }
    if (layout.available != layout.data_size) {
        throw std::invalid_argument(payloadMismatch(layout.data_size, layout.available));
    }
}

NpyArray loadNpyFromMemory(const std::vector<std::uint8_t>& bytes) {
    // Lenient rules; bytes after the payload are left out of the copy.
    const NpyLayout layout = parseNpyLayout(bytes.data(), bytes.size(), NpyHeaderRules::Lenient);
    NpyArray out;
    out.header = layout.header;
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_offset);
    out.data.assign(first, first + static_cast<std::ptrdiff_t>(layout.data_size));
    return out;
}

void saveNpyData(const std::string& path, const NpyHeader& header, const void* data, std::size_t size) {
    detail::requirePathWithoutNul(path);
    const std::string head = buildNpyHeader(header);
    detail::ReplacingFile file;
    if (!file.open(path, /*readable=*/false)) {
        throw std::runtime_error(
            detail::fileErrorText("Cannot open file for writing: ", path, detail::errorText(errno)));
    }
    // Header and payload go to the new file and the target changes only at commit. errno is
    // captured before abandon, whose close and unlink could overwrite it; after a failed commit,
    // abandon finds nothing left to do.
    if (!file.writeAll(head.data(), head.size()) || !file.writeAll(data, size) || !file.commit()) {
        const int err = errno;
        file.abandon();
        throw std::runtime_error(detail::fileErrorText("Failed to write file: ", path, detail::errorText(err)));
    }
}

void saveNpy(const std::string& path, const NpyArray& array) {
    saveNpyData(path, array.header, array.data.data(), array.data.size());
}

// path_ is initialized first because the read callback and every error text use it.
NpyFileReader::NpyFileReader(const std::string& path, NpyHeaderRules rules) : path_(path) {
    detail::requirePathWithoutNul(path);
    detail::ReadableFile file;
    if (!file.open(path)) {
        throw std::runtime_error(detail::fileErrorText("Cannot open file for reading: ", path, file.failure()));
    }
    // The descriptor is taken over from ReadableFile so it outlives this constructor for readData.
    fd_ = file.release();
    try {
        layout_ = parseLayout(file.size(), rules, &path_, [&](void* dst, std::uint64_t offset, std::size_t n) {
            detail::readExactlyAt(fd_, dst, n, offset, path_);
        });
    } catch (...) {
        ::close(fd_);
        // A constructor that throws runs no destructor, so the descriptor is closed here before
        // rethrowing.
        fd_ = -1;
        throw;
    }
}

NpyFileReader::~NpyFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

void NpyFileReader::readData(void* out) {
    // Reads at the recorded offset; a file that has shrunk since the constructor raises
    // "unexpected end of file".
    detail::readExactlyAt(fd_, out, layout_.data_size, layout_.data_offset, path_);
}

NpyArray loadNpy(const std::string& path) {
    NpyFileReader reader(path);
    NpyArray out;
    out.header = reader.layout().header;
    // The buffer is sized to the payload alone; trailing bytes accepted under lenient rules are
    // never read.
    out.data.resize(static_cast<std::size_t>(reader.layout().data_size));
    reader.readData(out.data.data());
    return out;
}

}  // namespace kelvo::io
