#pragma once
// Fixed-capacity summary of a persistence computation (at most 10 pairs, 5
// Betti numbers, 10 keyed values and a few scalars) with an optional
// high-dimensional extension for dimensions 0 to 7, and its compact
// little-endian byte form.
//
// Summary bytes: n (u8), n pairs of birth f32, death f32, dimension u8, three
// zero bytes, persistence f32; m (u8), m Betti numbers u16; k (u8), k entries
// of value f32, key u16, two zero bytes; three f32 real values; two u64
// values; u32; u16; f32 trailing value; the extension flag (u8, written 0/1,
// non-zero reads as true); then the extension bytes when the flag is set.
// Size 42 + 16n + 2m + 8k.
//
// Extension bytes: c (u8), c Betti numbers u16; 8 x 4 lifetime values f32
// (dimension by dimension); for each dimension its complexity f32 and aux
// value u32; aux flag u8; aux byte u8; aux u32; four aux reals f32.  Size
// 215 + 2c.  The largest summary is 523 bytes.
//
// Counts beyond their capacity never come from the readers (a count is
// checked before it is stored); a record given such counts directly is
// treated as holding its capacity by the writers, sizeBytes and the getters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::summary {

struct CompactPair {
    float birth = 0.0f;
    float death = 0.0f;  // +infinity for a class that never dies
    std::uint8_t dimension = 0;
    float persistence = 0.0f;
};

struct CompactEntry {
    float value = 0.0f;
    std::uint16_t key = 0;
};

struct CompactSummary {
    static constexpr std::size_t kMaxPairs = 10;
    static constexpr std::size_t kMaxBetti = 5;
    static constexpr std::size_t kMaxEntries = 10;
    static constexpr std::size_t kSizeLimit = 1024;

    struct HighDimExtension {
        static constexpr std::size_t kDimensions = 8;

        std::array<std::uint16_t, kDimensions> highdim_betti{};
        std::uint8_t num_highdim_betti = 0;
        std::array<std::array<float, 4>, kDimensions> lifetime_stats{};
        std::array<float, kDimensions> dimension_complexity{};
        std::array<std::uint32_t, kDimensions> dimension_aux{};
        bool aux_flag = false;
        std::uint8_t aux_byte = 0;
        std::uint32_t aux_u32 = 0;
        std::array<float, 4> aux_reals{};

        std::vector<std::uint8_t> serializeExtension() const;
        /// Fills this extension field by field; false on empty or truncated
        /// bytes or a count above 8 (the count is then not stored).
        bool deserializeExtension(const std::vector<std::uint8_t>& bytes);
        /// 215 + 2 * count (count taken at most 8).
        std::size_t extensionSizeBytes() const;

        bool operator==(const HighDimExtension& other) const = default;
    };

    std::array<CompactPair, kMaxPairs> pairs{};
    std::uint8_t num_pairs = 0;
    std::array<std::uint16_t, kMaxBetti> betti_numbers{};
    std::uint8_t num_betti = 0;
    std::array<CompactEntry, kMaxEntries> entries{};
    std::uint8_t num_entries = 0;
    std::array<float, 3> real_values{};
    std::array<std::uint64_t, 2> u64_values{};
    std::uint32_t u32_value = 0;
    std::uint16_t u16_value = 0;
    float trailing_real = 0.0f;
    bool has_highdim_extension = false;
    HighDimExtension highdim_extension;

    std::vector<std::uint8_t> serialize() const;
    /// Fills this record field by field (elements beyond a count and, for a
    /// zero flag byte, the extension keep their values); false on empty or
    /// truncated bytes, a missing pad byte or a count above its capacity (the
    /// count is then not stored).  Bytes after the last field are ignored.
    bool deserialize(const std::vector<std::uint8_t>& bytes);
    /// Length of serialize()'s result: 42 + 16n + 2m + 8k (+ the extension).
    std::size_t sizeBytes() const;
    bool isValid() const;
    bool isUnderSizeLimit() const { return sizeBytes() <= kSizeLimit; }

    const HighDimExtension& getHighdimExtension() const { return highdim_extension; }
    void setHighdimExtension(const HighDimExtension& extension);
    void clearHighdimExtension();
    /// Element d of highdim_betti when d < the count (and d < 8), else 0.
    std::uint16_t getHighdimBetti(std::uint8_t d) const;
    /// The four lifetime values of dimension d, or four zeros for d > 7.
    const std::array<float, 4>& getLifetimeStats(std::uint8_t d) const;
    /// The complexity of dimension d, or 0 for d > 7.
    float getDimensionComplexity(std::uint8_t d) const;

    /// Counts as the writers use them: each taken at most its capacity.
    std::size_t pairCount() const;
    std::size_t bettiCount() const;
    std::size_t entryCount() const;
};

/// Appends the four bytes of `value`, least significant first.
void appendU32Le(std::uint32_t value, std::vector<std::uint8_t>& bytes);

/// When four bytes remain at `offset` in [begin, end), stores their
/// little-endian value in `out`, advances `offset` by 4 and returns true;
/// otherwise returns false and changes nothing.
bool readU32Le(const std::uint8_t* begin, const std::uint8_t* end, std::size_t& offset, std::uint32_t& out);

}  // namespace kelvo::summary
