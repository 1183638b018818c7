#pragma once
// The signed incidence of a complex, kept sparse: for every cell its boundary
// faces with their summed signs.  Both operators build from it; a dense
// N x N boundary matrix is never formed.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/algebra/cellular_complex.hpp"
#include "core/algebra/simplicial_complex.hpp"

namespace kelvo::spectral::detail {

/// One non-zero candidate of a sparse row or column: (index, entry).
using SparseEntry = std::pair<std::size_t, double>;

struct Incidence {
    /// Boundary column of cell c: entries[offsets[c] .. offsets[c + 1]), the
    /// (face index, entry) pairs, one per face in order of first occurrence.
    /// An entry may be 0.0 when a cellular face is listed with both signs, as
    /// the dense matrix holds it.  offsets has one element more than there are
    /// cells (a single 0 without cells).
    std::vector<std::size_t> offsets{0};
    std::vector<SparseEntry> entries;
    std::vector<std::int32_t> dimensions;  ///< dimension of every cell
    std::int32_t max_dimension = -1;

    std::size_t numCells() const noexcept { return dimensions.size(); }
    const SparseEntry* begin(std::size_t c) const noexcept { return entries.data() + offsets[c]; }
    const SparseEntry* end(std::size_t c) const noexcept { return entries.data() + offsets[c + 1]; }
};

/// Incidence of a simplicial complex in the canonical order: simplices sorted
/// by dimension, then lexicographically by vertex list; the face without the
/// vertex at position j gets +1 (j even) or -1 (j odd); faces absent from the
/// complex leave no entry; among equal simplices the first position is the
/// one that faces point to.  The two texts name the operator in the length
/// errors ("<who> simplex index reserve overflows", "<who> simplex dimension
/// exceeds int range").
Incidence simplicialIncidence(const algebra::SimplicialComplex& complex, const char* who);

/// Incidence of a cellular complex in its own cell order: entry (b, c) sums
/// +1 for each even and -1 for each odd position of b in cell c's boundary;
/// indices outside the complex are ignored.
Incidence cellularIncidence(const algebra::CellularComplex& complex);

}  // namespace kelvo::spectral::detail
