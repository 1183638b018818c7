/*
 * Holds a fixed-capacity persistence summary and its optional high-dimensional extension, and
 * converts both to and from the compact little-endian layout in the header. Writers append fields
 * through the append helpers, clamp every count to its capacity, and put the extension bytes right
 * after the flag byte. Readers go through Reader, a cursor over a byte range that refuses any read
 * crossing its end. deserialize passes the rest of its range to readExtension, the same routine
 * deserializeExtension uses. sizeBytes follows the writers' arithmetic, and isValid checks ranges
 * and finiteness on the stored values, apart from the byte form.
 */
#include "serialization/artifacts/compact_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvo::summary {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Three count bytes, 12 for three reals, 16 for two u64 values, 4 + 2 + 4 for the u32, u16 and
// trailing real, and one flag byte: 42.
constexpr std::size_t kSummaryFixedBytes = 42;
// Per pair: birth 4, death 4, dimension 1, padding 3, persistence 4.
constexpr std::size_t kPairBytes = 16;
// Per entry: value 4, key 2, padding 2.
constexpr std::size_t kEntryBytes = 8;
// The extension without its Betti numbers: count 1, lifetime values 8 x 4 x 4 = 128, complexity
// and aux 8 x 8 = 64, flag and byte 2, aux u32 4, aux reals 16, for 215.
constexpr std::size_t kExtensionFixedBytes = 215;

void appendU8(std::uint8_t v, Bytes& out) { out.push_back(v); }

void appendU16Le(std::uint16_t v, Bytes& out) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The float's bit pattern is copied with memcpy and written as a u32. Infinities therefore go out
// with the same bits that f32 reads back.
void appendF32Le(float v, Bytes& out) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    appendU32Le(bits, out);
}

void appendU64Le(std::uint64_t v, Bytes& out) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void appendZeros(std::size_t n, Bytes& out) { out.insert(out.end(), n, 0); }

/// Bounds-checked little-endian reads over [begin, end); every read checks
/// its whole width before touching memory.
class Reader {
public:
    Reader(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {}

    // offset_ never exceeds the range length, because every advance is checked first, so the
    // subtraction cannot wrap.
    bool has(std::size_t n) const { return static_cast<std::size_t>(end_ - begin_) - offset_ >= n; }
    bool skip(std::size_t n) {
        if (!has(n)) return false;
        offset_ += n;
        return true;
    }
    bool u8(std::uint8_t& out) {
        if (!has(1)) return false;
        out = begin_[offset_++];
        return true;
    }
    bool boolean(bool& out) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        out = b != 0;
        return true;
    }
    bool u16(std::uint16_t& out) {
        if (!has(2)) return false;
        // Low byte first: 0x34 0x12 gives 0x1234.
        out = static_cast<std::uint16_t>(begin_[offset_] | (begin_[offset_ + 1] << 8));
        offset_ += 2;
        return true;
    }
    // Delegates to readU32Le, which makes the same bounds check against begin_ and end_.
    bool u32(std::uint32_t& out) { return readU32Le(begin_, end_, offset_, out); }
    bool f32(float& out) {
        std::uint32_t bits = 0;
        if (!u32(bits)) return false;
        std::memcpy(&out, &bits, sizeof out);
        return true;
    }
    bool u64(std::uint64_t& out) {
        if (!has(8)) return false;
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(begin_[offset_ + k]) << (8 * k);
        out = v;
        offset_ += 8;
        return true;
    }
    /// A count byte no larger than `capacity`, stored only when it passes.
    bool count(std::uint8_t& out, std::size_t capacity) {
        std::uint8_t c = 0;
        // The byte is peeked before it is consumed, so a rejected count leaves both the cursor and
        // `out` unchanged.
        if (!has(1)) return false;
        c = begin_[offset_];
        if (c > capacity) return false;
        ++offset_;
        out = c;
        return true;
    }
    // Where the next read would start. deserialize passes this with end() so the trailing
    // extension is read from there.
    const std::uint8_t* position() const { return begin_ + offset_; }
    const std::uint8_t* end() const { return end_; }

private:
    const std::uint8_t* begin_;
    const std::uint8_t* end_;
    std::size_t offset_ = 0;
};

bool readExtension(CompactSummary::HighDimExtension& e, const std::uint8_t* begin, const std::uint8_t* end) {
    if (begin == end) return false;
    Reader r(begin, end);
    // The Betti count is checked against 8 before it is stored, so the loop below stays inside
    // highdim_betti.
    if (!r.count(e.num_highdim_betti, CompactSummary::HighDimExtension::kDimensions)) return false;
    for (std::size_t i = 0; i < e.num_highdim_betti; ++i) {
        if (!r.u16(e.highdim_betti[i])) return false;
    }
    for (auto& group : e.lifetime_stats) {
        for (float& v : group) {
            if (!r.f32(v)) return false;
        }
    }
    for (std::size_t d = 0; d < CompactSummary::HighDimExtension::kDimensions; ++d) {
        if (!r.f32(e.dimension_complexity[d]) || !r.u32(e.dimension_aux[d])) return false;
    }
    // One check covers both single-byte reads, so their results need no testing.
    if (!r.has(2)) return false;
    r.boolean(e.aux_flag);
    r.u8(e.aux_byte);
    if (!r.u32(e.aux_u32)) return false;
    for (float& v : e.aux_reals) {
        if (!r.f32(v)) return false;
    }
    return true;
}

bool finite(float v) { return std::isfinite(v); }
// Accepts +infinity, as for a death that never comes, but neither -infinity nor NaN.
bool finiteOrPlusInf(float v) { return std::isfinite(v) || (std::isinf(v) && v > 0); }
bool finiteNonNegative(float v) { return std::isfinite(v) && v >= 0.0f; }

// Static zeros that getLifetimeStats returns by reference for dimensions above 7. Static storage
// keeps that reference valid.
const std::array<float, 4> kZeroGroup{};

}  // namespace

void appendU32Le(std::uint32_t value, std::vector<std::uint8_t>& bytes) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

bool readU32Le(const std::uint8_t* begin, const std::uint8_t* end, std::size_t& offset, std::uint32_t& out) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    // Testing offset > length first keeps length - offset from wrapping when a caller passes an
    // offset beyond the range.
    if (offset > length || length - offset < 4) return false;
    const std::uint8_t* p = begin + offset;
    out = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    offset += 4;
    return true;
}

// ------------------------------------------------------------------ extension

std::vector<std::uint8_t> CompactSummary::HighDimExtension::serializeExtension() const {
    Bytes out;
    out.reserve(256);
    // A count above 8 is written as 8, so the count byte matches the Betti values that follow and
    // agrees with extensionSizeBytes.
    const std::size_t c = std::min<std::size_t>(num_highdim_betti, kDimensions);
    appendU8(static_cast<std::uint8_t>(c), out);
    for (std::size_t i = 0; i < c; ++i) appendU16Le(highdim_betti[i], out);
    for (const auto& group : lifetime_stats) {
        for (float v : group) appendF32Le(v, out);
    }
    for (std::size_t d = 0; d < kDimensions; ++d) {
        appendF32Le(dimension_complexity[d], out);
        appendU32Le(dimension_aux[d], out);
    }
    appendU8(aux_flag ? 1 : 0, out);
    appendU8(aux_byte, out);
    appendU32Le(aux_u32, out);
    for (float v : aux_reals) appendF32Le(v, out);
    return out;
}

bool CompactSummary::HighDimExtension::deserializeExtension(const std::vector<std::uint8_t>& bytes) {
    return readExtension(*this, bytes.data(), bytes.data() + bytes.size());
}

std::size_t CompactSummary::HighDimExtension::extensionSizeBytes() const {
    return kExtensionFixedBytes + 2 * std::min<std::size_t>(num_highdim_betti, kDimensions);
}

// -------------------------------------------------------------------- summary

std::size_t CompactSummary::pairCount() const { return std::min<std::size_t>(num_pairs, kMaxPairs); }
std::size_t CompactSummary::bettiCount() const { return std::min<std::size_t>(num_betti, kMaxBetti); }
std::size_t CompactSummary::entryCount() const { return std::min<std::size_t>(num_entries, kMaxEntries); }

std::vector<std::uint8_t> CompactSummary::serialize() const {
    Bytes out;
    out.reserve(512);
    const std::size_t n = pairCount();
    // n is at most 10 here, so the narrowing cast keeps its value.
    appendU8(static_cast<std::uint8_t>(n), out);
    for (std::size_t i = 0; i < n; ++i) {
        const CompactPair& p = pairs[i];
        appendF32Le(p.birth, out);
        appendF32Le(p.death, out);
        appendU8(p.dimension, out);
        // Three zero bytes pad the pair to 16. The reader skips them without checking their
        // values.
        appendZeros(3, out);
        appendF32Le(p.persistence, out);
    }
    const std::size_t m = bettiCount();
    appendU8(static_cast<std::uint8_t>(m), out);
    for (std::size_t i = 0; i < m; ++i) appendU16Le(betti_numbers[i], out);
    const std::size_t k = entryCount();
    appendU8(static_cast<std::uint8_t>(k), out);
    for (std::size_t i = 0; i < k; ++i) {
        appendF32Le(entries[i].value, out);
        appendU16Le(entries[i].key, out);
        appendZeros(2, out);
    }
    // The fixed scalars follow the three counted arrays, in the order deserialize reads them.
    for (float v : real_values) appendF32Le(v, out);
    for (std::uint64_t v : u64_values) appendU64Le(v, out);
    appendU32Le(u32_value, out);
    appendU16Le(u16_value, out);
    appendF32Le(trailing_real, out);
    appendU8(has_highdim_extension ? 1 : 0, out);
    // The extension bytes get no length prefix; they are found by position right after the flag
    // byte.
    if (has_highdim_extension) {
        const Bytes extension = highdim_extension.serializeExtension();
        out.insert(out.end(), extension.begin(), extension.end());
    }
    return out;
}

bool CompactSummary::deserialize(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return false;
    Reader r(bytes.data(), bytes.data() + bytes.size());
    // num_pairs is stored only when it is at most 10, so the loop cannot step past pairs. The same
    // holds for num_betti and num_entries below.
    if (!r.count(num_pairs, kMaxPairs)) return false;
    for (std::size_t i = 0; i < num_pairs; ++i) {
        CompactPair& p = pairs[i];
        if (!r.f32(p.birth) || !r.f32(p.death) || !r.u8(p.dimension) || !r.skip(3) || !r.f32(p.persistence)) {
            return false;
        }
    }
    if (!r.count(num_betti, kMaxBetti)) return false;
    for (std::size_t i = 0; i < num_betti; ++i) {
        if (!r.u16(betti_numbers[i])) return false;
    }
    if (!r.count(num_entries, kMaxEntries)) return false;
    for (std::size_t i = 0; i < num_entries; ++i) {
        if (!r.f32(entries[i].value) || !r.u16(entries[i].key) || !r.skip(2)) return false;
    }
    for (float& v : real_values) {
        if (!r.f32(v)) return false;
    }
    for (std::uint64_t& v : u64_values) {
        if (!r.u64(v)) return false;
    }
    if (!r.u32(u32_value) || !r.u16(u16_value) || !r.f32(trailing_real)) return false;
    if (!r.boolean(has_highdim_extension)) return false;
    if (!has_highdim_extension) return true;
    // The extension is read from the cursor to the end, so bytes after it are ignored. Its failure
    // fails the whole call and keeps the fields already read.
    return readExtension(highdim_extension, r.position(), r.end());
}

std::size_t CompactSummary::sizeBytes() const {
    // Example: 2 pairs, 3 Betti numbers and 1 entry give 42 + 32 + 6 + 8 = 88. An extension with 4
    // Betti numbers adds 215 + 8 = 223, for 311. With every count clamped the result is at most
    // 523.
    std::size_t size = kSummaryFixedBytes + kPairBytes * pairCount() + 2 * bettiCount() + kEntryBytes * entryCount();
    if (has_highdim_extension) size += highdim_extension.extensionSizeBytes();
    return size;
}

bool CompactSummary::isValid() const {
    // Counts are checked first so the loops below index only elements within capacity.
    if (num_pairs > kMaxPairs || num_betti > kMaxBetti || num_entries > kMaxEntries) return false;
    for (float v : real_values) {
        if (!finite(v)) return false;
    }
    if (!finite(trailing_real)) return false;
    for (std::size_t i = 0; i < num_pairs; ++i) {
        const CompactPair& p = pairs[i];
        // Birth must be finite, while death and persistence may also be +infinity.
        if (!finite(p.birth) || !finiteOrPlusInf(p.death) || !finiteOrPlusInf(p.persistence)) return false;
        // Birth must not exceed death only when death is finite. Birth 1.0 with death 0.5 fails;
        // birth 1.0 with death +infinity passes.
        if (finite(p.death) && !(p.birth <= p.death)) return false;
        if (finite(p.persistence) && !(p.persistence >= 0.0f)) return false;
    }
    for (std::size_t i = 0; i < num_entries; ++i) {
        if (!finite(entries[i].value)) return false;
    }
    if (!has_highdim_extension) return true;
    const HighDimExtension& e = highdim_extension;
    if (e.num_highdim_betti > HighDimExtension::kDimensions) return false;
    for (float v : e.aux_reals) {
        if (!finiteNonNegative(v)) return false;
    }
    for (const auto& group : e.lifetime_stats) {
        // Only the first three of each group's four lifetime values are checked. The fourth and
        // dimension_aux are not constrained here.
        for (std::size_t j = 0; j < 3; ++j) {
            if (!finiteNonNegative(group[j])) return false;
        }
    }
    for (float v : e.dimension_complexity) {
        if (!finiteNonNegative(v)) return false;
    }
    return true;
}

void CompactSummary::setHighdimExtension(const HighDimExtension& extension) {
    // Copies the extension and sets the flag, so serialize writes it from then on.
    highdim_extension = extension;
    has_highdim_extension = true;
}

void CompactSummary::clearHighdimExtension() {
    // Resetting to a default extension makes the getters return zeros afterwards instead of
    // earlier values.
    highdim_extension = HighDimExtension{};
    has_highdim_extension = false;
}

std::uint16_t CompactSummary::getHighdimBetti(std::uint8_t d) const {
    // d < 8 guards the array. d < count returns 0 for slots past the stored Betti numbers, even
    // when those slots still hold older values.
    if (d >= HighDimExtension::kDimensions || d >= highdim_extension.num_highdim_betti) return 0;
    return highdim_extension.highdim_betti[d];
}

const std::array<float, 4>& CompactSummary::getLifetimeStats(std::uint8_t d) const {
    if (d >= HighDimExtension::kDimensions) return kZeroGroup;
    // The flag is not consulted: these are the stored values even with no extension set.
    return highdim_extension.lifetime_stats[d];
}

float CompactSummary::getDimensionComplexity(std::uint8_t d) const {
    if (d >= HighDimExtension::kDimensions) return 0.0f;
    return highdim_extension.dimension_complexity[d];
}

}  // namespace kelvo::summary
