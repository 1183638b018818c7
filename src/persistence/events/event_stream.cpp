#include "persistence/events/event_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/determinism/determinism_contract.hpp"
#include "persistence/front/entry_points.hpp"

namespace kelvo::persistence {

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;

namespace {

constexpr double kFiltrationSlack = 1e-12;  // filtrations may step back by this much
constexpr double kShortPair = 1e-5;         // pairs shorter than this (death > 0) are dropped
constexpr std::uint64_t kMaxPairIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

/// Z2 sum of two ascending columns written into `out` (cleared first).
void addColumnsInto(std::vector<std::uint64_t>& out, const std::vector<std::uint64_t>& a,
                    const std::vector<std::uint64_t>& b) {
    out.clear();
    out.reserve(a.size() + b.size());
    std::size_t i = 0;
    std::size_t j = 0;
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
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
}

/// Makes room for one more element with geometric growth, so that the
/// following push_back cannot throw.
template <typename Vec>
void growForOneMore(Vec& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, 2 * v.capacity()));
}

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
    if (!(a.second == b.second)) return a.second < b.second;
    const std::size_t da = a.first.dimension();
    const std::size_t db = b.first.dimension();
    if (da != db) return da < db;
    return a.first.vertices() < b.first.vertices();
}

std::uint64_t simplexHash(std::span<const int> vertices) noexcept {
    // The same mixing as Simplex::Hash, over the same canonical vertex list.
    std::uint64_t seed = 0;
    for (const int v : vertices) {
        const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        seed ^= x + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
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

void IncrementalExactZ2::clear() noexcept {
    simplices_.clear();
    simplex_index_.clear();
    columns_.clear();
    pivot_row_.clear();
    pivot_owner_.clear();
    operations_ = 0;
    max_filtration_ = -std::numeric_limits<double>::infinity();
}

namespace {

void checkExactSimplex(const Simplex& simplex, double filtration) {
    if (simplex.numVertices() == 0) throw std::invalid_argument("exact persistence simplex must be non-empty");
    // Canonical form keeps the smallest id first.
    if (simplex.vertices().front() < 0) {
        throw std::invalid_argument("exact persistence simplex vertices must be non-negative");
    }
    if (!std::isfinite(filtration)) throw std::invalid_argument("exact persistence filtration must be finite");
}

/// Writes the vertices of `vertices` without position `skip` into `face`.
void faceWithout(const std::vector<int>& vertices, std::size_t skip, std::vector<int>& face) {
    face.clear();
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (i != skip) face.push_back(vertices[i]);
    }
}

}  // namespace

bool IncrementalExactZ2::addSimplex(const Simplex& simplex, double filtration) {
    checkExactSimplex(simplex, filtration);
    return appendChecked(simplex, filtration);
}

bool IncrementalExactZ2::appendChecked(Simplex simplex, double filtration) {
    if (max_filtration_ > filtration + kFiltrationSlack) return false;
    const auto vertices_of = [this](std::uint64_t i) -> const std::vector<int>& {
        return simplices_[static_cast<std::size_t>(i)].first.vertices();
    };
    const std::vector<int>& vertices = simplex.vertices();
    const std::uint64_t hash = detail::simplexHash(vertices);
    if (simplex_index_.find(vertices, hash, vertices_of) != detail::SimplexSlotIndex::npos) return true;

    const std::uint64_t k = simplices_.size();

    // Boundary column from the codimension-1 faces already present (looked
    // up by their vertex lists; no Simplex is built per face).
    std::vector<std::uint64_t> column;
    if (vertices.size() > 1) {
        column.reserve(vertices.size());
        for (std::size_t skip = 0; skip < vertices.size(); ++skip) {
            faceWithout(vertices, skip, face_);
            const std::uint64_t at = simplex_index_.find(face_, detail::simplexHash(face_), vertices_of);
            if (at != detail::SimplexSlotIndex::npos && at < k) column.push_back(at);
        }
        std::sort(column.begin(), column.end());
        column.erase(std::unique(column.begin(), column.end()), column.end());
    }

    // Reduce against the stored columns, always through the current pivot.
    // Every face index is below k, so pivot_owner_ (one entry per simplex)
    // already covers every pivot; the resize only guards that invariant.
    std::int64_t pivot = -1;
    std::uint64_t added = 0;
    while (!column.empty()) {
        const std::uint64_t p = column.back();
        if (p >= pivot_owner_.size()) pivot_owner_.resize(p + 1, -1);
        const std::int64_t owner = pivot_owner_[p];
        if (owner < 0) {
            pivot = static_cast<std::int64_t>(p);
            break;
        }
        addColumnsInto(scratch_, column, columns_[static_cast<std::size_t>(owner)]);
        column.swap(scratch_);
        ++added;
    }

    // Commit: everything that can throw happens before the first mutation
    // that could leave the lists out of step.
    growForOneMore(simplices_);
    growForOneMore(columns_);
    growForOneMore(pivot_row_);
    if (pivot_owner_.size() < k + 1) growForOneMore(pivot_owner_);
    simplex_index_.insert(hash, k);  // the last step that can throw
    simplices_.emplace_back(std::move(simplex), filtration);
    columns_.push_back(std::move(column));
    pivot_row_.push_back(pivot);
    if (pivot_owner_.size() < k + 1) pivot_owner_.resize(k + 1, -1);
    if (pivot >= 0) pivot_owner_[static_cast<std::size_t>(pivot)] = static_cast<std::int64_t>(k);
    operations_ += added;
    max_filtration_ = std::max(max_filtration_, filtration);
    return true;
}

void IncrementalExactZ2::rebuildFromComplex(const SimplicialComplex& complex) {
    const kelvo::core::DeterminismContract contract;
    std::vector<std::pair<Simplex, double>> filtered = complex.getFilteredSimplices(contract);

    // One entry per distinct simplex, at its smallest filtration.
    std::vector<std::pair<Simplex, double>> entries;
    entries.reserve(filtered.size());
    {
        detail::SimplexSlotIndex position;
        position.reserve(filtered.size());
        const auto vertices_of = [&entries](std::uint64_t i) -> const std::vector<int>& {
            return entries[static_cast<std::size_t>(i)].first.vertices();
        };
        for (auto& entry : filtered) {
            const std::uint64_t hash = detail::simplexHash(entry.first.vertices());
            const std::uint64_t found = position.find(entry.first.vertices(), hash, vertices_of);
            if (found == detail::SimplexSlotIndex::npos) {
                position.insert(hash, entries.size());
                entries.push_back(std::move(entry));
            } else if (entry.second < entries[static_cast<std::size_t>(found)].second) {
                entries[static_cast<std::size_t>(found)].second = entry.second;
            }
        }
    }
    filtered = {};
    rebuildFromEntries(std::move(entries));
}

void IncrementalExactZ2::rebuildFromEntries(std::vector<std::pair<Simplex, double>> entries) {
    clear();
    std::sort(entries.begin(), entries.end(), detail::simplexFiltrationOrder);
    simplices_.reserve(entries.size());
    simplex_index_.reserve(entries.size());
    columns_.reserve(entries.size());
    pivot_row_.reserve(entries.size());
    pivot_owner_.reserve(entries.size());
    for (auto& entry : entries) {
        checkExactSimplex(entry.first, entry.second);
        appendChecked(std::move(entry.first), entry.second);
    }
}

ExactPersistenceSnapshot IncrementalExactZ2::snapshot() const {
    ExactPersistenceSnapshot out;
    out.operations = operations_;
    const std::size_t n = simplices_.size();
    if (n > 0 && n - 1 > kMaxPairIndex) {
        throw std::overflow_error("exact persistence simplex index exceeds the pair's 32-bit range");
    }

    std::vector<char> killed(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        if (pivot_row_[j] >= 0) killed[static_cast<std::size_t>(pivot_row_[j])] = 1;
    }

    std::vector<kelvo::Pair> pairs;
    for (std::size_t j = 0; j < n; ++j) {
        if (pivot_row_[j] < 0) continue;
        const auto i = static_cast<std::size_t>(pivot_row_[j]);
        const Simplex& born = simplices_[i].first;
        if (born.dimension() > max_dim_) continue;
        const double birth = simplices_[i].second;
        const double death = simplices_[j].second;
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
    std::erase_if(pairs, [](const kelvo::Pair& p) {
        const double length = p.death - p.birth;
        return p.death > 0.0 && -kShortPair < length && length < kShortPair;
    });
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

/// The complex under construction.  It stays closed under faces (a simplex
/// is added only after its faces, and a face is never removed while a coface
/// holds it), so "still a face of a higher simplex" is the same as "some
/// codimension-1 coface is present": each simplex counts its present
/// codimension-1 cofaces.  Removal and the faces-first test are hash lookups,
/// so the replay takes expected constant time per event instead of a scan of
/// the simplex list.  Only the set of simplices matters to the result: the
/// reduction orders them by (filtration, dimension, vertices) itself.
struct ReplayEntry {
    Simplex simplex;
    std::uint64_t cofaces = 0;  // present codimension-1 cofaces
    bool present = false;
};

class Replay {
public:
    explicit Replay(std::size_t expected) {
        entries_.reserve(expected);
        index_.reserve(expected);
    }

    enum class Status { ok, missing_face };

private:
    struct VerticesOf {
        const std::vector<ReplayEntry>* entries;
        const std::vector<int>& operator()(std::uint64_t i) const {
            return (*entries)[static_cast<std::size_t>(i)].simplex.vertices();
        }
    };
    VerticesOf verticesOf() const { return VerticesOf{&entries_}; }

public:
    Status apply(const PersistenceEvent& event) {
        const std::vector<int>& vertices = event.simplex.vertices();
        const std::uint64_t hash = detail::simplexHash(vertices);
        const std::uint64_t at = index_.find(vertices, hash, verticesOf());
        if (event.type != 0) {
            if (at == detail::SimplexSlotIndex::npos) return Status::ok;                 // absent
            if (entries_[static_cast<std::size_t>(at)].cofaces != 0) return Status::ok;  // still a face
            collectFaces(vertices);
            for (const std::uint64_t f : faces_) --entries_[static_cast<std::size_t>(f)].cofaces;
            index_.erase(vertices, hash, verticesOf());
            ReplayEntry& gone = entries_[static_cast<std::size_t>(at)];
            gone.simplex = Simplex();
            gone.present = false;
            free_.push_back(at);
            return Status::ok;
        }
        if (!collectFaces(vertices)) return Status::missing_face;
        if (at != detail::SimplexSlotIndex::npos) return Status::ok;  // already present: unchanged
        // A failure part-way leaves the replay inconsistent; the caller then
        // drops it whole.
        std::uint64_t slot = entries_.size();
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
            entries_[static_cast<std::size_t>(slot)] = ReplayEntry{event.simplex, 0, true};
        } else {
            entries_.push_back(ReplayEntry{event.simplex, 0, true});
        }
        index_.insert(hash, slot);
        for (const std::uint64_t f : faces_) ++entries_[static_cast<std::size_t>(f)].cofaces;
        return Status::ok;
    }

    /// The present simplices, each at its dimension as filtration.
    std::vector<std::pair<Simplex, double>> takeComplex() {
        std::vector<std::pair<Simplex, double>> out;
        out.reserve(index_.size());
        for (ReplayEntry& e : entries_) {
            if (!e.present) continue;
            const double filtration = static_cast<double>(e.simplex.dimension());
            out.emplace_back(std::move(e.simplex), filtration);
        }
        return out;
    }

private:
    /// Positions of the codimension-1 faces into faces_; false when one is
    /// absent.
    bool collectFaces(const std::vector<int>& vertices) {
        faces_.clear();
        if (vertices.size() < 2) return true;
        for (std::size_t skip = 0; skip < vertices.size(); ++skip) {
            faceWithout(vertices, skip, face_);
            const std::uint64_t f = index_.find(face_, detail::simplexHash(face_), verticesOf());
            if (f == detail::SimplexSlotIndex::npos) return false;
            faces_.push_back(f);
        }
        return true;
    }

    std::vector<ReplayEntry> entries_;
    std::vector<std::uint64_t> free_;  // positions of removed entries, reused by later adds
    detail::SimplexSlotIndex index_;
    std::vector<int> face_;
    std::vector<std::uint64_t> faces_;
};

}  // namespace

Outcome updatePersistence(const std::vector<PersistenceEvent>& events, const PersistenceOptions& options) {
    Outcome checked = validatePersistenceOptions(options.max_radius, options.error_tolerance);
    if (checked.failed()) return checked;

    const auto start = std::chrono::system_clock::now();
    // The complex, with every simplex at its dimension as filtration.
    std::vector<std::pair<Simplex, double>> complex;
    try {
        Replay replay(events.size());
        for (const PersistenceEvent& event : events) {
            const std::vector<int>& vertices = event.simplex.vertices();
            if (vertices.empty() || vertices.front() < 0) {
                return Outcome::error(kelvo::errors::kPersistenceInvalidInput,
                                      "persistence event simplex must be non-empty and non-negative");
            }
            if (replay.apply(event) == Replay::Status::missing_face) {
                return Outcome::error(kelvo::errors::kPersistenceInvalidInput,
                                      "persistence event stream must add simplex faces before cofaces");
            }
        }
        complex = replay.takeComplex();
    } catch (const std::bad_alloc&) {
        throw;  // exhausted memory leaves as it is, like that of the reduction below
    } catch (const std::exception& e) {
        return Outcome::error(kelvo::errors::kPersistenceException, e.what());
    }

    IncrementalExactZ2 engine(static_cast<std::size_t>(options.max_dim));
    engine.rebuildFromEntries(std::move(complex));
    ExactPersistenceSnapshot snap = engine.snapshot();
    if (options.mode == PersistenceMode::APPROX) filterPairsByPersistence(snap.pairs, options.error_tolerance);

    PersistenceResult result;
    result.betti_numbers = bettiNumbersFromPairs(snap.pairs);
    result.operations = snap.operations;
    result.pair_count = snap.pairs.size();
    result.memory_bytes = 32 * (static_cast<std::uint64_t>(events.size()) + result.pair_count);
    result.backend = 0;
    result.mode = static_cast<std::uint32_t>(options.mode);
    result.approximation_applied = options.mode == PersistenceMode::APPROX;
    result.approximation_tolerance = options.error_tolerance;
    result.pairs = std::move(snap.pairs);
    const auto end = std::chrono::system_clock::now();
    result.elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    return Outcome(std::move(result));
}

}  // namespace kelvo::persistence
