// Batched applications and composed chains.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "sheaf/batched.hpp"

#include "sheaf_test_support.hpp"

using sheaf_test::bits;
using sheaf_test::makeMap;
using sheaf_test::messageOf;
using namespace kelvo::sheaf::morphism;

namespace {

// Diagonal n x n map: output i = scale * input i.
SparseMorphism scaled(int n, float scale) {
    // Row i holds the single entry (i, scale). row_ptr starts at 0 and gains i + 1 after each row,
    // so it ends with n entries plus the leading 0, which is to_dim + 1.
    SparseMorphism m;
    m.from_dim = n;
    m.to_dim = n;
    m.row_ptr.push_back(0);
    for (int i = 0; i < n; ++i) {
        m.col_idx.push_back(i);
        m.values.push_back(scale);
        m.row_ptr.push_back(i + 1);
    }
    return m;
}

}  // namespace

// Block sizes 0 and -5 are expected to be raised to at least 1, and every block size must give the
// same outputs.
TEST(SheafBatch, DocumentedExamples) {
    for (int block : {0, -5, 1, 256}) {
        BatchedMorphismComputer c(block);
        EXPECT_GE(c.cacheBlockSize(), 1);
        // Outputs are indexed by position in stalk_order, and each position receives the sum of
        // the maps leading into its stalk. Stalk 8 therefore gets 2*[1,2] from stalk 7 plus
        // 10*[3,4] from itself, which is [32,44].
        c.addMorphism(7, 8, scaled(2, 2.0f));
        c.addMorphism(8, 8, scaled(2, 10.0f));
        // out starts with stale content; computeBatch resizes it to the batch and leaves position
        // 0 empty because no map leads into stalk 7.
        std::vector<std::vector<float>> out{{99.0f}};
        c.computeBatch({7, 8}, {{1.0f, 2.0f}, {3.0f, 4.0f}}, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(out[0].empty());
        EXPECT_EQ(out[1], (std::vector<float>{2.0f + 30.0f, 4.0f + 40.0f}));
    }
    BatchedMorphismComputer c(256);
    c.addMorphism(7, 7, scaled(2, 3.0f));
    std::vector<std::vector<float>> out;
    c.computeBatch({7, 7}, {{1.0f, 2.0f}, {}}, out);  // position 1's input is never read
    EXPECT_EQ(out[0], (std::vector<float>{3.0f, 6.0f}));
    // Stalk 7 appears twice, so both positions receive 3*[1,2], with the source data taken from
    // position 0.
    EXPECT_EQ(out[1], (std::vector<float>{3.0f, 6.0f}));

    c.computeBatch({}, {}, out);
    EXPECT_TRUE(out.empty());
    // A size mismatch between the two lists is refused. So is a one-value input to a two-wide map.
    // addMorphism validates the map as it is stored.
    EXPECT_EQ(messageOf([&] { c.computeBatch({1}, {}, out); }), "stalk_order and stalk_data sizes differ");
    EXPECT_EQ(messageOf([&] { c.computeBatch({7}, {{1.0f}}, out); }), "SparseMorphism input is smaller than from_dim");
    EXPECT_EQ(messageOf([&] { c.addMorphism(1, 2, SparseMorphism{}); }),
              "SparseMorphism row_ptr size must equal to_dim + 1");
}

TEST(SheafBatch, InconsistentLengthsAndSimdLeadingValues) {
    BatchedMorphismComputer c(4);
    c.addMorphism(0, 1, makeMap(1, 2, {0, 1, 2}, {0, 0}, {1.0f, 2.0f}));        // [x, 2x]
    c.addMorphism(2, 1, makeMap(1, 3, {0, 1, 2, 3}, {0, 0, 0}, {10, 20, 30}));  // [10y, 20y, 30y]
    std::vector<std::vector<float>> out;
    // Stalk 1 receives a two-wide output from stalk 0 and a three-wide one from stalk 2, so the
    // summing call throws.
    EXPECT_EQ(messageOf([&] { c.computeBatch({0, 1, 2}, {{1.0f}, {}, {1.0f}}, out); }),
              "Batched morphism outputs for a stalk have inconsistent dimensions");

    const float x = 1.0f, y = 1.0f;
    float o0[3] = {-1, -1, -1}, o1[3] = {-1, -1, -1}, o2[3] = {-1, -1, -1};
    // The SIMD variant instead adds each map's output into the leading values of the target
    // buffer, giving o1 = [1+10, 2+20, 30] with no error. A null input is accepted at position 1
    // because stalk 1 is not a source.
    c.computeBatchSIMD({0, 1, 2}, {&x, nullptr, &y}, {o0, o1, o2}, 3);
    EXPECT_EQ(o1[0], 11.0f);
    EXPECT_EQ(o1[1], 22.0f);
    EXPECT_EQ(o1[2], 30.0f);
    EXPECT_EQ(o0[0], -1.0f);  // nothing leads into stalk 0: untouched

    // Fewer input pointers than num_stalks, or a negative count, is refused. A null output for a
    // target stalk and a null input for a source stalk are refused too.
    EXPECT_EQ(messageOf([&] { c.computeBatchSIMD({0, 1}, {&x}, {o0, o1}, 2); }),
              "SIMD batch inputs are smaller than num_stalks");
    EXPECT_EQ(messageOf([&] { c.computeBatchSIMD({0}, {&x}, {o0}, -1); }),
              "SIMD batch inputs are smaller than num_stalks");
    EXPECT_EQ(messageOf([&] { c.computeBatchSIMD({1}, {&x}, {nullptr}, 1); }), "SIMD batch output pointer is null");
    EXPECT_EQ(messageOf([&] { c.computeBatchSIMD({0, 1}, {nullptr, &x}, {o0, o1}, 2); }),
              "SIMD batch input pointer is null");
}

TEST(SheafBatch, SimdMatchesSourcesOnlyWithinNumStalks) {
    BatchedMorphismComputer c(8);
    c.addMorphism(0, 1, scaled(1, 5.0f));
    const float x = 2.0f;
    float o = -1.0f;
    // Source 0 sits at position 1, beyond num_stalks: it is not matched, and
    // no input pointer past the first is read (the list has only one).
    c.computeBatchSIMD({1, 0}, {&x}, {&o}, 1);
    // Stalk 1's output is cleared to 0 even though its only source lies beyond num_stalks.
    EXPECT_EQ(o, 0.0f);
    float o0 = -1.0f, o1 = -1.0f;
    c.computeBatchSIMD({1, 0}, {&x, &x}, {&o0, &o1}, 2);
    EXPECT_EQ(o0, 10.0f);
    EXPECT_EQ(o1, -1.0f);  // nothing leads into stalk 0
}

TEST(SheafBatch, ContributionsSumInAscendingSourcePosition) {
    // Only ((1e8 + -1e8) + 1) gives 1 in float: any other order loses the 1.
    for (int rotation = 0; rotation < 3; ++rotation) {
        BatchedMorphismComputer c(2);
        const float coeff[3] = {1e8f, -1e8f, 1.0f};
        for (int k = 0; k < 3; ++k) {
            const int src = (k + rotation) % 3;  // insertion order varies
            c.addMorphism(src, 9, scaled(1, coeff[src]));
        }
        std::vector<std::vector<float>> out;
        c.computeBatch({0, 1, 2, 9}, {{1.0f}, {1.0f}, {1.0f}, {}}, out);
        ASSERT_EQ(out[3].size(), 1u);
        EXPECT_EQ(out[3][0], 1.0f) << "rotation " << rotation;
        float o = -1.0f;
        const float one = 1.0f;
        // All four outputs alias one float. Stalks 0 to 2 are never targets, so only stalk 9's sum
        // lands there.
        c.computeBatchSIMD({0, 1, 2, 9}, {&one, &one, &one, &one}, {&o, &o, &o, &o}, 4);
        EXPECT_EQ(o, 1.0f);
    }
}

TEST(SheafChain, DocumentedExamplesAndFallbacks) {
    MorphismCompositionOptimizer opt;
    // a maps 2 to 3 values and b maps 3 to 4 with an empty last row. Composed, [1,10] becomes a's
    // [1,20,3] and then [1,20,3,0].
    const SparseMorphism a = makeMap(2, 3, {0, 1, 2, 3}, {0, 1, 0}, {1, 2, 3});
    const SparseMorphism b = makeMap(3, 4, {0, 1, 2, 3, 3}, {0, 1, 2}, {1, 1, 1});
    opt.addMorphism(1, 2, a);
    opt.addMorphism(2, 3, b);
    opt.registerChain({1, 2, 3});
    const SparseMorphism c = opt.getComposed(1, 3);
    EXPECT_EQ(c.from_dim, 2);
    EXPECT_EQ(c.to_dim, 4);
    EXPECT_NO_THROW(c.validate());
    std::vector<float> out;
    c.apply({1.0f, 10.0f}, out);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 20.0f, 3.0f, 0.0f}));
    const SparseMorphism direct = opt.getComposed(1, 2);
    EXPECT_EQ(direct.values, a.values);
    // Unknown pairs, including the reverse direction, return an empty map whose validate throws.
    // Callers therefore have to check row_ptr.
    const SparseMorphism none = opt.getComposed(3, 1);
    EXPECT_EQ(none.from_dim, 0);
    EXPECT_TRUE(none.row_ptr.empty());
    EXPECT_THROW(none.validate(), std::invalid_argument);

    // Chains of one stalk or none register nothing and do not throw.
    opt.registerChain({5});
    opt.registerChain({});
    EXPECT_TRUE(opt.getComposed(5, 5).row_ptr.empty());
    // A failed registration throws and stores nothing for its endpoints.
    EXPECT_EQ(messageOf([&] { opt.registerChain({1, 2, 4}); }), "Cannot compose a chain with a missing morphism");
    EXPECT_TRUE(opt.getComposed(1, 4).row_ptr.empty());
    // This 2-to-1 map follows the four-wide output of 2 to 3, so composing the chain fails on
    // dimensions.
    opt.addMorphism(3, 5, makeMap(2, 1, {0, 0}, {}, {}));
    EXPECT_EQ(messageOf([&] { opt.registerChain({1, 2, 3, 5}); }), "Morphism composition dimension mismatch");
    EXPECT_TRUE(opt.getComposed(1, 5).row_ptr.empty());

    // A composed chain is a snapshot.
    opt.addMorphism(2, 3, scaled(3, 2.0f));
    // Replacing 2 to 3 with a 3-by-3 map leaves the stored 1-to-3 result at its old width of 4.
    EXPECT_EQ(opt.getComposed(1, 3).to_dim, 4);
}

TEST(SheafChain, CancellationSortedColumnsZerosAndNaN) {
    // first: 3 -> 2 rows; second: row 0 sums rows 0 and 1 of first.
    const SparseMorphism first = makeMap(3, 2, {0, 3, 5}, {2, 0, 1, 1, 0}, {1.0f, 5.0f, -0.0f, -1.0f, 7.0f});
    const SparseMorphism second = makeMap(2, 2, {0, 2, 3}, {0, 1, 1}, {1.0f, 1.0f, std::nanf("")});
    const SparseMorphism c = MorphismCompositionOptimizer::compose(first, second);
    // Row 0: col 2 -> 1, col 0 -> 5 + 7 = 12, col 1 -> -0 + -1 = -1.
    // Row 1: NaN times every entry of row 1 of first: NaN kept.
    EXPECT_EQ(c.row_ptr, (std::vector<int>{0, 3, 5}));
    EXPECT_EQ(c.col_idx, (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_EQ(c.values[0], 12.0f);
    EXPECT_EQ(c.values[1], -1.0f);
    EXPECT_EQ(c.values[2], 1.0f);
    EXPECT_TRUE(std::isnan(c.values[3]));

    // Exact cancellation leaves no entry: 1*1 + (-1)*1.
    const SparseMorphism f = makeMap(1, 2, {0, 1, 2}, {0, 0}, {1.0f, -1.0f});
    const SparseMorphism s = makeMap(2, 1, {0, 2}, {0, 1}, {1.0f, 1.0f});
    const SparseMorphism z = MorphismCompositionOptimizer::compose(f, s);
    EXPECT_EQ(z.row_ptr, (std::vector<int>{0, 0}));
    EXPECT_TRUE(z.values.empty());
    // s maps 2 values to 1, so composing s with itself needs an output width of 1 to match an
    // input width of 2.
    EXPECT_EQ(messageOf([&] { MorphismCompositionOptimizer::compose(s, s); }),
              "Morphism composition dimension mismatch");
}

// The fixed seed makes the random maps repeatable. Columns are drawn with repetition, so rows may
// name a column twice and compose must merge those repeats.
TEST(SheafChain, ComposedChainMatchesDenseProduct) {
    std::mt19937 rng(3);
    const int dims[4] = {17, 23, 11, 19};
    std::vector<SparseMorphism> maps;
    MorphismCompositionOptimizer opt;
    for (int s = 0; s < 3; ++s) {
        SparseMorphism m;
        m.from_dim = dims[s];
        m.to_dim = dims[s + 1];
        m.row_ptr.push_back(0);
        for (int r = 0; r < m.to_dim; ++r) {
            for (int k = 0; k < 4; ++k) {
                m.col_idx.push_back(static_cast<int>(rng() % m.from_dim));
                m.values.push_back(static_cast<float>(static_cast<int>(rng() % 7) - 3));  // small integers: exact
            }
            m.row_ptr.push_back(static_cast<int>(m.values.size()));
        }
        opt.addMorphism(s, s + 1, m);
        maps.push_back(m);
    }
    opt.registerChain({0, 1, 2, 3});
    const SparseMorphism c = opt.getComposed(0, 3);
    // Dense product by columns: apply the chain to each unit vector.
    for (int col = 0; col < dims[0]; ++col) {
        std::vector<float> v(static_cast<std::size_t>(dims[0]), 0.0f);
        v[static_cast<std::size_t>(col)] = 1.0f;
        std::vector<float> expect = v, tmp;
        for (const auto& m : maps) {
            // Passing unit vector col through the three maps in turn gives column col of the dense
            // product. Small integer entries keep every sum exact, so the results compare equal
            // bit for bit.
            m.apply(expect, tmp);
            expect.swap(tmp);
        }
        std::vector<float> got;
        c.apply(v, got);
        EXPECT_EQ(got, expect) << "column " << col;
    }
    // Each composed row must have strictly ascending columns and no stored zeros, including sums
    // that cancelled.
    for (int r = 0; r < c.to_dim; ++r) {
        for (int k = c.row_ptr[r]; k + 1 < c.row_ptr[r + 1]; ++k) EXPECT_LT(c.col_idx[k], c.col_idx[k + 1]);
        for (int k = c.row_ptr[r]; k < c.row_ptr[r + 1]; ++k) EXPECT_NE(c.values[k], 0.0f);
    }
}
