#pragma once
// Abstract simplex: a set of integer vertex ids kept sorted and duplicate-free.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/determinism/determinism_contract.hpp"

namespace kelvo::algebra {

/// A finite set of vertex ids in canonical form (ascending, no duplicates), so
/// that equal vertex sets compare, hash and print alike. Negative ids and the
/// empty simplex are accepted (validation belongs to SimplicialComplex).
///
/// Every query with a trailing DeterminismContract returns the empty result
/// (empty list or empty simplex) without computing when the contract's level
/// is STRICT and DeterminismEnforcer::canSatisfyContract rejects it; otherwise
/// it returns exactly what the plain overload returns.
class Simplex {
public:
    /// Hash of the canonical vertex list: seed = 0, then for each vertex v
    /// (sign-extended, 64-bit wrap-around)
    /// seed ^= v + 0x9e3779b9 + (seed << 6) + (seed >> 2).
    struct Hash {
        std::size_t operator()(const Simplex& s) const noexcept;
    };

    /// The empty simplex.
    Simplex() = default;
    /// Simplex of the given ids in any order; duplicates are dropped.
    Simplex(const std::vector<int>& vertices);  // NOLINT: implicit by design
    /// Simplex of the given ids in any order; duplicates are dropped.
    Simplex(std::initializer_list<int> vertices);

    /// Sorts the vertex list ascending.
    void sortVertices();
    /// Sorts the vertex list and removes duplicates.
    void canonicalize();

    /// Number of vertices minus one; 0 for the empty simplex.
    std::size_t dimension() const noexcept { return vertices_.empty() ? 0 : vertices_.size() - 1; }
    /// Number of vertices.
    std::size_t numVertices() const noexcept { return vertices_.size(); }
    /// The canonical vertex list.
    const std::vector<int>& vertices() const noexcept { return vertices_; }
    /// Whether `v` is a vertex.
    bool contains(int v) const noexcept;
    /// Vertex at 0-based position `i`; unchecked (the caller guarantees i < numVertices()).
    int operator[](std::size_t i) const noexcept { return vertices_[i]; }
    /// Vertex at 0-based position `i`; throws std::out_of_range
    /// "Simplex index out of range" when i >= numVertices().
    int at(std::size_t i) const;
    /// True when every vertex of this simplex is a vertex of `other` (a simplex
    /// is a face of itself; the empty simplex is a face of every simplex).
    bool isFaceOf(const Simplex& other) const noexcept;

    /// Codimension-1 faces; face i omits the vertex at position i. Empty for
    /// simplices of at most one vertex.
    std::vector<Simplex> faces() const;
    std::vector<Simplex> faces(const core::DeterminismContract& contract) const;

    /// All faces of dimension k (k + 1 vertex subsets) in decreasing
    /// lexicographic order of their vertex lists; the simplex itself for its
    /// own dimension; empty when k exceeds the dimension (and for the empty
    /// simplex). Works for any number of vertices.
    std::vector<Simplex> kFaces(std::size_t k) const;
    std::vector<Simplex> kFaces(std::size_t k, const core::DeterminismContract& contract) const;

    /// Face omitting the vertex at 1-based position `i` (1 <= i <= n); the
    /// empty simplex for i = 0 or i > n.
    Simplex boundary(std::size_t i) const;
    Simplex boundary(std::size_t i, const core::DeterminismContract& contract) const;

    /// This simplex without vertex `v`; the empty simplex when `v` is absent.
    Simplex faceWithoutVertex(int v) const;
    Simplex faceWithoutVertex(int v, const core::DeterminismContract& contract) const;

    /// faceWithoutVertex for each id in order, skipping empty results.
    std::vector<Simplex> facesWithoutVertices(const std::vector<int>& vertices) const;
    std::vector<Simplex> facesWithoutVertices(const std::vector<int>& vertices,
                                              const core::DeterminismContract& contract) const;

    /// The candidates (in list order, copied) of which this simplex is a face,
    /// including candidates equal to it.
    std::vector<Simplex> cofaces(const std::vector<Simplex>& candidates) const;
    std::vector<Simplex> cofaces(const std::vector<Simplex>& candidates,
                                 const core::DeterminismContract& contract) const;

    /// cofaces() restricted to candidates of dimension k.
    std::vector<Simplex> kCofaces(std::size_t k, const std::vector<Simplex>& candidates) const;
    std::vector<Simplex> kCofaces(std::size_t k, const std::vector<Simplex>& candidates,
                                  const core::DeterminismContract& contract) const;

    /// For each id in order that is not a vertex, this simplex plus that id.
    std::vector<Simplex> potentialCofaces(const std::vector<int>& vertices) const;
    std::vector<Simplex> potentialCofaces(const std::vector<int>& vertices,
                                          const core::DeterminismContract& contract) const;

    /// The highest-dimensional candidate containing this simplex (the first
    /// one on ties); the empty simplex when none contains it.
    Simplex star(const std::vector<Simplex>& candidates) const;
    Simplex star(const std::vector<Simplex>& candidates, const core::DeterminismContract& contract) const;

    /// With s = star(candidates): s itself when this simplex has at most one
    /// vertex, otherwise meet(s, this simplex without its first vertex).
    Simplex link(const std::vector<Simplex>& candidates) const;
    Simplex link(const std::vector<Simplex>& candidates, const core::DeterminismContract& contract) const;

    /// Sorted union of the two vertex sets.
    Simplex join(const Simplex& other) const;
    Simplex join(const Simplex& other, const core::DeterminismContract& contract) const;

    /// Sorted intersection of the two vertex sets.
    Simplex meet(const Simplex& other) const;
    Simplex meet(const Simplex& other, const core::DeterminismContract& contract) const;

    /// Vertex ids of every 0-based position except `k` (all ids when k >= n).
    std::vector<int> computeFaceIndices(std::size_t k) const;

    /// "[v0, v1, ...]"; "[]" for the empty simplex.
    std::string toString() const;

    friend bool operator==(const Simplex& a, const Simplex& b) noexcept { return a.vertices_ == b.vertices_; }
    friend bool operator!=(const Simplex& a, const Simplex& b) noexcept { return !(a == b); }

private:
    std::vector<Simplex> subsetsOfSize(std::size_t m) const;
    std::vector<int> verticesWithoutIndex(std::size_t pos) const;

    std::vector<int> vertices_;
};

/// a.join(b).
Simplex join(const Simplex& a, const Simplex& b);

/// s.faces(): the codimension-1 faces only, in the same order.
std::vector<Simplex> generateAllFaces(const Simplex& s);

namespace detail {
/// True when the contract's level is STRICT and the enforcer rejects it: the
/// common test of every contract-governed algebra operation.
bool contractRejected(const core::DeterminismContract& contract);
}  // namespace detail

}  // namespace kelvo::algebra
