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
#include <cstddef>
#include <cstdint>
#include <unordered_map>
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
    std::size_t max_dim_;
    std::vector<std::pair<kelvo::algebra::Simplex, double>> simplices_;  // position = simplex index
    std::unordered_map<kelvo::algebra::Simplex, std::uint64_t, kelvo::algebra::Simplex::Hash> simplex_index_;
    std::vector<std::vector<std::uint64_t>> columns_;
    std::vector<std::int64_t> pivot_row_;    // per simplex: pivot of its reduced column, -1 when empty
    std::vector<std::int64_t> pivot_owner_;  // per simplex index: column owning it as pivot, -1 when none
    std::uint64_t operations_ = 0;
    double max_filtration_;
    std::vector<std::uint64_t> scratch_;  // reused storage of the column sums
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
///   * code 0x600 with the text of a standard exception raised while the
///     events are replayed.
/// Removing an absent simplex, or one that is still a face of a higher
/// simplex, does nothing.  max_radius is only checked; mode APPROX drops
/// finite pairs shorter than error_tolerance; backend is always reported as
/// 0.  Exhausted memory during the reduction propagates as an exception.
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
