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

struct Incidence {
    /// columns[c]: (face index, entry) pairs of cell c's boundary column, one
    /// per face in order of first occurrence.  An entry may be 0.0 when a
    /// cellular face is listed with both signs, as the dense matrix holds it.
    std::vector<std::vector<std::pair<std::size_t, double>>> columns;
    std::vector<std::int32_t> dimensions;  ///< dimension of every cell
    std::int32_t max_dimension = -1;
};

/// Incidence of a simplicial complex in the canonical order: simplices sorted
/// by dimension, then lexicographically by vertex list; the face without the
/// vertex at position j gets +1 (j even) or -1 (j odd); faces absent from the
/// complex leave no entry.  The two texts name the operator in the length
/// errors ("<who> simplex index reserve overflows", "<who> simplex dimension
/// exceeds int range").
Incidence simplicialIncidence(const algebra::SimplicialComplex& complex, const char* who);

/// Incidence of a cellular complex in its own cell order: entry (b, c) sums
/// +1 for each even and -1 for each odd position of b in cell c's boundary;
/// indices outside the complex are ignored.
Incidence cellularIncidence(const algebra::CellularComplex& complex);

/// Positions of the cells of every dimension 0..max_dimension, each group in
/// ascending cell index, and every cell's position inside its group.
struct Groups {
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::size_t> position;
};
Groups groupByDimension(const Incidence& incidence);

}  // namespace kelvo::spectral::detail
