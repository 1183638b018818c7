/*
 * Implements canonical vertex-set simplices. Each constructor sorts and deduplicates its input,
 * and every other method builds its result from lists that are already sorted, so the ascending,
 * duplicate-free form holds without sorting again. isFaceOf, meet and potentialCofaces rely on
 * that order to walk or binary-search the lists. Hash and operator== rely on it so that equal sets
 * match. The contract overloads at the end only gate the plain methods through
 * detail::contractRejected.
 */
#include "core/algebra/simplex.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "core/determinism/determinism_enforcer.hpp"

namespace kelvo::algebra {

namespace detail {
// Only STRICT contracts reach the enforcer: the && short-circuits, so a contract at any other
// level is never rejected.
bool contractRejected(const core::DeterminismContract& contract) {
    return contract.level == core::DeterminismLevel::STRICT && !core::DeterminismEnforcer::canSatisfyContract(contract);
}
}  // namespace detail

std::size_t Simplex::Hash::operator()(const Simplex& s) const noexcept {
    std::uint64_t seed = 0;
    // The fold depends on order, so equal vertex sets hash alike only because the list is
    // canonical. Sign extension turns -1 into all ones before the wrap-around arithmetic.
    for (int v : s.vertices_) {
        const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        seed ^= x + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
}

// Example: {3, 1, 3} is stored as [1, 3].
Simplex::Simplex(const std::vector<int>& vertices) : vertices_(vertices) { canonicalize(); }

Simplex::Simplex(std::initializer_list<int> vertices) : vertices_(vertices) { canonicalize(); }

void Simplex::sortVertices() { std::sort(vertices_.begin(), vertices_.end()); }

void Simplex::canonicalize() {
    sortVertices();
    // std::unique only drops adjacent duplicates, which is why sorting must come first.
    vertices_.erase(std::unique(vertices_.begin(), vertices_.end()), vertices_.end());
}

bool Simplex::contains(int v) const noexcept {
    return std::find(vertices_.begin(), vertices_.end(), v) != vertices_.end();
}

int Simplex::at(std::size_t i) const {
    if (i >= vertices_.size()) throw std::out_of_range("Simplex index out of range");
    return vertices_[i];
}

bool Simplex::isFaceOf(const Simplex& other) const noexcept {
    if (other.vertices_.size() < vertices_.size()) return false;
    std::size_t i = 0, j = 0;
    // Merge walk over both sorted lists. A smaller candidate vertex is skipped, a match advances
    // both sides, and a candidate vertex greater than ours proves ours is missing. Example: [1, 3]
    // in [1, 2, 3] skips 2 and ends with i == 2 (true); [1, 4] in [1, 2, 3] exhausts the candidate
    // with i == 1 (false).
    while (i < vertices_.size() && j < other.vertices_.size()) {
        const int a = vertices_[i];
        const int b = other.vertices_[j];
        if (b < a) {
            ++j;
        } else if (a == b) {
            ++i;
            ++j;
        } else {
            return false;
        }
    }
    return i == vertices_.size();
}

std::vector<int> Simplex::verticesWithoutIndex(std::size_t pos) const {
    if (pos >= vertices_.size()) return {};
    std::vector<int> out;
    out.reserve(vertices_.size() - 1);
    // Copying in position order keeps the result sorted, so callers can store it without
    // canonicalizing.
    for (std::size_t i = 0; i < vertices_.size(); ++i)
        if (i != pos) out.push_back(vertices_[i]);
    return out;
}

std::vector<Simplex> Simplex::subsetsOfSize(std::size_t m) const {
    const std::size_t n = vertices_.size();
    std::vector<Simplex> out;
    if (m == 0 || m > n) return out;
    // One flag per vertex position (any number of vertices). The flag sequence
    // starts with the last m positions set and walks through the permutations
    // of the sequence in lexicographic order (clear before set), so the
    // subsets come out in decreasing lexicographic order of their vertices.
    std::vector<unsigned char> mask(n, 0);
    // Example with vertices [1, 2, 3] and m = 2: masks 011, 101 and 110 give [2, 3], [1, 3] and
    // [1, 2], that is C(3, 2) = 3 subsets.
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(n - m), mask.end(), 1);
    do {
        Simplex s;
        s.vertices_.reserve(m);
        for (std::size_t i = 0; i < n; ++i)
            if (mask[i]) s.vertices_.push_back(vertices_[i]);
        out.push_back(std::move(s));
    } while (std::next_permutation(mask.begin(), mask.end()));
    return out;
}

std::vector<Simplex> Simplex::faces() const {
    if (vertices_.size() <= 1) return {};
    // With n - 1 flags set, the single clear flag moves from the first position to the last, so
    // face i omits the vertex at position i.
    return subsetsOfSize(vertices_.size() - 1);
}

std::vector<Simplex> Simplex::kFaces(std::size_t k) const {
    // The empty simplex also has dimension 0, so k = 0 passes this test; the size check below then
    // returns nothing for it.
    if (dimension() < k) return {};
    if (vertices_.size() >= k + 1) return subsetsOfSize(k + 1);
    return {};
}

Simplex Simplex::boundary(std::size_t i) const {
    if (i == 0 || i > vertices_.size()) return Simplex();
    Simplex s;
    s.vertices_ = verticesWithoutIndex(i - 1);  // still canonical
    return s;
}

Simplex Simplex::faceWithoutVertex(int v) const {
    const auto it = std::find(vertices_.begin(), vertices_.end(), v);
    if (it == vertices_.end()) return Simplex();
    // The iterator offset is 0-based, hence the + 1 for boundary's 1-based position. A one-vertex
    // simplex also yields the empty simplex here, which cannot be told apart from an absent
    // vertex.
    return boundary(static_cast<std::size_t>(it - vertices_.begin()) + 1);
}

std::vector<Simplex> Simplex::facesWithoutVertices(const std::vector<int>& ids) const {
    std::vector<Simplex> out;
    for (int v : ids) {
        Simplex f = faceWithoutVertex(v);
        // The size test drops both absent ids and removals that leave nothing, as with a
        // one-vertex simplex.
        if (f.numVertices() > 0) out.push_back(std::move(f));
    }
    return out;
}

std::vector<Simplex> Simplex::cofaces(const std::vector<Simplex>& candidates) const {
    std::vector<Simplex> out;
    for (const Simplex& c : candidates)
        if (isFaceOf(c)) out.push_back(c);
    return out;
}

std::vector<Simplex> Simplex::kCofaces(std::size_t k, const std::vector<Simplex>& candidates) const {
    std::vector<Simplex> out;
    for (const Simplex& c : candidates)
        if (c.dimension() == k && isFaceOf(c)) out.push_back(c);
    return out;
}

std::vector<Simplex> Simplex::potentialCofaces(const std::vector<int>& ids) const {
    std::vector<Simplex> out;
    for (int v : ids) {
        // Only this simplex's own vertices are skipped, so an id repeated in ids yields the same
        // coface more than once.
        if (contains(v)) continue;
        Simplex s;
        s.vertices_.reserve(vertices_.size() + 1);
        // Splicing v in at its lower_bound keeps the list sorted: [1, 4] with 3 becomes [1, 3, 4].
        const auto pos = std::lower_bound(vertices_.begin(), vertices_.end(), v);
        s.vertices_.insert(s.vertices_.end(), vertices_.begin(), pos);
        s.vertices_.push_back(v);
        s.vertices_.insert(s.vertices_.end(), pos, vertices_.end());
        out.push_back(std::move(s));
    }
    return out;
}

Simplex Simplex::star(const std::vector<Simplex>& candidates) const {
    const Simplex* best = nullptr;
    for (const Simplex& c : candidates) {
        if (!isFaceOf(c)) continue;
        // The strict > keeps the earliest candidate among equal dimensions. The pointer stays
        // valid because candidates is not modified, and the chosen candidate is copied on return.
        if (best == nullptr || c.dimension() > best->dimension()) best = &c;
    }
    return best ? *best : Simplex();
}

Simplex Simplex::link(const std::vector<Simplex>& candidates) const {
    Simplex s = star(candidates);
    if (vertices_.size() <= 1) return s;  // no codimension-1 face
    Simplex first_face;
    // Example: [1, 2] with candidates [[1, 2, 3]] has star [1, 2, 3] and first face [2], so the
    // result is [2].
    first_face.vertices_ = verticesWithoutIndex(0);
    return s.meet(first_face);
}

Simplex Simplex::join(const Simplex& other) const {
    Simplex s;
    s.vertices_.reserve(vertices_.size() + other.vertices_.size());
    // The union of two sorted, duplicate-free ranges is itself sorted and duplicate-free.
    std::set_union(vertices_.begin(), vertices_.end(), other.vertices_.begin(), other.vertices_.end(),
                   std::back_inserter(s.vertices_));
    return s;
}

Simplex Simplex::meet(const Simplex& other) const {
    Simplex s;
    std::size_t i = 0, j = 0;
    // Same merge walk as isFaceOf. Matches are appended in increasing order, so the intersection
    // is canonical.
    while (i < vertices_.size() && j < other.vertices_.size()) {
        if (vertices_[i] < other.vertices_[j]) {
            ++i;
        } else if (other.vertices_[j] < vertices_[i]) {
            ++j;
        } else {
            s.vertices_.push_back(vertices_[i]);
            ++i;
            ++j;
        }
    }
    return s;
}

std::vector<int> Simplex::computeFaceIndices(std::size_t k) const {
    // The bound check comes first because verticesWithoutIndex would return an empty list for such
    // k.
    if (k >= vertices_.size()) return vertices_;
    return verticesWithoutIndex(k);
}

std::string Simplex::toString() const {
    std::string out = "[";
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(vertices_[i]);
    }
    out += "]";
    return out;
}

// Contract overloads: an unsatisfiable STRICT contract yields the empty result.
std::vector<Simplex> Simplex::faces(const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? std::vector<Simplex>{} : faces();
}
std::vector<Simplex> Simplex::kFaces(std::size_t k, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? std::vector<Simplex>{} : kFaces(k);
}
Simplex Simplex::boundary(std::size_t i, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? Simplex() : boundary(i);
}
Simplex Simplex::faceWithoutVertex(int v, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? Simplex() : faceWithoutVertex(v);
}
std::vector<Simplex> Simplex::facesWithoutVertices(const std::vector<int>& ids,
                                                   const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? std::vector<Simplex>{} : facesWithoutVertices(ids);
}
std::vector<Simplex> Simplex::cofaces(const std::vector<Simplex>& cand, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? std::vector<Simplex>{} : cofaces(cand);
}
std::vector<Simplex> Simplex::kCofaces(std::size_t k, const std::vector<Simplex>& cand,
                                       const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? std::vector<Simplex>{} : kCofaces(k, cand);
}
std::vector<Simplex> Simplex::potentialCofaces(const std::vector<int>& ids, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? std::vector<Simplex>{} : potentialCofaces(ids);
}
Simplex Simplex::star(const std::vector<Simplex>& cand, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? Simplex() : star(cand);
}
Simplex Simplex::link(const std::vector<Simplex>& cand, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? Simplex() : link(cand);
}
Simplex Simplex::join(const Simplex& other, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? Simplex() : join(other);
}
Simplex Simplex::meet(const Simplex& other, const core::DeterminismContract& c) const {
    return detail::contractRejected(c) ? Simplex() : meet(other);
}

Simplex join(const Simplex& a, const Simplex& b) { return a.join(b); }

std::vector<Simplex> generateAllFaces(const Simplex& s) { return s.faces(); }

}  // namespace kelvo::algebra
