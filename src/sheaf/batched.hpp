#pragma once
// Holders of sparse morphisms keyed by (from stalk, to stalk): a batched
// applier and a cache of composed chains.
#include <cstdint>
#include <memory>
#include <vector>

#include "sheaf/sparse_morphism.hpp"

namespace kelvo::sheaf::morphism {

/// Hash of a (from, to) stalk pair: (from * 0x9e3779b97f4a7c15) XOR
/// (to + 0x9e3779b97f4a7c15) on the unsigned 32-bit patterns, modulo 2^64.
struct StalkPairHash {
    std::size_t operator()(const std::pair<std::int32_t, std::int32_t>& key) const noexcept;
};

/// Applies, for every stalk of a batch, the stored morphisms that lead into
/// it from stalks of the same batch and sums their results.  Contributions
/// into one stalk are summed in ascending position of their source in the
/// batch (a source's position is its first occurrence).
class BatchedMorphismComputer {
public:
    /// Block size 1 when cache_block_size is 0 or negative.
    explicit BatchedMorphismComputer(std::int32_t cache_block_size);
    ~BatchedMorphismComputer();
    BatchedMorphismComputer(const BatchedMorphismComputer&) = delete;
    BatchedMorphismComputer& operator=(const BatchedMorphismComputer&) = delete;

    /// Validates, then stores a copy under (from, to), replacing an earlier one.
    void addMorphism(std::int32_t from_stalk, std::int32_t to_stalk, const SparseMorphism& morphism);

    /// One result row per position of stalk_order (empty where nothing leads
    /// in).  Results of different lengths into one stalk are an error.
    void computeBatch(const std::vector<std::int32_t>& stalk_order, const std::vector<std::vector<float>>& stalk_data,
                      std::vector<std::vector<float>>& results) const;

    /// The same on raw arrays for the first num_stalks positions; sources are
    /// matched among those positions only, so no pointer past num_stalks is
    /// read.  Shorter results are added into the leading values.
    void computeBatchSIMD(const std::vector<std::int32_t>& stalk_order, const std::vector<const float*>& inputs,
                          const std::vector<float*>& outputs, std::int32_t num_stalks) const;

    std::int32_t cacheBlockSize() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Precomputes the composition of the morphisms along chains of stalks.
class MorphismCompositionOptimizer {
public:
    MorphismCompositionOptimizer();
    ~MorphismCompositionOptimizer();
    MorphismCompositionOptimizer(const MorphismCompositionOptimizer&) = delete;
    MorphismCompositionOptimizer& operator=(const MorphismCompositionOptimizer&) = delete;

    /// Validates, then stores a copy; composed chains are not recomputed.
    void addMorphism(std::int32_t from, std::int32_t to, const SparseMorphism& morphism);

    /// Composes the maps along the chain and stores the result under (first,
    /// last); fewer than two ids do nothing; a failure stores nothing.
    void registerChain(const std::vector<std::int32_t>& stalk_chain);

    /// The composed map under (from, to), else the direct map, else an empty
    /// record (which validate rejects).
    SparseMorphism getComposed(std::int32_t from, std::int32_t to) const;

    /// second * first (first applied, then second): per output row, each
    /// column accumulated in float in encounter order, columns sorted, exact
    /// zeros dropped (NaN kept).  Validates first, then second.
    static SparseMorphism compose(const SparseMorphism& first, const SparseMorphism& second);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::sheaf::morphism
