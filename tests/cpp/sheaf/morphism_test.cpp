// Sparse morphisms: validation order, the two products, the memory pool.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "sheaf/sparse_morphism.hpp"

#include "sheaf_test_support.hpp"

using kelvo::sheaf::morphism::MorphismMemoryPool;
using kelvo::sheaf::morphism::SparseMorphism;
using sheaf_test::bits;
using sheaf_test::makeMap;
using sheaf_test::messageOf;

namespace {

// Returns what() of the first exception validate throws, or an empty string, which the cases below
// use to mean a valid map.
std::string validateMessage(const SparseMorphism& m) {
    try {
        m.validate();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A map with rows of rowLength(r) entries at random columns (duplicates,
// unsorted) and values from `value`.
template <typename Length, typename Value>
SparseMorphism randomMap(std::mt19937& rng, int from, int to, Length rowLength, Value value) {
    // Builds CSR arrays: row_ptr starts at 0 and gets the running entry count after each row, so
    // it ends with to + 1 entries and its last entry equals the number of values.
    SparseMorphism m;
    m.from_dim = from;
    m.to_dim = to;
    m.row_ptr.push_back(0);
    for (int r = 0; r < to; ++r) {
        const int len = rowLength(r);
        for (int k = 0; k < len; ++k) {
            // Columns can repeat and are unsorted within a row; from must be positive for the
            // modulo.
            m.col_idx.push_back(static_cast<int>(rng() % static_cast<unsigned>(from)));
            m.values.push_back(value());
        }
        m.row_ptr.push_back(static_cast<int>(m.values.size()));
    }
    return m;
}

// Row-sequential reference product: each row from 0 in stored order, every
// product rounded before its addition.
std::vector<float> rowSequentialProduct(const SparseMorphism& m, const std::vector<float>& in) {
    // Rows with no entries stay at zero.
    std::vector<float> out(static_cast<std::size_t>(m.to_dim));
    for (int r = 0; r < m.to_dim; ++r) {
        float sum = 0.0f;
        for (int k = m.row_ptr[r]; k < m.row_ptr[r + 1]; ++k) {
            // The volatile store makes the product be rounded to float before it is added, so no
            // fused multiply-add can occur. The tests require apply and applySIMD to match this
            // order bit for bit.
            volatile float p = in[m.col_idx[k]] * m.values[k];
            sum = sum + p;
        }
        out[r] = sum;
    }
    return out;
}

}  // namespace

// The order shown by the cases is: negative dimensions, row_ptr size, col_idx/values size,
// endpoints (first 0, last equal to nnz), then row by row its bounds before its columns.
TEST(SparseMorphismValidate, MessagesInCheckOrder) {
    const std::string endpoints = "SparseMorphism row_ptr endpoints are inconsistent";
    const std::string monotonic = "SparseMorphism row_ptr must be monotonic and in range";
    const std::string column = "SparseMorphism column index is out of range";
    struct Case {
        SparseMorphism m;
        std::string message;
    };
    // Examples: {0,2,1} with two values has a last entry 1 ≠ 2, reported as endpoints before the
    // 2→1 drop; {0,2,1,2} has valid endpoints, so the drop is reported as monotonic; {0,5,3}
    // passes the endpoint check with nnz 3, but row 0 ends at 5 > 3, reported before its column 9.
    const Case cases[] = {
        {makeMap(-1, 1, {}, {0}, {}), "SparseMorphism dimensions must be non-negative"},
        {makeMap(1, -1, {0}, {}, {}), "SparseMorphism dimensions must be non-negative"},
        {makeMap(1, 2, {0, 1}, {0, 5}, {1}), "SparseMorphism row_ptr size must equal to_dim + 1"},
        {makeMap(1, 1, {1, 2}, {0, 5}, {1}), "SparseMorphism col_idx and values sizes differ"},
        {makeMap(2, 1, {1, 1}, {0}, {1}), endpoints},
        {makeMap(3, 2, {0, 2, 1}, {0, 1}, {1, 1}), endpoints},  // last entry differs from nnz first
        {makeMap(3, 3, {0, 2, 1, 2}, {0, 1}, {1, 1}), monotonic},
        {makeMap(3, 2, {0, -1, 1}, {0}, {1}), monotonic},
        {makeMap(3, 2, {0, 1, 1}, {3}, {1}), column},  // column equal to from_dim
        {makeMap(3, 2, {0, 1, 1}, {-1}, {1}), column},
        // Row 0's column is bad, row 1's bounds are bad: rows in order.
        {makeMap(3, 3, {0, 1, 0, 1}, {7}, {1}), column},
        // Row 0's bounds come before its own columns.
        {makeMap(3, 2, {0, 5, 3}, {9, 9, 9}, {1, 1, 1}), monotonic},
        {makeMap(0, 0, {0}, {}, {}), ""},
        {makeMap(3, 2, {0, 2, 3}, {0, 2, 1}, {1, 2, 3}), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateMessage(c.m), c.message);
    }
    SparseMorphism empty;
    // A default-constructed map fails the row_ptr size check.
    EXPECT_EQ(validateMessage(empty), "SparseMorphism row_ptr size must equal to_dim + 1");
}

TEST(SparseMorphismApply, DocumentedExampleAndChecks) {
    // Row 0 = 1·1 + 1·2 = 3 and row 1 = 1·3 = 3; out is resized from 1 to 2 entries.
    const SparseMorphism m = makeMap(3, 2, {0, 2, 3}, {0, 2, 1}, {1, 2, 3});
    std::vector<float> out{42.0f};
    m.apply({1, 1, 1}, out);
    EXPECT_EQ(out, (std::vector<float>{3, 3}));
    // Input entries past from_dim are ignored.
    m.apply({1, 1, 1, 9}, out);
    EXPECT_EQ(out, (std::vector<float>{3, 3}));
    std::vector<float> kept{42.0f};
    try {
        m.apply({1, 1}, kept);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SparseMorphism input is smaller than from_dim");
    }
    EXPECT_EQ(kept, std::vector<float>{42.0f});
    // A faulty map is reported before a short input, and output stays.
    SparseMorphism bad = makeMap(3, 2, {0, 1, 2}, {0, 3}, {1, 1});
    EXPECT_THROW(bad.apply({1}, kept), std::invalid_argument);
    try {
        bad.apply({1}, kept);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "SparseMorphism column index is out of range");
    }
    try {
        bad.apply({1, 1, 1}, kept);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "SparseMorphism column index is out of range");
    }
    EXPECT_EQ(kept, std::vector<float>{42.0f});

    const SparseMorphism none = makeMap(0, 0, {0}, {}, {});
    // out first holds two values, then the 0×0 map empties it.
    m.apply({1, 1, 1}, out);
    none.apply({}, out);
    EXPECT_TRUE(out.empty());
    // A zero-size map accepts null pointers; a non-empty map refuses a null input or output.
    EXPECT_NO_THROW(none.applySIMD(nullptr, nullptr));
    float buf[2] = {0, 0};
    EXPECT_THROW(m.applySIMD(nullptr, buf), std::invalid_argument);
    EXPECT_THROW(m.applySIMD(buf, nullptr), std::invalid_argument);
}

TEST(SparseMorphismApply, SimdIsBitIdenticalOnRandomMaps) {
    std::mt19937 rng(7);
    // from ranges over 1..40 and to over 0..40, rows hold 0..11 entries, and about one value in
    // five is an explicit zero; inputs are scaled down to ±1.
    for (int trial = 0; trial < 200; ++trial) {
        const int from = 1 + static_cast<int>(rng() % 40);
        const int to = static_cast<int>(rng() % 40);
        std::uniform_real_distribution<float> val(-1e3f, 1e3f);
        const SparseMorphism m = randomMap(
            rng, from, to, [&](int) { return static_cast<int>(rng() % 12); },
            [&] { return rng() % 5 == 0 ? 0.0f : val(rng); });  // explicit zeros
        std::vector<float> in(static_cast<std::size_t>(from));
        for (float& x : in) x = val(rng) * 1e-3f;
        std::vector<float> a;
        m.apply(in, a);
        // The -7 past index to checks that applySIMD writes exactly to_dim values.
        std::vector<float> b(static_cast<std::size_t>(to) + 1, -7.0f);  // one guard value past to_dim
        m.applySIMD(in.data(), b.data());
        ASSERT_EQ(a.size(), static_cast<std::size_t>(to));
        const std::vector<float> ref = rowSequentialProduct(m, in);
        for (int r = 0; r < to; ++r) {
            // Bit patterns are compared, so a signed-zero or rounding difference fails where float
            // equality would not.
            ASSERT_EQ(bits(a[r]), bits(b[r]));
            ASSERT_EQ(bits(a[r]), bits(ref[r]));
        }
        EXPECT_EQ(b[static_cast<std::size_t>(to)], -7.0f);
    }
}

// Long maps are screened block by block while they are multiplied: a fault
// in any block, wherever it lies, must still name the first failing check in
// row order and leave the output as it was; sound maps give the row-sequential
// product, also when the input is the output.
TEST(SparseMorphismApply, LongMapsFailOrMultiplyAsAWhole) {
    constexpr int kRows = 1000;
    constexpr int kCols = 1000;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-4.0f, 4.0f);
    const SparseMorphism base = randomMap(rng, kCols, kRows, [](int r) { return 1 + r % 7; }, [&] { return val(rng); });
    std::vector<float> in(kCols);
    for (float& x : in) x = val(rng);
    const std::vector<float> reference = rowSequentialProduct(base, in);
    std::vector<float> out{5.0f, 6.0f};
    base.apply(in, out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kRows));
    for (int r = 0; r < kRows; ++r) ASSERT_EQ(bits(out[r]), bits(reference[r])) << r;
    // The result must equal the product of the original input, so a row written early must not
    // feed later rows.
    std::vector<float> same = in;  // square map: the input is the output
    base.apply(same, same);
    for (int r = 0; r < kRows; ++r) ASSERT_EQ(bits(same[r]), bits(reference[r])) << r;

    const char* column = "SparseMorphism column index is out of range";
    const char* rows = "SparseMorphism row_ptr must be monotonic and in range";
    // Every row has 1 + r % 7 ≥ 1 entries, so this index is an entry of row r itself.
    const auto entryOfRow = [&](int r) { return static_cast<std::size_t>(base.row_ptr[r]); };
    const int nnz = base.row_ptr[kRows];
    struct Case {
        const char* what;
        std::function<void(SparseMorphism&)> corrupt;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"column in the last block", [&](SparseMorphism& m) { m.col_idx[entryOfRow(990)] = kCols; }, column},
        {"negative column in a middle block", [&](SparseMorphism& m) { m.col_idx[entryOfRow(500)] = -1; }, column},
        {"row end past the entries, late", [&](SparseMorphism& m) { m.row_ptr[900] = nnz + 50; }, rows},
        {"negative row start", [&](SparseMorphism& m) { m.row_ptr[300] = -4; }, rows},
        {"rows out of order at a block edge", [&](SparseMorphism& m) { std::swap(m.row_ptr[64], m.row_ptr[65]); },
         rows},
        {"column fault before a row fault",
         [&](SparseMorphism& m) {
             // Row 100 comes before row 800, so the column fault is reported.
             m.col_idx[entryOfRow(100)] = kCols + 3;
             m.row_ptr[800] = nnz + 1;
         },
         column},
        {"row fault before a column fault",
         [&](SparseMorphism& m) {
             // Row 100 now starts at row_ptr[102] but ends at the smaller row_ptr[101]; this row
             // fault precedes row 800's column fault.
             m.row_ptr[100] = m.row_ptr[102];
             m.col_idx[entryOfRow(800)] = kCols;
         },
         rows},
    };
    for (const Case& c : cases) {
        // Each case corrupts its own copy of base.
        SparseMorphism m = base;
        c.corrupt(m);
        std::vector<float> kept{1.0f, 2.0f, 3.0f};
        EXPECT_EQ(messageOf([&] { m.apply(in, kept); }), c.message) << c.what;
        EXPECT_EQ(kept, (std::vector<float>{1.0f, 2.0f, 3.0f})) << c.what;
        EXPECT_EQ(messageOf([&] { m.validate(); }), c.message) << c.what;
    }

    // Outputs too long for the per-thread buffer take the check-first path.
    SparseMorphism tall;
    tall.from_dim = 3;
    // 2^20 + 3 = 1048579 rows; row_ptr is 0 except its last three entries, which are 1, so only
    // row 1048576 holds the single entry.
    tall.to_dim = (1 << 20) + 3;
    tall.row_ptr.assign(static_cast<std::size_t>(tall.to_dim) + 1, 0);
    for (std::size_t r = tall.row_ptr.size() - 3; r < tall.row_ptr.size(); ++r) tall.row_ptr[r] = 1;
    tall.col_idx = {2};
    tall.values = {0.5f};
    std::vector<float> tall_out;
    tall.apply({1.0f, 2.0f, 4.0f}, tall_out);
    ASSERT_EQ(tall_out.size(), static_cast<std::size_t>(tall.to_dim));
    // That entry gives 4 × 0.5 = 2, and every other row is zero.
    EXPECT_EQ(tall_out[tall_out.size() - 3], 2.0f);
    EXPECT_EQ(tall_out[0], 0.0f);
    // Column 3 equals from_dim, so the check fails and the output is left as it was.
    tall.col_idx = {3};
    std::vector<float> tall_kept{9.0f};
    EXPECT_EQ(messageOf([&] { tall.apply({1.0f, 2.0f, 4.0f}, tall_kept); }), column);
    EXPECT_EQ(tall_kept, std::vector<float>{9.0f});
}

TEST(MorphismPool, SlotCountsAndGrowth) {
    // A zero-byte request yields 262144 slots. Allocating exactly that many does not grow the
    // pool; one more doubles it to 524288.
    MorphismMemoryPool def(0);
    EXPECT_EQ(def.slotCount(), 262144u);
    float* first = def.allocateMorphism(262144);
    EXPECT_EQ(def.slotCount(), 262144u);
    first[5] = 3.5f;
    def.allocateMorphism(1);
    EXPECT_EQ(def.slotCount(), 524288u);
    def.reset();
    float* again = def.allocateMorphism(10);
    // After growth and reset, allocation restarts at offset 0 and still sees the earlier write,
    // while unwritten slots read zero.
    EXPECT_EQ(again[5], 3.5f);  // reset keeps the contents, growth kept them too
    EXPECT_EQ(again[9], 0.0f);

    for (std::size_t bytes : {1u, 2u, 3u, 4u, 7u}) {
        // Slots are bytes / 4 rounded down with a floor of 1, so 1 through 7 bytes give one slot
        // each.
        EXPECT_EQ(MorphismMemoryPool(bytes).slotCount(), std::max<std::size_t>(1, bytes / 4));
    }
    MorphismMemoryPool one(1);
    // Growing from one slot for five lands on exactly 5 slots, not on a doubling.
    one.allocateMorphism(5);
    EXPECT_EQ(one.slotCount(), 5u);
    EXPECT_EQ(one.offset(), 5u);
    // A negative count throws without moving the offset.
    EXPECT_THROW(one.allocateMorphism(-1), std::invalid_argument);
    EXPECT_EQ(one.offset(), 5u);
    one.reset();
    EXPECT_EQ(one.offset(), 0u);
}

TEST(MorphismPool, EmptyBlockAtAFullPoolReadsNothing) {
    // Four bytes give one slot; the first call consumes it. The zero-size call at the full pool
    // then returns 0 without growing or moving the offset.
    MorphismMemoryPool pool(4);
    EXPECT_EQ(pool.allocateFirstValue(1), 0.0f);
    EXPECT_EQ(pool.allocateFirstValue(0), 0.0f);  // offset == slot count: no slot to read
    EXPECT_EQ(pool.slotCount(), 1u);
    EXPECT_EQ(pool.offset(), 1u);
}

TEST(MorphismPool, ImpossibleSizesFailCleanly) {
    // The maximum size_t byte count fails with length_error, while 2^50 bytes fails with
    // bad_alloc.
    EXPECT_THROW(MorphismMemoryPool(std::numeric_limits<std::size_t>::max()), std::length_error);
    EXPECT_THROW(MorphismMemoryPool(std::size_t{1} << 50), std::bad_alloc);
}
