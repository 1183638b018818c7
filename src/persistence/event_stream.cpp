/*
 * Computes exact Z2 persistence and replays add/remove event streams. IncrementalExactZ2 keeps
 * parallel per-simplex vectors (simplices_, columns_, pivot_row_, pivot_owner_) that share one
 * simplex index. addSimplex builds each new boundary column, reduces it against stored columns
 * found through pivot_owner_, and commits to every list together. snapshot then reads finite pairs
 * from the pivots and essential classes from empty, unkilled columns. updatePersistence replays
 * events into a hash index that counts cofaces, rebuilds the surviving simplices in insertion
 * order as a complex, and passes it through rebuildFromComplex and snapshot.
 */
#include "persistence/event_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/determinism/determinism_contract.hpp"
#include "persistence/entry_points.hpp"

namespace kelvo::persistence {

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;

namespace {

// addSimplex accepts a filtration down to the largest so far minus this slack: after 1.0, the
// value 1.0 - 5e-13 is accepted, but 0.999 is rejected.
constexpr double kFiltrationSlack = 1e-12;  // filtrations may step back by this much
// Only pairs with death > 0 are dropped. Essential pairs have infinite length and stay, and so
// does a zero-length pair at death 0.
constexpr double kShortPair = 1e-5;         // pairs shorter than this (death > 0) are dropped
// Largest index a 32-bit pair field can hold. snapshot compares the highest simplex index, n - 1,
// against it before pairIndex casts.
constexpr std::uint64_t kMaxPairIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

/// Z2 sum of two ascending columns written into `out` (cleared first).
void addColumnsInto(std::vector<std::uint64_t>& out, const std::vector<std::uint64_t>& a,
                    const std::vector<std::uint64_t>& b) {
    // Clearing first lets the caller reuse a scratch buffer. `out` must not be `a` or `b`.
    out.clear();
    out.reserve(a.size() + b.size());
    std::size_t i = 0;
    std::size_t j = 0;
    // Merge of two ascending lists in which equal entries cancel, since 1 + 1 = 0 in Z2. For
    // example, a = {1,3,5} and b = {3,4} give {1,4,5}.
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            out.push_back(a[i++]);
        } else {
            out.push_back(b[j++]);
        }
    }
    // At most one tail is non-empty, and it is larger than everything already written, so the
    // output stays ascending.
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
}

/// Makes room for one more element with geometric growth, so that the
/// following push_back cannot throw.
template <typename Vec>
void growForOneMore(Vec& v) {
    // Any reserve failure happens here, before a mutation. Capacity grows to at least 16 and
    // doubles after that.
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, 2 * v.capacity()));
}

// Unchecked narrowing: it relies on snapshot's earlier check against kMaxPairIndex.
std::int32_t pairIndex(std::uint64_t index) { return static_cast<std::int32_t>(index); }

std::int32_t pairDimension(const Simplex& s) {
    const std::size_t d = s.dimension();
    if (d > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("exact persistence simplex dimension exceeds the pair's 32-bit range");
    }
    return static_cast<std::int32_t>(d);
}

}  // namespace

namespace detail {

std::vector<std::uint64_t> symmetricDifferenceSorted(const std::vector<std::uint64_t>& a,
                                                     const std::vector<std::uint64_t>& b) {
    std::vector<std::uint64_t> out;
    addColumnsInto(out, a, b);
    return out;
}

bool simplexFiltrationOrder(const std::pair<Simplex, double>& a, const std::pair<Simplex, double>& b) {
    // Equal filtrations fall through to dimension, so a face sorts before a coface with the same
    // value. The vertex comparison makes the order total.
    if (!(a.second == b.second)) return a.second < b.second;
    const std::size_t da = a.first.dimension();
    const std::size_t db = b.first.dimension();
    if (da != db) return da < db;
    return a.first.vertices() < b.first.vertices();
}

bool canonicalPairLess(const kelvo::Pair& a, const kelvo::Pair& b) noexcept {
    if (a.dimension != b.dimension) return a.dimension < b.dimension;
    if (a.birth != b.birth) return a.birth < b.birth;
    if (a.death != b.death) return a.death < b.death;
    if (a.birth_simplex != b.birth_simplex) return a.birth_simplex < b.birth_simplex;
    return a.death_simplex < b.death_simplex;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// IncrementalExactZ2
// ---------------------------------------------------------------------------

IncrementalExactZ2::IncrementalExactZ2(std::size_t max_dim)
    : max_dim_(max_dim), max_filtration_(-std::numeric_limits<double>::infinity()) {}

// scratch_ is kept as it is, because addColumnsInto clears it before each use.
void IncrementalExactZ2::clear() noexcept {
    simplices_.clear();
    simplex_index_.clear();
    columns_.clear();
    pivot_row_.clear();
    pivot_owner_.clear();
    operations_ = 0;
    max_filtration_ = -std::numeric_limits<double>::infinity();
}

bool IncrementalExactZ2::addSimplex(const Simplex& simplex, double filtration) {
    if (simplex.numVertices() == 0) throw std::invalid_argument("exact persistence simplex must be non-empty");
    // Canonical form keeps the smallest id first.
    if (simplex.vertices().front() < 0) {
        throw std::invalid_argument("exact persistence simplex vertices must be non-negative");
    }
    if (!std::isfinite(filtration)) throw std::invalid_argument("exact persistence filtration must be finite");
    // Returns false before any state changes, so the engine stays as it was.
    if (max_filtration_ > filtration + kFiltrationSlack) return false;
    // A duplicate keeps its first index and filtration, even if the new filtration is lower.
    if (simplex_index_.find(simplex) != simplex_index_.end()) return true;

    // Index the new simplex will take. Every stored index is below it.
    const std::uint64_t k = simplices_.size();

    // Boundary column from the codimension-1 faces already present.
    std::vector<std::uint64_t> column;
    // A vertex has an empty column, so it always creates a class.
    if (simplex.numVertices() > 1) {
        const std::vector<Simplex> faces = simplex.faces();
        column.reserve(faces.size());
        for (const Simplex& face : faces) {
            const auto it = simplex_index_.find(face);
            // Absent faces are skipped silently. The boundary then holds only the faces present.
            if (it != simplex_index_.end() && it->second < k) column.push_back(it->second);
        }
        // Ascending and duplicate-free, so back() is the pivot (the largest row). The reduction
        // loop below depends on this.
        std::sort(column.begin(), column.end());
        column.erase(std::unique(column.begin(), column.end()), column.end());
    }

    // Reduce against the stored columns, always through the current pivot.
    // Every face index is below k, so pivot_owner_ (one entry per simplex)
    // already covers every pivot; the resize only guards that invariant.
    std::int64_t pivot = -1;
    std::uint64_t added = 0;
    // While another column owns the current pivot, adding that column cancels the pivot and leaves
    // a smaller largest entry. Because the pivot strictly decreases, the loop ends: either at an
    // unowned pivot, or at an empty column, which means the simplex creates a class.
    while (!column.empty()) {
        const std::uint64_t p = column.back();
        if (p >= pivot_owner_.size()) pivot_owner_.resize(p + 1, -1);
        const std::int64_t owner = pivot_owner_[p];
        if (owner < 0) {
            pivot = static_cast<std::int64_t>(p);
            break;
        }
        // Swapping keeps both buffers allocated, so the next sum can reuse them.
        addColumnsInto(scratch_, column, columns_[static_cast<std::size_t>(owner)]);
        column.swap(scratch_);
        ++added;
    }

    // Commit: everything that can throw happens before the first mutation
    // that could leave the lists out of step.
    growForOneMore(simplices_);
    // pivot_owner_ may already be long enough from the resize in the loop, so it is grown only
    // when needed.
    growForOneMore(columns_);
    growForOneMore(pivot_row_);
    if (pivot_owner_.size() < k + 1) growForOneMore(pivot_owner_);
    // The map insert is the first change. The vectors now have spare capacity, so the following
    // pushes do not reallocate.
    simplex_index_.emplace(simplex, k);
    simplices_.emplace_back(simplex, filtration);
    columns_.push_back(std::move(column));
    pivot_row_.push_back(pivot);
    if (pivot_owner_.size() < k + 1) pivot_owner_.resize(k + 1, -1);
    // Marks row `pivot` as owned, so later columns reduce against this one.
    if (pivot >= 0) pivot_owner_[static_cast<std::size_t>(pivot)] = static_cast<std::int64_t>(k);
    operations_ += added;
    max_filtration_ = std::max(max_filtration_, filtration);
    return true;
}

void IncrementalExactZ2::rebuildFromComplex(const SimplicialComplex& complex) {
    clear();
    const kelvo::core::DeterminismContract contract;
    // The list may contain one simplex more than once, at different filtrations.
    std::vector<std::pair<Simplex, double>> filtered = complex.getFilteredSimplices(contract);

    // One entry per distinct simplex, at its smallest filtration.
    std::vector<std::pair<Simplex, double>> entries;
    entries.reserve(filtered.size());
    std::unordered_map<Simplex, std::size_t, Simplex::Hash> position;
    position.reserve(2 * filtered.size());
    for (auto& entry : filtered) {
        // position maps each simplex to its first entry, and later copies only lower its
        // filtration. For example, copies at 0.3 and then 0.1 leave one entry at 0.1.
        const auto [it, inserted] = position.emplace(entry.first, entries.size());
        if (inserted) {
            entries.push_back(std::move(entry));
        } else if (entry.second < entries[it->second].second) {
            entries[it->second].second = entry.second;
        }
    }
    filtered.clear();
    // Ascending filtrations mean the slack check in addSimplex never rejects an entry. A face
    // whose filtration is higher than its coface's is still absent when the coface arrives.
    std::sort(entries.begin(), entries.end(), detail::simplexFiltrationOrder);

    simplices_.reserve(entries.size());
    simplex_index_.reserve(entries.size());
    columns_.reserve(entries.size());
    pivot_row_.reserve(entries.size());
    pivot_owner_.reserve(entries.size());
    for (const auto& entry : entries) addSimplex(entry.first, entry.second);
}

ExactPersistenceSnapshot IncrementalExactZ2::snapshot() const {
    ExactPersistenceSnapshot out;
    out.operations = operations_;
    const std::size_t n = simplices_.size();
    if (n > 0 && n - 1 > kMaxPairIndex) {
        throw std::overflow_error("exact persistence simplex index exceeds the pair's 32-bit range");
    }

    // Row i is killed when some column has it as pivot. Its class then has a finite death, so it
    // is not essential.
    std::vector<char> killed(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        if (pivot_row_[j] >= 0) killed[static_cast<std::size_t>(pivot_row_[j])] = 1;
    }

    std::vector<kelvo::Pair> pairs;
    for (std::size_t j = 0; j < n; ++j) {
        // Column j with pivot i pairs a class born at simplex i with its death at simplex j. The
        // pair's dimension is that of simplex i.
        if (pivot_row_[j] < 0) continue;
        const auto i = static_cast<std::size_t>(pivot_row_[j]);
        const Simplex& born = simplices_[i].first;
        if (born.dimension() > max_dim_) continue;
        const double birth = simplices_[i].second;
        const double death = simplices_[j].second;
        // A death below the birth can only come from the filtration slack; such pairs are skipped.
        if (birth > death) continue;
        kelvo::Pair p;
        p.birth = birth;
        p.death = death;
        p.dimension = pairDimension(born);
        p.birth_simplex = pairIndex(i);
        p.death_simplex = pairIndex(j);
        pairs.push_back(p);
    }
    for (std::size_t j = 0; j < n; ++j) {
        // Essential classes come from empty columns whose row no later column killed.
        if (!columns_[j].empty() || killed[j]) continue;
        const Simplex& s = simplices_[j].first;
        if (s.dimension() > max_dim_) continue;
        kelvo::Pair p;
        p.birth = simplices_[j].second;
        p.death = std::numeric_limits<double>::infinity();
        p.dimension = pairDimension(s);
        p.birth_simplex = pairIndex(j);
        p.death_simplex = -1;
        pairs.push_back(p);
    }

    // A total order: the list is the same whatever order the reduction
    // visited the columns in.
    std::sort(pairs.begin(), pairs.end(), detail::canonicalPairLess);
    // erase_if keeps the relative order of the pairs that remain, so the list stays canonical.
    std::erase_if(pairs, [](const kelvo::Pair& p) {
        const double length = p.death - p.birth;
        return p.death > 0.0 && -kShortPair < length && length < kShortPair;
    });
    // Betti numbers are counted after the short pairs are removed.
    out.betti_numbers = bettiNumbersFromPairs(pairs);
    out.pairs = std::move(pairs);
    return out;
}

ExactPersistenceSnapshot computeExactPersistenceZ2(const SimplicialComplex& complex, std::size_t max_dim) {
    IncrementalExactZ2 engine(max_dim);
    engine.rebuildFromComplex(complex);
    return engine.snapshot();
}

// ---------------------------------------------------------------------------
// updatePersistence
// ---------------------------------------------------------------------------

namespace {

using Outcome = kelvo::errors::ErrorResult<PersistenceResult>;

/// The complex under construction, indexed for the replay.  The complex
/// stays closed under faces (a simplex is added only after its faces, and a
/// face is never removed while a coface holds it), so "still a face of a
/// higher simplex" is the same as "some codimension-1 coface is present":
/// each entry counts its present codimension-1 cofaces.  Removal and the
/// faces-first test are then hash lookups instead of scans of the simplex
/// list, and the complex's insertion order is kept in `order`.
struct ReplayEntry {
    std::uint64_t order = 0;    // position in insertion order (later = larger)
    std::uint64_t cofaces = 0;  // present codimension-1 cofaces
};

using ReplayIndex = std::unordered_map<Simplex, ReplayEntry, Simplex::Hash>;

enum class ReplayStatus { ok, missing_face };

// For a removal: if the simplex is absent or still has a coface, nothing happens. Otherwise each
// present face loses one coface and the entry is erased. For an add, every codimension-1 face must
// already be present. For example, after {0}, {1} and {0,1}, vertex {0} has cofaces 1, and
// removing it does nothing until {0,1} is gone.
ReplayStatus replayEvent(const PersistenceEvent& event, ReplayIndex& index, std::uint64_t& next_order) {
    const Simplex& s = event.simplex;
    if (event.type != 0) {
        const auto it = index.find(s);
        if (it == index.end() || it->second.cofaces != 0) return ReplayStatus::ok;  // absent, or still a face
        if (s.numVertices() > 1) {
            for (const Simplex& face : s.faces()) {
                const auto f = index.find(face);
                if (f != index.end()) --f->second.cofaces;
            }
        }
        index.erase(it);
        return ReplayStatus::ok;
    }
    std::vector<Simplex> faces;
    if (s.numVertices() > 1) {
        faces = s.faces();
        for (const Simplex& face : faces) {
            if (index.find(face) == index.end()) return ReplayStatus::missing_face;
        }
    }
    // A duplicate add keeps its order and counters. A simplex re-added after removal gets a new,
    // later order.
    const auto [it, inserted] = index.try_emplace(s, ReplayEntry{next_order, 0});
    if (!inserted) return ReplayStatus::ok;  // already present: unchanged
    ++next_order;
    // The faces were all found by the check above, so each find succeeds.
    for (const Simplex& face : faces) ++index.find(face)->second.cofaces;
    return ReplayStatus::ok;
}

}  // namespace

Outcome updatePersistence(const std::vector<PersistenceEvent>& events, const PersistenceOptions& options) {
    Outcome checked = validatePersistenceOptions(options.max_radius, options.error_tolerance);
    if (checked.failed()) return checked;

    const auto start = std::chrono::system_clock::now();
    SimplicialComplex complex;
    try {
        ReplayIndex index;
        index.reserve(events.size());
        std::uint64_t next_order = 0;
        for (const PersistenceEvent& event : events) {
            const std::vector<int>& vertices = event.simplex.vertices();
            // An error here discards the whole replay, including the events already applied.
            if (vertices.empty() || vertices.front() < 0) {
                return Outcome::error(kelvo::errors::kPersistenceInvalidInput,
                                      "persistence event simplex must be non-empty and non-negative");
            }
            if (replayEvent(event, index, next_order) == ReplayStatus::missing_face) {
                return Outcome::error(kelvo::errors::kPersistenceInvalidInput,
                                      "persistence event stream must add simplex faces before cofaces");
            }
        }
        // Materialise the complex in insertion order; every simplex gets its
        // dimension as filtration.
        std::vector<std::pair<std::uint64_t, const Simplex*>> survivors;
        survivors.reserve(index.size());
        // The unordered map iterates in an unspecified order. Sorting by the distinct order values
        // restores insertion order.
        for (const auto& [simplex, entry] : index) survivors.emplace_back(entry.order, &simplex);
        std::sort(survivors.begin(), survivors.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        const kelvo::core::DeterminismContract contract;
        for (const auto& survivor : survivors) complex.addSimplex(*survivor.second, contract);
    } catch (const std::exception& e) {
        return Outcome::error(kelvo::errors::kPersistenceException, e.what());
    }

    ExactPersistenceSnapshot snap = computeExactPersistenceZ2(complex, static_cast<std::size_t>(options.max_dim));
    // APPROX drops pairs after the snapshot, so the Betti numbers below are recounted from what
    // remains.
    if (options.mode == PersistenceMode::APPROX) filterPairsByPersistence(snap.pairs, options.error_tolerance);

    PersistenceResult result;
    result.betti_numbers = bettiNumbersFromPairs(snap.pairs);
    result.operations = snap.operations;
    result.pair_count = snap.pairs.size();
    // Size estimate of 32 bytes per event and per pair. For example, 10 events and 4 pairs give
    // 448.
    result.memory_bytes = 32 * (static_cast<std::uint64_t>(events.size()) + result.pair_count);
    result.backend = 0;
    result.mode = static_cast<std::uint32_t>(options.mode);
    result.approximation_applied = options.mode == PersistenceMode::APPROX;
    result.approximation_tolerance = options.error_tolerance;
    result.pairs = std::move(snap.pairs);
    const auto end = std::chrono::system_clock::now();
    // Nanoseconds divided by 1e6 give milliseconds, keeping the fractional part.
    result.elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    return Outcome(std::move(result));
}

}  // namespace kelvo::persistence
