/*
 * Builds the sparse signed boundary columns that both operators start from. The simplicial path
 * sorts the simplices canonically, copies their vertex lists into one flat array, then for each
 * simplex of two or more vertices drops each vertex in turn and binary-searches that face among
 * the simplices one vertex shorter, recording the face's position with sign +1 or -1 by the
 * dropped position. The cellular path keeps the complex's own cell order, walks each cell's
 * boundary list and sums the signs of a face listed more than once. Both close every column in
 * `offsets`, even an empty one.
 */
#include "spectral/incidence.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/determinism/determinism_contract.hpp"

namespace kelvo::spectral::detail {

Incidence simplicialIncidence(const algebra::SimplicialComplex& complex, const char* who) {
    using algebra::Simplex;
    const core::DeterminismContract contract;
    std::vector<Simplex> simplices = complex.getSimplices(contract);
    std::sort(simplices.begin(), simplices.end(), [](const Simplex& a, const Simplex& b) {
        if (a.dimension() != b.dimension()) return a.dimension() < b.dimension();
        return a.vertices() < b.vertices();
    });
    const std::size_t n = simplices.size();
    // This check runs before any array of n + 1 elements is allocated, so a count that near the
    // size_t limit ends in the length error naming `who`.
    if (n > std::numeric_limits<std::size_t>::max() / 2)
        throw std::length_error(std::string(who) + " simplex index reserve overflows");

    Incidence out;
    out.dimensions.assign(n, 0);
    // The order above is by vertex count, then lexicographic (the empty
    // simplex, of dimension 0, sorts before every vertex), so the simplices
    // with m vertices form one sorted range.  Their vertex lists are copied
    // into one flat array for the face look-ups.
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t dim = simplices[i].dimension();
        // Dimensions are stored as 32-bit values, so a larger one is refused here and never
        // truncated.
        if (dim > static_cast<std::size_t>(INT_MAX))
            throw std::length_error(std::string(who) + " simplex dimension exceeds int range");
        out.dimensions[i] = static_cast<std::int32_t>(dim);
        out.max_dimension = std::max(out.max_dimension, static_cast<std::int32_t>(dim));
        // A prefix sum of vertex counts: counts 1, 1, 2 give start 0, 1, 2, 4, so simplex i owns
        // flat[start[i] .. start[i + 1]).
        start[i + 1] = start[i] + simplices[i].numVertices();
    }
    std::vector<int> flat(start[n]);
    for (std::size_t i = 0; i < n; ++i)
        std::copy(simplices[i].vertices().begin(), simplices[i].vertices().end(), flat.begin() + start[i]);

    // A face of a canonical (ascending, duplicate-free) vertex list is itself
    // canonical; it is found by binary search among the simplices of its
    // vertex count, and the first of equal simplices is the one that counts.
    out.offsets.assign(n + 1, 0);
    out.entries.reserve(start[n]);
    // The sort keeps vertex counts non-decreasing, so a lower_bound on count finds where the
    // simplices of a given size begin.
    auto by_count = [](const Simplex& s, std::size_t m) { return s.numVertices() < m; };
    std::vector<int> face;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = simplices[i].numVertices();
        if (k >= 2) {
            // lo..hi is the range of simplices with k - 1 vertices; for a triangle (k = 3) it is
            // the range of edges.
            const std::size_t lo = static_cast<std::size_t>(
                std::lower_bound(simplices.begin(), simplices.end(), k - 1, by_count) - simplices.begin());
            const std::size_t hi = static_cast<std::size_t>(
                std::lower_bound(simplices.begin() + static_cast<std::ptrdiff_t>(lo), simplices.end(), k, by_count) -
                simplices.begin());
            const int* v = flat.data() + start[i];
            for (std::size_t j = 0; j < k; ++j) {
                // The face without position j: [1, 2, 5] with j = 1 gives [1, 5], which gets sign
                // -1.
                face.assign(v, v + j);
                face.insert(face.end(), v + j + 1, v + k);
                // A hand-written lower_bound over the flat array, comparing only the k - 1 entries
                // each candidate holds.
                std::size_t first = lo, last = hi;  // first position whose list is not below the face
                while (first < last) {
                    const std::size_t mid = first + (last - first) / 2;
                    const int* w = flat.data() + start[mid];
                    if (std::lexicographical_compare(w, w + (k - 1), face.begin(), face.end()))
                        first = mid + 1;
                    else
                        last = mid;
                }
                // A face that is not in the complex is skipped, leaving no entry; among equal
                // simplices `first` is the lowest position.
                if (first == hi || !std::equal(face.begin(), face.end(), flat.data() + start[first])) continue;
                out.entries.emplace_back(first, (j % 2 == 0) ? 1.0 : -1.0);
            }
        }
        // Vertices and the empty simplex (k < 2) still close their column here, with no entries.
        out.offsets[i + 1] = out.entries.size();
    }
    return out;
}

Incidence cellularIncidence(const algebra::CellularComplex& complex) {
    const std::size_t n = complex.numCells();
    Incidence out;
    out.offsets.assign(n + 1, 0);
    out.dimensions.resize(n);
    // The maximum comes from the complex itself, not from the cells read below.
    out.max_dimension = complex.maxDimension();
    for (std::size_t c = 0; c < n; ++c) {
        const auto& cell = complex.getCell(static_cast<int>(c));
        out.dimensions[c] = cell.dimension;
        const std::size_t first = out.entries.size();
        for (std::size_t j = 0; j < cell.boundary.size(); ++j) {
            const int b = cell.boundary[j];
            // Boundary indices that do not name a cell are dropped without error.
            if (b < 0 || static_cast<std::size_t>(b) >= n) continue;
            const double sign = (j % 2 == 0) ? 1.0 : -1.0;
            const auto column_begin = out.entries.begin() + static_cast<std::ptrdiff_t>(first);
            // The search covers only this cell's own column, so a repeated face sums: a boundary
            // [4, 4] gives one entry for cell 4 with +1 - 1 = 0.0, and that zero entry is kept.
            auto hit = std::find_if(column_begin, out.entries.end(),
                                    [&](const SparseEntry& e) { return e.first == static_cast<std::size_t>(b); });
            if (hit == out.entries.end())
                out.entries.emplace_back(static_cast<std::size_t>(b), sign);
            else
                hit->second += sign;
        }
        // Every column is closed, so offsets ends with n + 1 elements.
        out.offsets[c + 1] = out.entries.size();
    }
    return out;
}

}  // namespace kelvo::spectral::detail
