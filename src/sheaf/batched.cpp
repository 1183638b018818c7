/*
 * Applies and composes sparse stalk-to-stalk maps kept in hash tables keyed by (from, to) stalk
 * pairs. BatchedMorphismComputer stores maps and, given an ordering of stalks with their data,
 * sums for each stalk the images of every stored map into it whose source occurs in the batch,
 * taking sources in batch order. MorphismCompositionOptimizer stores maps separately, multiplies
 * them along a chain of stalks into one precomputed map, and answers lookups from that table
 * before the direct one. Both validate a map once when it is added and rely on that check in later
 * multiply and compose calls.
 */
#include "sheaf/batched.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace kelvo::sheaf::morphism {

namespace {

using Key = std::pair<std::int32_t, std::int32_t>;
using Table = std::unordered_map<Key, SparseMorphism, StalkPairHash>;

constexpr const char* kInputSmall = "SparseMorphism input is smaller than from_dim";

// First position of every id among the first `limit` entries of the order.
std::unordered_map<std::int32_t, std::size_t> firstPositions(const std::vector<std::int32_t>& order,
                                                             std::size_t limit) {
    std::unordered_map<std::int32_t, std::size_t> index;
    index.reserve(limit);
    for (std::size_t p = 0; p < limit; ++p) {
        // emplace leaves an existing key alone, so a repeated id keeps its first position: order
        // [4, 9, 4] gives {4: 0, 9: 1}, and the third entry's data is never read as a source.
        index.emplace(order[p], p);
    }
    return index;
}

}  // namespace

// Ids pass through uint32 first, so negative ids hash by their bit pattern; the source is
// multiplied by kGolden and XORed with the target offset by kGolden.
std::size_t StalkPairHash::operator()(const Key& key) const noexcept {
    constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
    const auto from = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.first));
    const auto to = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.second));
    return static_cast<std::size_t>((from * kGolden) ^ (to + kGolden));
}

// ---------------------------------------------------------------------------
// BatchedMorphismComputer
// ---------------------------------------------------------------------------
struct BatchedMorphismComputer::Impl {
    // At least 1, since the constructor clamps zero and negative sizes (0 or -3 become 1);
    // computeBatch steps through the targets in blocks of this many.
    std::int32_t cache_block_size = 1;
    Table morphisms;
    // Sources of the stored morphisms, per target.
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> sources_by_target;

    // The stored morphisms into `target` whose source has a position in
    // `index`, as (position, morphism), in ascending position.
    std::vector<std::pair<std::size_t, const SparseMorphism*>> contributions(
        std::int32_t target, const std::unordered_map<std::int32_t, std::size_t>& index) const {
        std::vector<std::pair<std::size_t, const SparseMorphism*>> out;
        const auto it = sources_by_target.find(target);
        if (it == sources_by_target.end()) {
            return out;
        }
        // Each source appears once per target, because addMorphism appends only on a fresh insert,
        // and every listed pair has an entry in morphisms, so at() finds it.
        for (std::int32_t from : it->second) {
            const auto pos = index.find(from);
            if (pos != index.end()) {
                out.emplace_back(pos->second, &morphisms.at(Key{from, target}));
            }
        }
        // Sorting by batch position makes contributions add up in stalk_order order rather than
        // the order maps were added, so float sums do not depend on insertion history.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }
};

BatchedMorphismComputer::BatchedMorphismComputer(std::int32_t cache_block_size) : impl_(std::make_unique<Impl>()) {
    impl_->cache_block_size = cache_block_size > 0 ? cache_block_size : 1;
}

BatchedMorphismComputer::~BatchedMorphismComputer() = default;

std::int32_t BatchedMorphismComputer::cacheBlockSize() const noexcept { return impl_->cache_block_size; }

void BatchedMorphismComputer::addMorphism(std::int32_t from_stalk, std::int32_t to_stalk,
                                          const SparseMorphism& morphism) {
    morphism.validate();
    SparseMorphism copy = morphism;
    // The target's source list is looked up, and created if absent, before the insert, so a
    // failure there leaves the map table untouched; an empty list left behind contributes nothing.
    auto& sources = impl_->sources_by_target[to_stalk];
    // Replacing an existing pair keeps its single entry in the source list; only a new pair is
    // appended, and if that append throws the new map is erased so the two tables stay in step.
    const auto [it, inserted] = impl_->morphisms.insert_or_assign(Key{from_stalk, to_stalk}, std::move(copy));
    (void)it;
    if (inserted) {
        try {
            sources.push_back(from_stalk);
        } catch (...) {
            impl_->morphisms.erase(Key{from_stalk, to_stalk});
            throw;
        }
    }
}

void BatchedMorphismComputer::computeBatch(const std::vector<std::int32_t>& stalk_order,
                                           const std::vector<std::vector<float>>& stalk_data,
                                           std::vector<std::vector<float>>& results) const {
    if (stalk_data.size() != stalk_order.size()) {
        throw std::invalid_argument("stalk_order and stalk_data sizes differ");
    }
    const std::size_t n = stalk_order.size();
    // Results are reset to n empty vectors before any work, so a stalk with no incoming map in the
    // batch stays empty, and a throw leaves the earlier targets already filled.
    results.assign(n, std::vector<float>());
    const auto index = firstPositions(stalk_order, n);
    const auto block = static_cast<std::size_t>(impl_->cache_block_size);
    std::vector<float> r;
    // Blocking only groups the targets; j still runs from 0 to n-1 in order, so the block size
    // does not change the results.
    for (std::size_t lo = 0; lo < n; lo += block) {
        const std::size_t hi = std::min(n, lo + block);
        for (std::size_t j = lo; j < hi; ++j) {
            std::vector<float>& out = results[j];
            // Example: order [5, 7] with maps 5→7 and 7→7 gives results[1] = M(5→7)·data[0] +
            // M(7→7)·data[1] and leaves results[0] empty.
            for (const auto& [pos, m] : impl_->contributions(stalk_order[j], index)) {
                const std::vector<float>& input = stalk_data[pos];
                // Shorter inputs are refused before the multiply; longer ones are accepted and
                // their extra values ignored by this check.
                if (input.size() < static_cast<std::size_t>(m->from_dim)) {
                    throw std::invalid_argument(kInputSmall);
                }
                // Stored maps were validated when they were added.
                r.assign(static_cast<std::size_t>(m->to_dim), 0.0f);
                m->multiplyValidated(input.data(), r.data());
                // The first contribution sets the output's length; later ones must produce the
                // same length.
                if (out.empty()) {
                    out = r;
                } else if (r.size() != out.size()) {
                    throw std::invalid_argument("Batched morphism outputs for a stalk have inconsistent dimensions");
                } else {
                    for (std::size_t e = 0; e < r.size(); ++e) {
                        out[e] = out[e] + r[e];
                    }
                }
            }
        }
    }
}

void BatchedMorphismComputer::computeBatchSIMD(const std::vector<std::int32_t>& stalk_order,
                                               const std::vector<const float*>& inputs,
                                               const std::vector<float*>& outputs, std::int32_t num_stalks) const {
    // Only the first num_stalks entries of the three vectors are used; longer vectors are allowed.
    if (num_stalks < 0 || stalk_order.size() < static_cast<std::size_t>(num_stalks) ||
        inputs.size() < static_cast<std::size_t>(num_stalks) || outputs.size() < static_cast<std::size_t>(num_stalks)) {
        throw std::invalid_argument("SIMD batch inputs are smaller than num_stalks");
    }
    const auto n = static_cast<std::size_t>(num_stalks);
    const auto index = firstPositions(stalk_order, n);
    std::vector<float> r;
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t t = stalk_order[j];
        // width is the largest to_dim among all stored maps into t, including maps whose source is
        // not in this batch, so the caller's buffer for t must hold that many floats.
        std::int32_t width = 0;
        const auto sources = impl_->sources_by_target.find(t);
        if (sources != impl_->sources_by_target.end()) {
            for (std::int32_t from : sources->second) {
                width = std::max(width, impl_->morphisms.at(Key{from, t}).to_dim);
            }
        }
        // With no map into t the output pointer is neither read nor checked, so it may be null.
        if (width == 0) {
            continue;
        }
        float* out = outputs[j];
        if (out == nullptr) {
            throw std::invalid_argument("SIMD batch output pointer is null");
        }
        // The output is zeroed over the full width even when no source of t is in the batch, so
        // such targets come out as width zeros.
        std::fill(out, out + width, 0.0f);
        for (const auto& [pos, m] : impl_->contributions(t, index)) {
            // A raw input pointer carries no length, so nothing here compares it with from_dim.
            const float* in = inputs[pos];
            if (in == nullptr) {
                throw std::invalid_argument("SIMD batch input pointer is null");
            }
            r.assign(static_cast<std::size_t>(m->to_dim), 0.0f);
            if (m->to_dim > 0) {
                m->multiplyValidated(in, r.data());
            }
            // count equals to_dim, since width is the maximum; maps with a smaller to_dim add into
            // a prefix of the output instead of raising the mismatch computeBatch raises.
            const std::size_t count = std::min(static_cast<std::size_t>(m->to_dim), static_cast<std::size_t>(width));
            for (std::size_t e = 0; e < count; ++e) {
                out[e] = out[e] + r[e];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// MorphismCompositionOptimizer
// ---------------------------------------------------------------------------
struct MorphismCompositionOptimizer::Impl {
    Table morphisms;
    Table composed;
};

MorphismCompositionOptimizer::MorphismCompositionOptimizer() : impl_(std::make_unique<Impl>()) {}

MorphismCompositionOptimizer::~MorphismCompositionOptimizer() = default;

void MorphismCompositionOptimizer::addMorphism(std::int32_t from, std::int32_t to, const SparseMorphism& morphism) {
    morphism.validate();
    // A second map for the same pair replaces the first; chains registered earlier keep the
    // composition they were built from.
    impl_->morphisms.insert_or_assign(Key{from, to}, morphism);
}

namespace {

// second * first for two valid maps.
SparseMorphism composeValid(const SparseMorphism& first, const SparseMorphism& second) {
    // second follows first, so second's input dimension must equal first's output dimension; the
    // result maps first.from_dim to second.to_dim with one row per row of second.
    if (second.from_dim != first.to_dim) {
        throw std::invalid_argument("Morphism composition dimension mismatch");
    }
    SparseMorphism result;
    result.from_dim = first.from_dim;
    result.to_dim = second.to_dim;
    result.row_ptr.reserve(static_cast<std::size_t>(second.to_dim) + 1);
    result.row_ptr.push_back(0);

    const std::int32_t* const frp = first.row_ptr.data();
    const std::int32_t* const fci = first.col_idx.data();
    const float* const fv = first.values.data();
    const std::int32_t* const srp = second.row_ptr.data();
    const std::int32_t* const sci = second.col_idx.data();
    const float* const sv = second.values.data();
    const auto width = static_cast<std::size_t>(first.from_dim);

    // Products per output row: their total bounds the result (reserved up
    // to a cap, so that heavy cancellation does not reserve far more than it
    // needs) and their maximum bounds the distinct columns of one row.
    std::uint64_t products = 0;
    std::uint64_t row_most = 0;
    // Example: a row of second naming two rows of first with 3 and 4 entries counts 7 products, so
    // that row has at most 7 distinct columns.
    for (std::int32_t i = 0; i < second.to_dim; ++i) {
        std::uint64_t row = 0;
        for (std::int32_t k = srp[i]; k < srp[i + 1]; ++k) {
            const std::int32_t mid = sci[k];
            row += static_cast<std::uint64_t>(frp[mid + 1] - frp[mid]);
        }
        products += row;
        row_most = std::max(row_most, row);
    }
    // cap also cannot exceed the dense size width × to_dim; above 2^26 entries nothing is reserved
    // and the vectors grow as rows are appended.
    const std::uint64_t cap = std::min<std::uint64_t>(
        products, static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(second.to_dim));
    if (cap <= (std::uint64_t{1} << 26)) {
        result.col_idx.reserve(static_cast<std::size_t>(cap));
        result.values.reserve(static_cast<std::size_t>(cap));
    }

    // Dense accumulator over the columns of first: each column accumulates
    // its products in encounter order (as a per-row table keyed by column
    // would), starting from the first product (0.0 + p is p for every p but
    // -0.0, and zeros are dropped either way).  A bitmap marks the row's
    // columns and a summary bitmap marks the non-empty bitmap words, so the
    // row's columns come out ascending from a scan of the summary words they
    // span; when those are many compared with the row's columns, the list of
    // touched columns is sorted instead.  Everything is cleared as it is read.
    const std::size_t words = (width + 63) / 64;
    // Scratch arrays sized min(row_most, width) hold every distinct column of any row, so tp, rc
    // and rv cannot be written past their end.
    const std::size_t row_room = static_cast<std::size_t>(std::min<std::uint64_t>(row_most, width));
    std::vector<float> acc(width, 0.0f);
    std::vector<std::uint64_t> bits(words, 0);
    std::vector<std::uint64_t> summary((words + 63) / 64, 0);
    std::vector<std::int32_t> touched(row_room);
    std::vector<std::int32_t> row_cols(row_room);
    std::vector<float> row_vals(row_room);
    float* const accp = acc.data();
    std::uint64_t* const bitp = bits.data();
    std::uint64_t* const sump = summary.data();
    std::int32_t* const tp = touched.data();
    std::int32_t* const rc = row_cols.data();
    float* const rv = row_vals.data();

    for (std::int32_t i = 0; i < second.to_dim; ++i) {
        std::size_t count = 0;
        std::size_t lo = width;
        std::size_t hi = 0;
        for (std::int32_t k = srp[i]; k < srp[i + 1]; ++k) {
            const std::int32_t mid = sci[k];
            const float b = sv[k];
            const std::int32_t fe = frp[mid + 1];
            for (std::int32_t q = frp[mid]; q < fe; ++q) {
                const auto c = static_cast<std::size_t>(fci[q]);
                const float p = fv[q] * b;
                // Column c sits in bitmap word c >> 6 and that word in summary word c >> 12;
                // column 9000 is bit 40 of word 140, marked as bit 12 of summary word 2.
                const std::size_t w = c >> 6;
                const std::uint64_t bit = std::uint64_t{1} << (c & 63);
                if ((bitp[w] & bit) == 0) {
                    bitp[w] |= bit;
                    sump[w >> 6] |= std::uint64_t{1} << (w & 63);
                    accp[c] = p;
                    tp[count++] = static_cast<std::int32_t>(c);
                    lo = std::min(lo, c);
                    hi = std::max(hi, c);
                } else {
                    accp[c] = accp[c] + p;
                }
            }
        }
        std::size_t kept = 0;
        // Stores every column and keeps it only when its sum is not an exact
        // zero (+0.0 and -0.0 are dropped, NaN stays).
        const auto emit = [&](std::size_t c) {
            const float v = accp[c];
            rc[kept] = static_cast<std::int32_t>(c);
            rv[kept] = v;
            // rc and rv are written unconditionally and kept advances only for a nonzero sum, so a
            // dropped column's slot is overwritten by the next column.
            kept += static_cast<std::size_t>(v != 0.0f);
        };
        if (count > 0) {
            const std::size_t s_lo = lo >> 12;
            const std::size_t s_hi = hi >> 12;
            // Example: columns 5, 70 and 9000 span summary words 0..2, and 2 < 12, so the bitmaps
            // are scanned; columns 0 and 100000 span summary words 0..24, and 24 is not below 8,
            // so the two touched columns are sorted.
            if (s_hi - s_lo < 4 * count) {
                for (std::size_t sw = s_lo; sw <= s_hi; ++sw) {
                    std::uint64_t marks = sump[sw];
                    // Every marked word of the row lies in summary words s_lo..s_hi because lo and
                    // hi bound its columns, so clearing them as they are read leaves all bitmaps
                    // zero for the next row.
                    sump[sw] = 0;
                    while (marks != 0) {
                        const std::size_t w = sw * 64 + static_cast<std::size_t>(__builtin_ctzll(marks));
                        marks &= marks - 1;
                        std::uint64_t word = bitp[w];
                        bitp[w] = 0;
                        while (word != 0) {
                            emit(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
                            word &= word - 1;
                        }
                    }
                }
            } else {
                std::sort(tp, tp + count);
                for (std::size_t t = 0; t < count; ++t) {
                    const auto c = static_cast<std::size_t>(tp[t]);
                    // Clearing whole words is correct here because every bit set in them belongs
                    // to this row's touched columns.
                    bitp[c >> 6] = 0;
                    sump[c >> 12] = 0;
                    emit(c);
                }
            }
        }
        // row_ptr holds int32 offsets, so the running entry count is checked before the row is
        // appended; on the throw no partial result reaches the caller.
        if (result.values.size() + kept > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::length_error("composed morphism nnz exceeds int range");
        }
        result.col_idx.insert(result.col_idx.end(), rc, rc + kept);
        result.values.insert(result.values.end(), rv, rv + kept);
        result.row_ptr.push_back(static_cast<std::int32_t>(result.values.size()));
    }
    return result;
}

}  // namespace

SparseMorphism MorphismCompositionOptimizer::compose(const SparseMorphism& first, const SparseMorphism& second) {
    // Both maps are validated on every call, unlike the stored maps, which registerChain composes
    // without rechecking.
    first.validate();
    second.validate();
    return composeValid(first, second);
}

void MorphismCompositionOptimizer::registerChain(const std::vector<std::int32_t>& stalk_chain) {
    if (stalk_chain.size() < 2) {
        return;
    }
    // Chain [a, b, c, d] looks up a→b, b→c and c→d, each among the directly added maps, never
    // among earlier compositions.
    const auto lookup = [&](std::size_t i) -> const SparseMorphism& {
        const auto it = impl_->morphisms.find(Key{stalk_chain[i - 1], stalk_chain[i]});
        if (it == impl_->morphisms.end()) {
            throw std::invalid_argument("Cannot compose a chain with a missing morphism");
        }
        return it->second;
    };
    // Stored maps are valid and every composition is valid by construction.
    const SparseMorphism& head = lookup(1);
    // A two-stalk chain stores a copy of its single map.
    if (stalk_chain.size() == 2) {
        impl_->composed.insert_or_assign(Key{stalk_chain.front(), stalk_chain.back()}, head);
        return;
    }
    // Each step puts the next link after the running map, so the stored map is
    // M(c→d)·M(b→c)·M(a→b); a missing link or a dimension mismatch throws before composed is
    // changed.
    SparseMorphism running = composeValid(head, lookup(2));
    for (std::size_t i = 3; i < stalk_chain.size(); ++i) {
        running = composeValid(running, lookup(i));
    }
    impl_->composed.insert_or_assign(Key{stalk_chain.front(), stalk_chain.back()}, std::move(running));
}

// A registered chain wins over a direct map for the same pair; with neither, a default-constructed
// SparseMorphism is returned, and every result is a copy.
SparseMorphism MorphismCompositionOptimizer::getComposed(std::int32_t from, std::int32_t to) const {
    const Key key{from, to};
    if (const auto it = impl_->composed.find(key); it != impl_->composed.end()) {
        return it->second;
    }
    if (const auto it = impl_->morphisms.find(key); it != impl_->morphisms.end()) {
        return it->second;
    }
    return SparseMorphism{};
}

}  // namespace kelvo::sheaf::morphism
