#pragma once
// Exact persistent homology over Z2 of simplicial complexes, and the
// event-stream entry point that builds a complex from add/remove events.
//
// IncrementalExactZ2 is the standard column reduction of the boundary matrix
// over Z2: simplices are appended one at a time in filtration order, the
// boundary column of each new simplex is reduced against the reduced columns
// already stored (only through their pivots), and a snapshot reads the pairs
// off the pivots at any time.
//
// Pair order: every snapshot sorts its pairs canonically by (dimension,
// birth, death, birth simplex, death simplex), a total order, so the list is
// reproducible bit for bit and does not depend on how the reduction visited
// the columns.
//
// Indices: simplex indices, pivots and pivot owners are kept in 64-bit
// integers.  The pair record stores its two simplex indices in 32 bits; a
// snapshot of an engine holding more simplices than that field can name
// throws std::overflow_error instead of truncating.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/simplex.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "core/error_result.hpp"
#include "persistence/records.hpp"

namespace kelvo::persistence {

/// One event of an update stream: type 0 adds the simplex, every other value
/// removes it.
struct PersistenceEvent {
    std::int32_t type = 0;
    kelvo::algebra::Simplex simplex;
};

namespace detail {

/// Simplex::Hash of a canonical (ascending, duplicate-free) vertex list: the
/// same value as for the Simplex holding these vertices.
std::uint64_t simplexHash(std::span<const int> vertices) noexcept;

/// Hash index from simplices to positions in an array owned by the caller.
/// Slots hold (Simplex::Hash, position); a lookup compares the stored hash,
/// then the vertex lists through the caller's accessor, so no key is stored
/// twice and faces are looked up by their bare vertex lists.  Open
/// addressing with linear probing, power-of-two capacity, at most half full;
/// erasure shifts the following cluster back (no tombstones).
class SimplexSlotIndex {
public:
    static constexpr std::uint64_t npos = ~std::uint64_t{0};

    std::size_t size() const noexcept { return size_; }
    void clear() noexcept {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
    }
    /// Room for `n` keys without rehashing.
    void reserve(std::size_t n) {
        std::size_t capacity = 16;
        while (capacity < 2 * n) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }

    /// Position of the simplex with these vertices, or npos.
    template <typename VerticesOf>
    std::uint64_t find(std::span<const int> vertices, std::uint64_t hash, const VerticesOf& vertices_of) const {
        const std::size_t slot = findSlot(vertices, hash, vertices_of);
        return slot == kNoSlot ? npos : slots_[slot].position;
    }

    /// Adds a key known to be absent.
    void insert(std::uint64_t hash, std::uint64_t position) {
        if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
        std::size_t slot = home(hash);
        while (slots_[slot].position != npos) slot = (slot + 1) & mask_;
        slots_[slot] = Slot{hash, position};
        ++size_;
    }

    /// Removes the key with these vertices; false when absent.
    template <typename VerticesOf>
    bool erase(std::span<const int> vertices, std::uint64_t hash, const VerticesOf& vertices_of) {
        std::size_t hole = findSlot(vertices, hash, vertices_of);
        if (hole == kNoSlot) return false;
        // Backward shift: move later entries of the cluster into the hole
        // whenever the hole lies on their probe path.
        std::size_t next = (hole + 1) & mask_;
        while (slots_[next].position != npos) {
            const std::size_t want = home(slots_[next].hash);
            const bool movable = ((next - want) & mask_) >= ((next - hole) & mask_);
            if (movable) {
                slots_[hole] = slots_[next];
                hole = next;
            }
            next = (next + 1) & mask_;
        }
        slots_[hole].position = npos;
        --size_;
        return true;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t position = npos;
    };
    static constexpr std::size_t kNoSlot = ~std::size_t{0};

    /// Slot where probing for `hash` starts.  Simplex::Hash of small ids is
    /// nearly sequential; a multiplicative mix spreads it over the table.
    std::size_t home(std::uint64_t hash) const noexcept {
        return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> 20) & mask_;
    }

    template <typename VerticesOf>
    std::size_t findSlot(std::span<const int> vertices, std::uint64_t hash, const VerticesOf& vertices_of) const {
        if (slots_.empty()) return kNoSlot;
        std::size_t slot = home(hash);
        while (slots_[slot].position != npos) {
            if (slots_[slot].hash == hash) {
                const std::vector<int>& other = vertices_of(slots_[slot].position);
                if (std::equal(vertices.begin(), vertices.end(), other.begin(), other.end())) return slot;
            }
            slot = (slot + 1) & mask_;
        }
        return kNoSlot;
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.position == npos) continue;
            std::size_t slot = home(s.hash);
            while (slots_[slot].position != npos) slot = (slot + 1) & mask_;
            slots_[slot] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

}  // namespace detail

/// Value of IncrementalExactZ2::snapshot and computeExactPersistenceZ2.
struct ExactPersistenceSnapshot {
    /// Canonically ordered pairs with their simplex indices (the death index
    /// of a class that never dies is -1).
    std::vector<kelvo::Pair> pairs;
    /// Entry k counts the pairs of dimension k that never die.
    std::vector<std::size_t> betti_numbers;
    /// Column additions performed by the reduction.
    std::uint64_t operations = 0;
};

/// Exact Z2 persistence engine fed simplex by simplex.  A plain movable value
/// without shared state; not synchronized.
class IncrementalExactZ2 {
public:
    /// Empty engine reporting dimensions up to `max_dim`.
    explicit IncrementalExactZ2(std::size_t max_dim = 2);

    /// Replaces the highest dimension reported by snapshot(); nothing else
    /// changes.
    void setMaxDim(std::size_t max_dim) noexcept { max_dim_ = max_dim; }
    std::size_t maxDim() const noexcept { return max_dim_; }

    /// Empties the engine (operations 0, max filtration -inf); max_dim stays.
    void clear() noexcept;

    /// Appends `simplex` at `filtration` and reduces its boundary column.
    /// Throws std::invalid_argument for an empty simplex ("exact persistence
    /// simplex must be non-empty"), a negative vertex ("exact persistence
    /// simplex vertices must be non-negative") or a NaN or infinite filtration
    /// ("exact persistence filtration must be finite").  Returns false and
    /// changes nothing when the filtration lies more than 1e-12 below the
    /// largest accepted so far; returns true without change for a simplex
    /// already present.  Faces that are not present are left out of the
    /// boundary without error (a vertex-less edge is then an essential class).
    bool addSimplex(const kelvo::algebra::Simplex& simplex, double filtration);

    /// Replaces the content by the complex: one entry per distinct simplex
    /// (its smallest filtration), added in simplexFiltrationOrder.  Every
    /// dimension is added; max_dim only limits snapshot().
    void rebuildFromComplex(const kelvo::algebra::SimplicialComplex& complex);

    /// Pairs, Betti numbers and operation count of the current content; does
    /// not change the engine.  Pairs of dimension above max_dim and pairs
    /// with death > 0 and |death - birth| < 1e-5 are left out.
    ExactPersistenceSnapshot snapshot() const;

    /// Number of simplices added.
    std::size_t size() const noexcept { return simplices_.size(); }
    /// Column additions since construction or the last clear().
    std::uint64_t operations() const noexcept { return operations_; }
    /// Largest filtration accepted so far; -inf when empty.
    double maxFiltration() const noexcept { return max_filtration_; }
    /// Reduced boundary column of simplex `k` (ascending simplex indices;
    /// empty for a simplex that created a class).  Unchecked index.
    const std::vector<std::uint64_t>& column(std::size_t k) const noexcept { return columns_[k]; }
    /// Pivot (largest index) of the reduced column of simplex `k`, -1 when the
    /// column is empty.  Unchecked index.
    std::int64_t pivotRow(std::size_t k) const noexcept { return pivot_row_[k]; }

private:
    friend kelvo::errors::ErrorResult<PersistenceResult> updatePersistence(const std::vector<PersistenceEvent>& events,
                                                                           const PersistenceOptions& options);

    /// Replaces the content by `entries` (distinct simplices), added in
    /// simplexFiltrationOrder.
    void rebuildFromEntries(std::vector<std::pair<kelvo::algebra::Simplex, double>> entries);

    /// addSimplex after the argument checks; takes the simplex by value so
    /// that callers can hand over their copy.
    bool appendChecked(kelvo::algebra::Simplex simplex, double filtration);

    std::size_t max_dim_;
    std::vector<std::pair<kelvo::algebra::Simplex, double>> simplices_;  // position = simplex index
    detail::SimplexSlotIndex simplex_index_;                             // simplex -> its index, keyed into simplices_
    std::vector<std::vector<std::uint64_t>> columns_;
    std::vector<std::int64_t> pivot_row_;    // per simplex: pivot of its reduced column, -1 when empty
    std::vector<std::int64_t> pivot_owner_;  // per simplex index: column owning it as pivot, -1 when none
    std::uint64_t operations_ = 0;
    double max_filtration_;
    std::vector<std::uint64_t> scratch_;  // reused storage of the column sums
    std::vector<int> face_;               // reused storage of one face's vertices
};

/// computeExactPersistenceZ2: a new engine with `max_dim`, rebuilt from the
/// complex, then its snapshot.
ExactPersistenceSnapshot computeExactPersistenceZ2(const kelvo::algebra::SimplicialComplex& complex,
                                                   std::size_t max_dim);

/// The event-stream entry point.  Replays `events` into a fresh complex
/// (every simplex at its dimension as filtration), requiring every added
/// simplex of dimension > 0 to arrive after all of its codimension-1 faces,
/// and returns its exact persistence.  Never throws its failures:
///   * the option messages of validatePersistenceOptions (code 0x604);
///   * code 0x604 "persistence event simplex must be non-empty and
///     non-negative" for an event without vertices or with a negative id;
///   * code 0x604 "persistence event stream must add simplex faces before
///     cofaces";
///   * code 0x600 with the text of a standard exception other than
///     std::bad_alloc raised while the events are replayed.
/// Removing an absent simplex, or one that is still a face of a higher
/// simplex, does nothing.  max_radius is only checked; mode APPROX drops
/// finite pairs shorter than error_tolerance; backend is always reported as
/// 0.  Exhausted memory (std::bad_alloc), in the replay as in the reduction,
/// propagates as it is.
/// Runs in time linear in the number of events (expected, hash lookups) plus
/// the cost of the reduction.
kelvo::errors::ErrorResult<PersistenceResult> updatePersistence(const std::vector<PersistenceEvent>& events,
                                                                const PersistenceOptions& options);

namespace detail {

/// Z2 sum of two ascending index columns (equal entries cancel); ascending.
std::vector<std::uint64_t> symmetricDifferenceSorted(const std::vector<std::uint64_t>& a,
                                                     const std::vector<std::uint64_t>& b);

/// Order of rebuildFromComplex: by filtration (when the two values differ or
/// one is NaN: a.second < b.second), then dimension, then the vertex lists
/// compared lexicographically.
bool simplexFiltrationOrder(const std::pair<kelvo::algebra::Simplex, double>& a,
                            const std::pair<kelvo::algebra::Simplex, double>& b);

/// Canonical pair order: dimension, birth, death, birth simplex, death
/// simplex (all ascending).
bool canonicalPairLess(const kelvo::Pair& a, const kelvo::Pair& b) noexcept;

}  // namespace detail

}  // namespace kelvo::persistence
