/*
 * Encodes a PH5PH6ArtifactMetadata record into the little-endian layout its header describes, and
 * decodes that layout back into the record. The writer appends both versions, the two
 * length-prefixed strings, the flag and dimension bytes, then the counted extension fields. It
 * throws std::length_error before any length would be cut to 16 bits. The reader uses fixed
 * offsets for the first 26 bytes and a running offset after that, checking the remaining length
 * before each read.
 */
#include "serialization/artifacts/artifact_metadata.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace kelvo::serialization {

namespace {

// The largest length or count a u16 field can carry, 65535. Both writers compare against it before
// narrowing.
constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();

// Least significant byte first: 0x01020304 appends 04 03 02 01.
void appendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

void appendU16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Reads four bytes at `at` with no bounds check, so callers compare the buffer size first.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Returns size_t, so offsets built from it, such as 26 + l1, are computed in size_t and do not
// wrap at 16 bits.
std::size_t u16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at]) | (static_cast<std::size_t>(bytes[at + 1]) << 8);
}

}  // namespace

void appendU16String(std::vector<std::uint8_t>& bytes, const std::string& text) {
    // The check runs before anything is appended, so a throw leaves `bytes` unchanged by this
    // call.
    if (text.size() > kU16Max) throw std::length_error("PH5/PH6 metadata string exceeds uint16 length field");
    appendU16(bytes, static_cast<std::uint16_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> PH5PH6ArtifactMetadata::serializeMetadata() const {
    std::vector<std::uint8_t> bytes;
    // This is the exact size when there are no extension fields: 24 version bytes, two string
    // lengths, the flag, the dimension and the count make 32, plus both strings.
    bytes.reserve(32 + artifact_type.size() + algorithm_variant.size());
    for (const SchemaVersion* v : {&schema_version, &min_compatible_version}) {
        appendU32(bytes, v->major);
        appendU32(bytes, v->minor);
        appendU32(bytes, v->patch);
    }
    appendU16String(bytes, artifact_type);
    appendU16String(bytes, algorithm_variant);
    bytes.push_back(has_highdim_extension ? 1 : 0);
    bytes.push_back(max_supported_dimension);
    if (extension_fields.size() > kU16Max) {
        throw std::length_error("PH5/PH6 metadata extension field count exceeds uint16");
    }
    appendU16(bytes, static_cast<std::uint16_t>(extension_fields.size()));
    for (const std::string& field : extension_fields) appendU16String(bytes, field);
    return bytes;
}

bool PH5PH6ArtifactMetadata::deserializeMetadata(const std::vector<std::uint8_t>& bytes) {
    const std::size_t n = bytes.size();
    if (n < 4) return false;
    std::uint32_t* const targets[6] = {&schema_version.major,         &schema_version.minor,
                                       &schema_version.patch,         &min_compatible_version.major,
                                       &min_compatible_version.minor, &min_compatible_version.patch};
    for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t at = 4 * k;
        if (n < at + 4) return false;
        *targets[k] = u32At(bytes, at);
    }
    // Example: type "ab" and an empty variant give l1 = 2, l2 = 0 and p = 30. The flag is then at
    // 30, the dimension at 31, the count at 32 and 33, and the fields start at 34.
    if (n < 26) return false;
    const std::size_t l1 = u16At(bytes, 24);
    if (n < 26 + l1) return false;
    artifact_type.assign(bytes.begin() + 26, bytes.begin() + static_cast<std::ptrdiff_t>(26 + l1));
    if (n < 28 + l1) return false;
    const std::size_t l2 = u16At(bytes, 26 + l1);
    const std::size_t p = 28 + l1 + l2;
    if (n < p) return false;
    algorithm_variant.assign(bytes.begin() + static_cast<std::ptrdiff_t>(28 + l1),
                             bytes.begin() + static_cast<std::ptrdiff_t>(p));
    if (n < p + 2) return false;
    has_highdim_extension = bytes[p] != 0;
    max_supported_dimension = bytes[p + 1];
    if (n < p + 4) return false;
    const std::size_t count = u16At(bytes, p + 2);
    // The old fields are cleared only after the count is read, so an earlier failure keeps them. A
    // failure inside the loop keeps the fields read so far.
    extension_fields.clear();
    std::size_t a = p + 4;
    for (std::size_t i = 0; i < count; ++i) {
        if (n < a + 2) return false;
        const std::size_t li = u16At(bytes, a);
        // `a` moves past this field's length and bytes, so after the bounds check the field lies
        // at [a - li, a).
        a += 2 + li;
        if (n < a) return false;
        extension_fields.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(a - li),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(a));
    }
    return true;
}

// Extension fields and min_compatible_version are not shown, and the dimension is printed as a
// decimal number.
std::string PH5PH6ArtifactMetadata::toString() const {
    return "PH5PH6Artifact{version=" + schema_version.toString() + ",type=" + artifact_type +
           ",variant=" + algorithm_variant + ",highdim=" + (has_highdim_extension ? "true" : "false") +
           ",max_dim=" + std::to_string(static_cast<unsigned>(max_supported_dimension)) + "}";
}

}  // namespace kelvo::serialization
