/*
 * Reads and writes diagrams of (dimension, birth, death) pairs in three encodings: binary, an
 * 8-byte count followed by packed 20-byte records; text, a count line followed by one pair per
 * line; and a small JSON object. Formatting and parsing are pinned to the C locale, so a decimal
 * comma never appears or breaks reading. Decoders return whatever they can read rather than
 * failing: they stop at the data present and read unparseable fields as 0. File helpers wrap the
 * codecs, either through the file_access types or through a memory mapping.
 */
#include "serialization/files/diagram_io.hpp"

#include <locale.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "serialization/files/file_access.hpp"
#include "serialization/files/mmap_file.hpp"

namespace kelvo::io {

// Records are memcpy'd word by word, so the on-disk layout is little-endian only on little-endian
// hosts; other builds fail here instead.
static_assert(std::endian::native == std::endian::little, "the binary encoding copies little-endian words");

namespace {

using persistence::Diagram;
// What a JSON null death decodes to, mirroring diagramToJson writing null for infinite deaths.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- numbers, independent of the process locale ---------------------------

/// printf-style "%g" (precision 6) or "%f", always with a full stop.
void appendDouble(std::string& out, double v, std::chars_format fmt) {
    char buf[400];  // "%f" of the largest double has 309 digits before the point
    // to_chars ignores the locale; with precision 6, 0.1234567 becomes 0.123457, so text and JSON
    // round trips can lose digits.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, 6);
    out.append(buf, r.ptr);
}

void appendInt(std::string& out, long long v) {
    // 24 bytes exceed the 20 characters of the most negative long long.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

locale_t cLocale() {
    // Created once; function-local static initialization is thread-safe, and the locale is never
    // freed.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

/// The standard string-to-double conversion in the "C" locale on the
/// NUL-terminated text at `s`: the value and the bytes consumed (0 when no
/// number could be read).
double parseDouble(const char* s, std::size_t& consumed) {
    char* end = nullptr;
    const double v = strtod_l(s, &end, cLocale());
    consumed = static_cast<std::size_t>(end - s);
    return v;
}

/// A double truncated toward zero into 32 bits: NaN is 0, values outside the
/// range saturate.
std::int32_t toInt32(double v) {
    // Examples: 3e9 gives INT32_MAX, -2.9 gives -2, and 2.9 gives 2.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

Pair makePair(std::int32_t dim, double birth, double death) {
    Pair p;
    p.dimension = dim;
    p.birth = birth;
    p.death = death;
    // No encoding carries simplex indices, so decoded pairs mark them -1.
    p.birth_simplex = -1;
    p.death_simplex = -1;
    return p;
}

// ---- binary ----------------------------------------------------------------

constexpr std::size_t kRecord = 20;

Diagram decodeBinary(const unsigned char* bytes, std::size_t size) {
    Diagram out;
    if (size < 8) return out;
    std::uint64_t n = 0;
    std::memcpy(&n, bytes, 8);
    // Only whole records count. Example: 50 bytes hold (50-8)/20 = 2 records, so a header claiming
    // 5 yields 2 pairs, and the reserve never trusts the header alone.
    const std::uint64_t present = (size - 8) / kRecord;
    const std::uint64_t count = n < present ? n : present;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        // Record k starts at 8 + 20k, with birth at +4 and death at +12; these offsets are
        // unaligned, hence memcpy.
        const unsigned char* rec = bytes + 8 + k * kRecord;
        std::int32_t dim;
        double birth;
        double death;
        std::memcpy(&dim, rec, 4);
        std::memcpy(&birth, rec + 4, 8);
        std::memcpy(&death, rec + 12, 8);
        out.push_back(makePair(dim, birth, death));
    }
    return out;
}

// ---- text ------------------------------------------------------------------

std::string diagramToText(const Diagram& diagram) {
    std::string out;
    appendInt(out, static_cast<long long>(diagram.size()));
    out += '\n';
    for (const Pair& p : diagram) {
        appendInt(out, p.dimension);
        out += ' ';
        appendDouble(out, p.birth, std::chars_format::general);
        out += ' ';
        appendDouble(out, p.death, std::chars_format::general);
        out += '\n';
    }
    return out;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/// Fields of one line: each after optional whitespace, the longest prefix
/// forming a number of its kind; a field that cannot be read is 0 and so is
/// every later one.  `line` is NUL-terminated at line.size().
Pair parseTextLine(std::string_view line, const char* cstr) {
    std::size_t pos = 0;
    const auto skip = [&] {
        while (pos < line.size() && isCSpace(line[pos])) ++pos;
    };
    // Dimension: optional sign, decimal digits; saturates at the 32-bit range.
    skip();
    std::size_t p = pos;
    bool negative = false;
    if (p < line.size() && (line[p] == '+' || line[p] == '-')) negative = line[p++] == '-';
    const std::size_t digits_start = p;
    long long magnitude = 0;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
        // Growth stops once magnitude passes 2147483648, though the digits are still consumed, so
        // it never exceeds 21474836489 and cannot overflow. "-2147483648" stays exact, and longer
        // numbers clamp below.
        if (magnitude <= 2147483648LL) magnitude = magnitude * 10 + (line[p] - '0');
        ++p;
    }
    // Without digits, birth and death are not read either.
    if (p == digits_start) return makePair(0, 0.0, 0.0);
    long long d = negative ? -magnitude : magnitude;
    if (d > std::numeric_limits<std::int32_t>::max()) d = std::numeric_limits<std::int32_t>::max();
    if (d < std::numeric_limits<std::int32_t>::min()) d = std::numeric_limits<std::int32_t>::min();
    pos = p;
    double values[2] = {0.0, 0.0};
    for (double& value : values) {
        skip();
        // Decimal numbers only: a hexadecimal prefix reads as its 0.
        std::size_t q = pos;
        if (q < line.size() && (line[q] == '+' || line[q] == '-')) ++q;
        // Example: "0x1A" stores 0 and leaves pos on the 'x', which then fails to parse as the
        // next field, so that field and any after it stay 0.
        if (q + 1 < line.size() && line[q] == '0' && (line[q + 1] == 'x' || line[q + 1] == 'X')) {
            value = line[pos] == '-' ? -0.0 : 0.0;
            pos = q + 1;
            continue;
        }
        std::size_t used = 0;
        const double v = parseDouble(cstr + pos, used);
        if (used == 0 || pos + used > line.size()) break;
        value = v;
        pos += used;
    }
    return makePair(static_cast<std::int32_t>(d), values[0], values[1]);
}

Diagram diagramFromText(const std::string& text) {
    Diagram out;
    std::size_t pos = 0;
    while (pos < text.size() && isCSpace(text[pos])) ++pos;
    std::uint64_t n = 0;
    if (pos < text.size()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = strtoull_l(text.c_str() + pos, &end, 10, cLocale());
        // No digits leaves n at 0, so no pairs are read; an out-of-range count falls back to the
        // line limit.
        if (end != text.c_str() + pos) n = errno == ERANGE ? std::numeric_limits<std::uint64_t>::max() : v;
    }
    // Discard the rest of the count's line.
    std::size_t line_start = text.find('\n', pos);
    if (line_start == std::string::npos) return out;
    ++line_start;
    // At most one pair per line present.
    std::uint64_t lines = 0;
    for (std::size_t i = line_start; i < text.size(); ++i) lines += text[i] == '\n';
    // A final line without a newline still counts.
    if (line_start < text.size() && text.back() != '\n') ++lines;
    out.reserve(static_cast<std::size_t>(n < lines ? n : lines));
    // Each line is parsed from a NUL-terminated copy so that number parsing
    // cannot run into the next line.
    std::string line;
    for (std::uint64_t k = 0; k < n && line_start < text.size(); ++k) {
        std::size_t eol = text.find('\n', line_start);
        if (eol == std::string::npos) eol = text.size();
        line.assign(text, line_start, eol - line_start);
        line_start = eol + 1;
        // An empty line uses up one of the n counted slots. Example: "3\n0 1 2\n\n1 0.5 inf\n"
        // yields 2 pairs.
        if (line.empty()) continue;
        out.push_back(parseTextLine(line, line.c_str()));
    }
    return out;
}

// ---- JSON ------------------------------------------------------------------

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::vector<std::uint8_t> serializeDiagramBinary(const Diagram& diagram) {
    // Example: 3 pairs take 8 + 60 = 68 bytes.
    std::vector<std::uint8_t> out(8 + kRecord * diagram.size());
    const std::uint64_t n = diagram.size();
    std::memcpy(out.data(), &n, 8);
    unsigned char* rec = out.data() + 8;
    for (const Pair& p : diagram) {
        std::memcpy(rec, &p.dimension, 4);
        std::memcpy(rec + 4, &p.birth, 8);
        std::memcpy(rec + 12, &p.death, 8);
        rec += kRecord;
    }
    return out;
}

Diagram deserializeDiagramBinary(const std::vector<std::uint8_t>& bytes) {
    return decodeBinary(bytes.data(), bytes.size());
}

std::string diagramToJson(const Diagram& diagram) {
    std::string out = "{\"version\":1,\"pairs\":[";
    for (std::size_t i = 0; i < diagram.size(); ++i) {
        const Pair& p = diagram[i];
        if (i > 0) out += ',';
        out += '[';
        appendInt(out, p.dimension);
        out += ',';
        appendDouble(out, p.birth, std::chars_format::general);
        out += ',';
        // True only for infinities. Deaths are printed fixed to six decimals, so 1e-7 prints as
        // 0.000000.
        if (std::fabs(p.death) > std::numeric_limits<double>::max()) {
            out += "null";
        } else {
            appendDouble(out, p.death, std::chars_format::fixed);
        }
        out += ']';
    }
    out += "]}";
    return out;
}

Diagram diagramFromJson(const std::string& text) {
    Diagram out;
    const std::size_t len = text.size();
    const char* s = text.c_str();
    std::size_t pos = 0;
    const auto skip = [&] {
        while (pos < len && isJsonSpace(s[pos])) ++pos;
    };
    const auto number = [&]() -> double {
        std::size_t used = 0;
        const double v = parseDouble(s + pos, used);
        if (used == 0 || pos + used > len) return 0.0;
        pos += used;
        return v;
    };
    const auto optional = [&](char c) {
        if (pos < len && s[pos] == c) ++pos;
    };
    skip();
    if (pos >= len) return out;
    // Keys are not checked; given the writer's layout, the first '[' opens the pairs array.
    const std::size_t open = text.find('[', pos);
    if (open == std::string::npos) return out;
    pos = open + 1;
    for (;;) {
        skip();
        // Each pass consumes a '[', so the loop always ends; the outer ']' or any other character
        // stops it. Commas and closing brackets are optional.
        if (pos >= len || s[pos] != '[') break;
        ++pos;
        skip();
        const std::int32_t dim = toInt32(number());
        skip();
        optional(',');
        skip();
        const double birth = number();
        skip();
        optional(',');
        skip();
        double death;
        // The length test keeps memcmp inside the text.
        if (len - pos >= 4 && std::memcmp(s + pos, "null", 4) == 0) {
            death = kInf;
            pos += 4;
        } else {
            death = number();
        }
        out.push_back(makePair(dim, birth, death));
        skip();
        optional(']');
        skip();
        optional(',');
    }
    return out;
}

std::string serializeDiagram(const Diagram& diagram, DiagramFormat format) {
    switch (format) {
        case DiagramFormat::TEXT:
            return diagramToText(diagram);
        case DiagramFormat::JSON:
            return diagramToJson(diagram);
        case DiagramFormat::BINARY: {
            const auto bytes = serializeDiagramBinary(diagram);
            return std::string(bytes.begin(), bytes.end());
        }
    }
    return std::string();
}

Diagram deserializeDiagram(const std::string& text, DiagramFormat format) {
    switch (format) {
        case DiagramFormat::TEXT:
            return diagramFromText(text);
        case DiagramFormat::JSON:
            return diagramFromJson(text);
        case DiagramFormat::BINARY:
            // Decoded straight from the string's bytes, without a copy.
            return decodeBinary(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    return Diagram();
}

bool saveDiagramToFile(const Diagram& diagram, const std::string& path, const DiagramIOConfig& config) {
    detail::requirePathWithoutNul(path);
    const std::string bytes = serializeDiagram(diagram, config.format);
    detail::ReplacingFile file;
    if (!file.open(path, /*readable=*/false)) return false;
    // && makes commit run only after writeAll succeeded.
    return file.writeAll(bytes.data(), bytes.size()) && file.commit();
}

Diagram loadDiagramFromFile(const std::string& path, DiagramFormat format) {
    detail::requirePathWithoutNul(path);
    detail::ReadableFile file;
    if (!file.open(path)) return Diagram();
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    // The string is trimmed to the count actually read, and an empty file decodes as an empty
    // diagram.
    bytes.resize(file.readUpTo(bytes.data(), bytes.size()));
    file.close();
    return deserializeDiagram(bytes, format);
}

void saveDiagramMmap(const std::string& path, const Diagram& diagram) {
    detail::requirePathWithoutNul(path);
    const std::vector<std::uint8_t> bytes = serializeDiagramBinary(diagram);
    MmapFile file = mmapWriteFile(path, bytes.size());
    std::memcpy(file.data, bytes.data(), bytes.size());
    file.flush();
    file.commit();
}

Diagram loadDiagramMmap(const std::string& path, DiagramFormat format) {
    std::string bytes;
    {
        MmapFile file = mmapReadFile(path);
        // A null mapping yields an empty diagram. The block ends the mapping's lifetime, so
        // decoding works on the copy only.
        if (file.data == nullptr) return Diagram();
        bytes.assign(static_cast<const char*>(file.data), static_cast<std::size_t>(file.size));
    }
    return deserializeDiagram(bytes, format);
}

}  // namespace kelvo::io
