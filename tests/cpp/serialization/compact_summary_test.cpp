// Compact summaries: byte layout, size formula, bounds-checked readers,
// validity rules, the extension accessors and the clamping of counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "artifact_fixtures.hpp"
#include "serialization/artifacts/compact_summary.hpp"

using namespace artifact_test;
using kelvo::summary::CompactSummary;
using HighDimExtension = CompactSummary::HighDimExtension;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// memcpy copies the float's bit pattern into an integer so u32le can write it as little-endian
// bytes.
Bytes f32le(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return u32le(bits);
}

/// Every field in use, every count at its capacity, the extension set.
CompactSummary largest() {
    CompactSummary s;
    s.num_pairs = 10;
    // Persistence 1.0 equals death minus birth for every pair, and dimensions stay below 8.
    for (int i = 0; i < 10; ++i) s.pairs[i] = {0.25f * i, 0.25f * i + 1.0f, static_cast<std::uint8_t>(i % 8), 1.0f};
    s.num_betti = 5;
    // 65535 is the largest value the 2-byte Betti field holds.
    s.betti_numbers = {1, 2, 3, 4, 65535};
    s.num_entries = 10;
    for (int i = 0; i < 10; ++i) s.entries[i] = {-1.5f * i, static_cast<std::uint16_t>(1000 + i)};
    s.real_values = {1.0f, -2.0f, 3.5f};
    s.u64_values = {0x0102030405060708ull, ~0ull};
    s.u32_value = 0xDEADBEEF;
    s.u16_value = 0xBEEF;
    s.trailing_real = 0.125f;
    HighDimExtension e;
    e.num_highdim_betti = 8;
    for (int d = 0; d < 8; ++d) {
        e.highdim_betti[d] = static_cast<std::uint16_t>(d * 3);
        e.lifetime_stats[d] = {0.5f * d, 1.0f, 2.0f, -7.0f};
        e.dimension_complexity[d] = 0.1f * d;
        e.dimension_aux[d] = 100u + d;
    }
    e.aux_flag = true;
    e.aux_byte = 0xAB;
    e.aux_u32 = 123456;
    e.aux_reals = {0.0f, 1.0f, 2.0f, 3.0f};
    // Sets the extension flag as well as the data, so serialize appends the 231-byte extension
    // with its count of 8.
    s.setHighdimExtension(e);
    return s;
}

// Copy of the first n bytes, used to feed cut-off input to the readers.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace

TEST(CompactSummary, ByteLayout) {
    const CompactSummary empty;
    // 42 bytes: the three counts, 12 bytes of reals, 16 of u64 values, 4 + 2 + 4 scalar bytes, and
    // the extension flag.
    EXPECT_EQ(empty.serialize(), Bytes(42, 0));
    EXPECT_EQ(empty.sizeBytes(), 42u);
    CompactSummary back;
    EXPECT_TRUE(back.deserialize(Bytes(42, 0)));

    CompactSummary one;
    one.num_pairs = 1;
    one.pairs[0] = {0.5f, kInf, 1, kInf};
    // A pair is 16 bytes: birth, death, the dimension byte with three zero pad bytes, and
    // persistence, so one pair makes 42 + 16 = 58.
    const Bytes expected = concat({Bytes{1}, Bytes{0x00, 0x00, 0x00, 0x3F}, Bytes{0x00, 0x00, 0x80, 0x7F},
                                   Bytes{1, 0, 0, 0}, Bytes{0x00, 0x00, 0x80, 0x7F}, Bytes(41, 0)});
    EXPECT_EQ(one.serialize(), expected);
    EXPECT_EQ(one.serialize().size(), 58u);
    EXPECT_TRUE(one.isValid());

    // Betti numbers, an entry and the scalars, laid out by hand.
    CompactSummary s;
    s.num_betti = 1;
    s.betti_numbers[0] = 0x0102;
    s.num_entries = 1;
    s.entries[0] = {1.0f, 0x0304};
    s.real_values = {1.0f, 2.0f, -0.0f};
    s.u64_values = {0x0807060504030201ull, 9};
    s.u32_value = 0x0A0B0C0D;
    s.u16_value = 0x0E0F;
    s.trailing_real = 0.5f;
    // A Betti number is 2 bytes and an entry is 8 (value, 2-byte key, 2 pad bytes), giving 42 + 2
    // + 8 = 52.
    const Bytes manual =
        concat({Bytes{0, 1, 0x02, 0x01, 1}, f32le(1.0f), Bytes{0x04, 0x03, 0, 0}, f32le(1.0f), f32le(2.0f),
                Bytes{0, 0, 0, 0x80}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{9, 0, 0, 0, 0, 0, 0, 0},
                Bytes{0x0D, 0x0C, 0x0B, 0x0A}, Bytes{0x0F, 0x0E}, f32le(0.5f), Bytes{0}});
    EXPECT_EQ(s.serialize(), manual);
    EXPECT_EQ(s.sizeBytes(), 42u + 2u + 8u);

    // The extension: count, Betti numbers, 128 lifetime bytes, interleaved
    // complexity/aux, flag, byte, u32, four reals.
    HighDimExtension e;
    e.num_highdim_betti = 1;
    // Only the counted Betti number is written, so the 7s never reach the bytes.
    e.highdim_betti = {0x0201, 7, 7, 7, 7, 7, 7, 7};
    e.lifetime_stats[7][3] = 1.0f;
    e.dimension_complexity[0] = 2.0f;
    e.dimension_aux[0] = 5;
    e.aux_flag = true;
    e.aux_byte = 9;
    e.aux_u32 = 6;
    e.aux_reals[3] = 0.5f;
    Bytes lifetime(128, 0);
    // Lifetime stats are written row by row: [7][3] lands at (7 * 4 + 3) * 4 = 124.
    std::memcpy(lifetime.data() + 124, f32le(1.0f).data(), 4);
    Bytes interleaved = concat({f32le(2.0f), u32le(5)});
    interleaved.resize(64, 0);
    const Bytes ext =
        concat({Bytes{1, 0x01, 0x02}, lifetime, interleaved, Bytes{1, 9}, u32le(6), Bytes(12, 0), f32le(0.5f)});
    EXPECT_EQ(e.serializeExtension(), ext);
    // Extension size is 215 + 2 per counted Betti number: 217 for one, 231 for eight.
    EXPECT_EQ(e.extensionSizeBytes(), 217u);
    HighDimExtension e2;
    ASSERT_TRUE(e2.deserializeExtension(ext));
    EXPECT_EQ(e2.serializeExtension(), ext);
}

TEST(CompactSummary, LargestRecordRoundTrips) {
    const CompactSummary s = largest();
    const Bytes bytes = s.serialize();
    // 523 = 42 + 160 pair bytes + 10 Betti bytes + 80 entry bytes + the 231-byte extension.
    EXPECT_EQ(bytes.size(), 523u);
    EXPECT_EQ(s.sizeBytes(), 523u);
    EXPECT_TRUE(s.isUnderSizeLimit());
    EXPECT_TRUE(s.isValid());
    CompactSummary back;
    ASSERT_TRUE(back.deserialize(bytes));
    EXPECT_EQ(back.serialize(), bytes);
    EXPECT_EQ(back.highdim_extension, s.highdim_extension);
    EXPECT_EQ(back.u64_values, s.u64_values);

    // Every strict prefix is refused, of the summary and of the extension.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        CompactSummary p;
        EXPECT_FALSE(p.deserialize(prefix(bytes, n))) << n;
    }
    const Bytes ext = s.highdim_extension.serializeExtension();
    EXPECT_EQ(ext.size(), 231u);
    for (std::size_t n = 0; n < ext.size(); ++n) {
        HighDimExtension p;
        EXPECT_FALSE(p.deserializeExtension(prefix(ext, n))) << n;
    }
    // Extra bytes after a complete extension, or after a zero flag, are ignored.
    Bytes extra = bytes;
    extra.push_back(0x55);
    // The summary reader ignores bytes left over after a complete record, with or without an
    // extension.
    EXPECT_TRUE(CompactSummary().deserialize(extra));
    Bytes flat = CompactSummary().serialize();
    flat.push_back(0x55);
    EXPECT_TRUE(CompactSummary().deserialize(flat));
}

TEST(CompactSummary, ReaderRefusesCountsBeyondCapacityWithoutStoringThem) {
    const Bytes bytes = largest().serialize();
    struct Case {
        std::size_t at;
        std::uint8_t value;
    };
    // Count positions: pairs at 0, Betti after 10 pairs, entries after 5 Betti
    // numbers, the extension's count right after the flag byte.
    const std::size_t betti_at = 1 + 160;
    const std::size_t entries_at = betti_at + 1 + 10;
    // Offset 292, the size of the summary without its extension; the byte before it is the
    // extension flag.
    const std::size_t ext_at = entries_at + 1 + 80 + 12 + 16 + 4 + 2 + 4 + 1;
    ASSERT_EQ(bytes[ext_at - 1], 1);
    // Each case raises one count to one past its capacity of 10, 5, 10 or 8.
    for (const Case& c : {Case{0, 11}, Case{betti_at, 6}, Case{entries_at, 11}, Case{ext_at, 9}}) {
        Bytes bad = bytes;
        bad[c.at] = c.value;
        CompactSummary r;
        r.num_pairs = 3;
        r.num_betti = 2;
        r.num_entries = 4;
        r.highdim_extension.num_highdim_betti = 1;
        EXPECT_FALSE(r.deserialize(bad)) << c.at;
        EXPECT_LE(r.num_pairs, 10);
        EXPECT_LE(r.num_betti, 5);
        EXPECT_LE(r.num_entries, 10);
        EXPECT_LE(r.highdim_extension.num_highdim_betti, 8);
        EXPECT_NE(r.num_pairs, 11);
    }
    CompactSummary first;
    first.num_pairs = 3;
    // The count is checked before it is stored, so a refused count leaves the old value in place.
    EXPECT_FALSE(first.deserialize(Bytes{11}));
    EXPECT_EQ(first.num_pairs, 3);
    HighDimExtension e;
    EXPECT_FALSE(e.deserializeExtension(Bytes{9}));
    EXPECT_EQ(e.num_highdim_betti, 0);
}

TEST(CompactSummary, PadsFlagsAndPartialReads) {
    CompactSummary one;
    one.num_pairs = 1;
    one.pairs[0] = {0.5f, kInf, 1, kInf};
    one.num_entries = 1;
    Bytes bytes = one.serialize();
    // Pad bytes after the dimension (10..12) and after the entry's key.
    bytes[10] = 0xAA;
    bytes[12] = 0xBB;
    // Offset 25: count byte, the 16-byte pair, the zero Betti count, the entry count, then the
    // entry's 4-byte value and 2-byte key.
    const std::size_t entry_pad = 1 + 16 + 1 + 1 + 6;
    bytes[entry_pad] = 0xCC;
    CompactSummary r;
    // Pad bytes are skipped on read and written back as zeros.
    ASSERT_TRUE(r.deserialize(bytes));
    EXPECT_EQ(r.serialize(), one.serialize());
    // Ending inside the pad bytes is refused.
    EXPECT_FALSE(CompactSummary().deserialize(prefix(bytes, 11)));

    // A flag byte of 7 means an extension follows; a flag with nothing after it fails.
    Bytes flagged = CompactSummary().serialize();
    // The flag is the last of the 42 bytes; any non-zero value means an extension follows.
    flagged.back() = 7;
    EXPECT_FALSE(CompactSummary().deserialize(flagged));
    HighDimExtension e;
    e.num_highdim_betti = 2;
    e.highdim_betti[1] = 42;
    const Bytes ext = e.serializeExtension();
    flagged.insert(flagged.end(), ext.begin(), ext.end());
    CompactSummary f;
    ASSERT_TRUE(f.deserialize(flagged));
    EXPECT_TRUE(f.has_highdim_extension);
    EXPECT_EQ(f.getHighdimBetti(1), 42);

    // A zero flag leaves the extension in memory as it was.
    CompactSummary kept;
    kept.highdim_extension.aux_u32 = 99;
    ASSERT_TRUE(kept.deserialize(CompactSummary().serialize()));
    // A zero flag does not clear the extension already held in memory.
    EXPECT_EQ(kept.highdim_extension.aux_u32, 99u);
    EXPECT_FALSE(CompactSummary().deserialize(Bytes()));
    EXPECT_FALSE(HighDimExtension().deserializeExtension(Bytes()));
}

TEST(CompactSummary, Validity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        void (*change)(CompactSummary&);
        bool valid;
    };
    const std::vector<Case> cases = {
        {"largest", [](CompactSummary&) {}, true},
        {"death before birth", [](CompactSummary& s) { s.pairs[0] = {2.0f, 1.0f, 0, 1.0f}; }, false},
        {"death NaN", [](CompactSummary& s) { s.pairs[0].death = std::numeric_limits<float>::quiet_NaN(); }, false},
        {"death -inf", [](CompactSummary& s) { s.pairs[0].death = -kInf; }, false},
        {"death +inf", [](CompactSummary& s) { s.pairs[0].death = kInf; }, true},
        {"birth inf", [](CompactSummary& s) { s.pairs[0].birth = kInf; }, false},
        {"persistence -0.5", [](CompactSummary& s) { s.pairs[0].persistence = -0.5f; }, false},
        {"persistence -0.0", [](CompactSummary& s) { s.pairs[0].persistence = -0.0f; }, true},
        {"persistence +inf", [](CompactSummary& s) { s.pairs[0].persistence = kInf; }, true},
        {"uncounted pair ignored",
         [](CompactSummary& s) {
             s.num_pairs = 1;
             s.pairs[5].birth = kInf;
         },
         true},
        {"entry NaN", [](CompactSummary& s) { s.entries[9].value = std::numeric_limits<float>::quiet_NaN(); }, false},
        {"real inf", [](CompactSummary& s) { s.real_values[2] = kInf; }, false},
        {"trailing NaN", [](CompactSummary& s) { s.trailing_real = std::numeric_limits<float>::quiet_NaN(); }, false},
        {"aux real negative", [](CompactSummary& s) { s.highdim_extension.aux_reals[0] = -1.0f; }, false},
        {"lifetime third negative", [](CompactSummary& s) { s.highdim_extension.lifetime_stats[7][2] = -1.0f; }, false},
        {"lifetime fourth unchecked", [](CompactSummary& s) { s.highdim_extension.lifetime_stats[7][3] = -kInf; },
         true},
        {"complexity NaN",
         [](CompactSummary& s) {
             s.highdim_extension.dimension_complexity[3] = std::numeric_limits<float>::quiet_NaN();
         },
         false},
        {"extension unchecked without flag",
         [](CompactSummary& s) {
             s.has_highdim_extension = false;
             s.highdim_extension.aux_reals[0] = -1.0f;
         },
         true},
        {"pair count 11", [](CompactSummary& s) { s.num_pairs = 11; }, false},
        {"betti count 6", [](CompactSummary& s) { s.num_betti = 6; }, false},
        {"entry count 11", [](CompactSummary& s) { s.num_entries = 11; }, false},
        {"extension count 9", [](CompactSummary& s) { s.highdim_extension.num_highdim_betti = 9; }, false},
    };
    (void)nan;
    // Each case makes one change to the largest record, which has the extension flag set, so the
    // extension's fields are checked unless a case clears it.
    for (const Case& c : cases) {
        CompactSummary s = largest();
        c.change(s);
        EXPECT_EQ(s.isValid(), c.valid) << c.name;
    }
}

TEST(CompactSummary, ExtensionAccessors) {
    CompactSummary s;
    s.highdim_extension.num_highdim_betti = 3;
    s.highdim_extension.highdim_betti[2] = 5;
    s.highdim_extension.highdim_betti[3] = 9;
    EXPECT_EQ(s.getHighdimBetti(2), 5);
    // Index 3 holds 9 in the array but lies past the count of 3, so it reads as 0.
    EXPECT_EQ(s.getHighdimBetti(3), 0);
    EXPECT_EQ(s.getLifetimeStats(8), (std::array<float, 4>{0, 0, 0, 0}));
    s.highdim_extension.lifetime_stats[7] = {1, 2, 3, 4};
    // The lifetime and complexity accessors are bounded by the array size of 8, not by the count,
    // so index 7 is returned while the count is 3.
    EXPECT_EQ(s.getLifetimeStats(7), (std::array<float, 4>{1, 2, 3, 4}));
    s.highdim_extension.dimension_complexity[7] = 2.5f;
    EXPECT_EQ(s.getDimensionComplexity(7), 2.5f);
    EXPECT_EQ(s.getDimensionComplexity(200), 0.0f);

    const HighDimExtension e = largest().highdim_extension;
    // Clearing resets both the flag and the extension to their defaults, leaving the 42-byte form
    // with a zero flag.
    s.clearHighdimExtension();
    EXPECT_FALSE(s.has_highdim_extension);
    EXPECT_EQ(s.getHighdimExtension(), HighDimExtension());
    EXPECT_EQ(s.serialize().back(), 0);
    EXPECT_EQ(s.serialize().size(), 42u);
    s.setHighdimExtension(e);
    EXPECT_TRUE(s.has_highdim_extension);
    EXPECT_EQ(s.getHighdimExtension(), e);
    EXPECT_EQ(s.serialize().size(), 42u + 231u);
}

TEST(CompactSummary, CountsBeyondCapacityAreClamped) {
    CompactSummary s = largest();
    s.num_pairs = 200;
    s.num_betti = 255;
    s.num_entries = 11;
    s.highdim_extension.num_highdim_betti = 250;
    const Bytes bytes = s.serialize();
    // Counts are clamped to 10, 5, 10 and 8 on write, so the bytes match largest() exactly.
    EXPECT_EQ(bytes, largest().serialize());  // written with the clamped counts
    EXPECT_EQ(s.sizeBytes(), 523u);
    EXPECT_EQ(s.highdim_extension.extensionSizeBytes(), 231u);
    EXPECT_EQ(s.highdim_extension.serializeExtension(), largest().highdim_extension.serializeExtension());
    // isValid still reports the unclamped counts as invalid.
    EXPECT_FALSE(s.isValid());
    // 21 is largest()'s value 7 * 3; past the clamped count of 8 the accessor gives 0 even though
    // the stored count is 250.
    EXPECT_EQ(s.getHighdimBetti(7), 21);
    EXPECT_EQ(s.getHighdimBetti(8), 0);
    EXPECT_EQ(s.getHighdimBetti(249), 0);
    CompactSummary back;
    EXPECT_TRUE(back.deserialize(bytes));
    EXPECT_EQ(back.num_pairs, 10);
}

TEST(CompactSummary, LittleEndianWordRoutines) {
    Bytes out = {7};
    kelvo::summary::appendU32Le(0x01020304u, out);
    EXPECT_EQ(out, (Bytes{7, 4, 3, 2, 1}));
    std::uint32_t v = 0xFFFFFFFF;
    std::size_t offset = 1;
    const std::uint8_t* b = out.data();
    EXPECT_TRUE(kelvo::summary::readU32Le(b, b + out.size(), offset, v));
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(offset, 5u);
    // With 5 bytes, start 2 leaves only 3; 5, 6 and 1000 are at or past the end, and a failed read
    // must change neither the offset nor the value.
    for (std::size_t start : {std::size_t{2}, std::size_t{5}, std::size_t{6}, std::size_t{1000}}) {
        offset = start;
        v = 17;
        EXPECT_FALSE(kelvo::summary::readU32Le(b, b + out.size(), offset, v));
        EXPECT_EQ(offset, start);
        EXPECT_EQ(v, 17u);
    }
}
