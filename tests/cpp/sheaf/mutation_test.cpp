// Bounded mutation driver: corrupted compressed-row records go through every
// operation that takes a map, with buffers of exactly the documented sizes,
// so the sanitizer build catches any read or write outside them.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>

#include "sheaf/batched.hpp"

using namespace kelvo::sheaf::morphism;

namespace {

// Builds a well-formed compressed-row record. Both dimensions lie in 0..5. row_ptr starts at 0
// and, for each output row, holds the running count of values. Every column index is below
// from_dim. When from_dim is 0 every row is empty, so the modulo by from_dim never runs. Example:
// to_dim 2 with row lengths 1 and 3 gives row_ptr {0, 1, 4}.
SparseMorphism randomValid(std::mt19937& rng) {
    SparseMorphism m;
    m.from_dim = static_cast<int>(rng() % 6);
    m.to_dim = static_cast<int>(rng() % 6);
    m.row_ptr.push_back(0);
    for (int r = 0; r < m.to_dim; ++r) {
        const int len = m.from_dim == 0 ? 0 : static_cast<int>(rng() % 4);
        for (int k = 0; k < len; ++k) {
            m.col_idx.push_back(static_cast<int>(rng() % static_cast<unsigned>(m.from_dim)));
            m.values.push_back(static_cast<float>(static_cast<int>(rng() % 9) - 4));
        }
        m.row_ptr.push_back(static_cast<int>(m.values.size()));
    }
    return m;
}

int smallInt(std::mt19937& rng) {
    // About a third of draws come from this pool of int extremes and small values; the rest fall
    // in -2..6.
    static const int pool[] = {-2147483647 - 1, -7, -1, 0, 1, 2, 3, 5, 8, 2147483647};
    return rng() % 3 == 0 ? pool[rng() % 10] : static_cast<int>(rng() % 9) - 2;
}

void mutate(SparseMorphism& m, std::mt19937& rng) {
    // Makes one to three edits. Each edit changes a dimension, overwrites, appends or drops a
    // row_ptr entry, corrupts or appends a column index, or appends a value, which can leave
    // values and col_idx of different lengths.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 8) {
            case 0:
                m.from_dim = smallInt(rng);
                break;
            case 1:
                m.to_dim = smallInt(rng);
                break;
            case 2:
                // The emptiness guards keep the mutator itself in bounds, since rng() % 0 is
                // undefined.
                if (!m.row_ptr.empty()) m.row_ptr[rng() % m.row_ptr.size()] = smallInt(rng);
                break;
            case 3:
                if (!m.col_idx.empty()) m.col_idx[rng() % m.col_idx.size()] = smallInt(rng);
                break;
            case 4:
                m.row_ptr.push_back(smallInt(rng));
                break;
            case 5:
                if (!m.row_ptr.empty()) m.row_ptr.pop_back();
                break;
            case 6:
                m.col_idx.push_back(smallInt(rng));
                break;
            default:
                m.values.push_back(1.0f);
                break;
        }
    }
}

// Turns validate into a bool, with any std::exception counting as invalid; this is the oracle
// every operation below is held to.
bool isValid(const SparseMorphism& m) {
    try {
        m.validate();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

TEST(SheafMutation, CorruptedRecordsNeverTouchMemoryOutsideTheirBuffers) {
    std::mt19937 rng(2024);
    for (int iter = 0; iter < 4000; ++iter) {
        SparseMorphism m = randomValid(rng);
        // Every fourth record stays unmutated, so valid records keep reaching the comparisons.
        if (iter % 4 != 0) mutate(m, rng);
        const bool valid = isValid(m);
        // Negative dimensions clamp to length 0, and every buffer below is sized from these
        // clamped lengths.
        const std::size_t in_len = m.from_dim > 0 ? static_cast<std::size_t>(m.from_dim) : 0;
        const std::size_t out_len = m.to_dim > 0 ? static_cast<std::size_t>(m.to_dim) : 0;
        if (in_len > 64 || out_len > 64) {
            continue;  // no exact-size buffers for extreme dimensions
        }
        std::vector<float> input(in_len, 1.0f);
        std::vector<float> out;
        bool applied = true;
        try {
            m.apply(input, out);
        } catch (const std::exception&) {
            applied = false;
        }
        // apply must throw exactly when validate rejects the record.
        EXPECT_EQ(applied, valid);
        // Exact-size heap buffers for the raw-pointer product.
        std::unique_ptr<float[]> in_raw(new float[in_len + (in_len == 0)]);
        std::unique_ptr<float[]> out_raw(new float[out_len + (out_len == 0)]);
        for (std::size_t i = 0; i < in_len; ++i) in_raw[i] = 1.0f;
        try {
            // On a valid record the raw product must equal apply's output entry for entry; on an
            // invalid one it must throw.
            m.applySIMD(in_raw.get(), out_raw.get());
            ASSERT_TRUE(valid);
            for (std::size_t i = 0; i < out_len; ++i) ASSERT_EQ(out_raw[i], out[i]);
        } catch (const std::exception&) {
            EXPECT_FALSE(valid);
        }

        // Registering at edge 0->1 must throw exactly for invalid records; an invalid record ends
        // the iteration before any batch work.
        BatchedMorphismComputer batch(2);
        MorphismCompositionOptimizer opt;
        try {
            batch.addMorphism(0, 1, m);
            opt.addMorphism(0, 1, m);
            EXPECT_TRUE(valid);
        } catch (const std::exception&) {
            EXPECT_FALSE(valid);
            continue;
        }
        // The second map is drawn independently, so its from_dim often differs from m.to_dim and
        // registerChain may throw invalid_argument. A composition that does succeed must itself
        // validate.
        opt.addMorphism(1, 2, randomValid(rng));
        try {
            opt.registerChain({0, 1, 2});
            EXPECT_NO_THROW(opt.getComposed(0, 2).validate());
        } catch (const std::invalid_argument&) {
            // dimension mismatch between the random maps
        }
        std::vector<std::vector<float>> results;
        // The second entry of results must equal what apply produced for this record.
        batch.computeBatch({0, 1}, {input, {}}, results);
        EXPECT_EQ(results[1], out);
        std::unique_ptr<float[]> batch_out(new float[out_len + (out_len == 0)]);
        // The raw batch pairs in_raw with a null output and a null input with batch_out, so any
        // write past out_len leaves that allocation.
        batch.computeBatchSIMD({0, 1}, {in_raw.get(), nullptr}, {nullptr, batch_out.get()}, 2);
    }
}
