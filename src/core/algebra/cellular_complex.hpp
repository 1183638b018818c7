#pragma once
// Cells and cellular complexes: cells with a dimension and an ordered list of
// boundary cell indices; boundary/coboundary matrices and homology.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "core/determinism/determinism_contract.hpp"
#include "core/error_result.hpp"

namespace kelvo::algebra {

/// A cell: its dimension and the indices of the cells in its boundary, in
/// order. Repeated entries are significant: entry j enters the boundary
/// matrix with sign +1 when j is even and -1 when j is odd.
struct Cell {
    /// Content hash: seed = dimension (sign-extended), then for each boundary
    /// entry b: seed ^= b + 0x9e3779b9 + (seed << 6) + (seed >> 2) (64-bit wrap).
    struct Hash {
        std::size_t operator()(const Cell& c) const noexcept;
    };

    int dimension = 0;          ///< never negative
    std::vector<int> boundary;  ///< cell indices, never negative

    /// Cell with an empty boundary; throws std::invalid_argument
    /// "cell dimension must be non-negative" for a negative dimension.
    explicit Cell(int dimension);

    /// Cell with a copy of `boundary`; throws std::invalid_argument
    /// "cell dimension must be non-negative" for a negative dimension, then
    /// "cell boundary indices must be non-negative" for a negative entry.
    Cell(int dimension, const std::vector<int>& boundary);

    /// Appends `index` (repeats allowed); throws std::invalid_argument
    /// "cell boundary index must be non-negative" for a negative index.
    void addBoundaryCell(int index);

    /// Removes every entry equal to `index`, keeping the order of the rest.
    void removeBoundaryCell(int index);

    /// Empties the boundary list.
    void clearBoundary() noexcept { boundary.clear(); }

    /// Same dimension and the same boundary list.
    friend bool operator==(const Cell& a, const Cell& b) noexcept {
        return a.dimension == b.dimension && a.boundary == b.boundary;
    }
    friend bool operator!=(const Cell& a, const Cell& b) noexcept { return !(a == b); }
};

/// Cells numbered from 0 in insertion order. Every addCell() stores a new
/// cell, also when an equal cell (same dimension and boundary) is present, so
/// that e.g. several vertices can exist. Boundary entries must name earlier
/// cells. A failed check leaves the complex unchanged. Not synchronized: the
/// const coboundary queries rebuild a mutable cache.
///
/// Contract-taking summaries return a failed ErrorResult (code 0x400, empty
/// message) when the contract's level is STRICT and
/// DeterminismEnforcer::canSatisfyContract rejects it.
class CellularComplex {
public:
    CellularComplex() = default;

    /// Appends a copy of `cell` and returns its index (the previous numCells()).
    /// Throws std::invalid_argument "cell dimension must be non-negative" for a
    /// negative dimension, then "cell boundary index must reference an
    /// existing cell" for an entry outside 0..numCells()-1. Clears the
    /// coboundary cache.
    int addCell(const Cell& cell);

    /// Erases cell `index`; later cells move down by one. In every remaining
    /// boundary an entry equal to `index` is dropped and larger entries are
    /// decremented (order kept). Throws std::out_of_range
    /// "Cell index out of range" for an index outside 0..numCells()-1.
    void removeCell(int index);

    /// Removes every cell.
    void clear() noexcept;

    /// Number of cells.
    std::size_t numCells() const noexcept { return cells_.size(); }

    /// Largest cell dimension; -1 when empty.
    int maxDimension() const noexcept;

    /// Ascending indices of the cells of the given dimension.
    std::vector<int> cellsOfDimension(int dimension) const;

    /// Cell at `index`; throws std::out_of_range "Cell index out of range".
    const Cell& getCell(int index) const;

    /// Copy of `cell`'s own boundary list (the cell need not belong to the complex).
    std::vector<int> getBoundary(const Cell& cell) const { return cell.boundary; }
    /// Synonym of getBoundary.
    std::vector<int> boundary(const Cell& cell) const { return cell.boundary; }

    /// Ascending indices of the cells whose boundary names the cell of the
    /// complex equal to `cell` (once per occurrence); empty when no equal cell
    /// is present. When several cells are equal, the one with the highest
    /// index answers (cells are located by content). Rebuilds the cache when needed.
    std::vector<int> getCoboundary(const Cell& cell) const;
    /// Synonym of getCoboundary.
    std::vector<int> coboundary(const Cell& cell) const { return getCoboundary(cell); }

    /// Drops the cached coboundary lists.
    void invalidateCoboundaryCache() const noexcept;

    /// Recomputes the coboundary lists of every cell.
    void rebuildCoboundaryCache() const;

    /// n x n matrix (row = boundary cell, column = cell): boundary entry j of
    /// cell c adds +1 (j even) or -1 (j odd) at (entry, c); repeats
    /// accumulate. No rows for an empty complex.
    std::vector<std::vector<double>> computeBoundaryMatrix() const;

    /// Transpose of computeBoundaryMatrix().
    std::vector<std::vector<double>> computeCoboundaryMatrix() const;

    /// Number of cells of each dimension 0..maxDimension() (empty list for an
    /// empty complex). Note: the per-dimension counts, not their alternating sum.
    errors::ErrorResult<std::vector<int>> computeEulerCharacteristic(const core::DeterminismContract& contract) const;

    /// Real Betti numbers b_0..b_maxDimension():
    /// b_k = max(0, #k-cells - rank d_k - rank d_{k+1}), ranks by Gauss-Jordan
    /// elimination with tolerance 1e-12 on the boundary submatrices between
    /// consecutive dimensions. Empty list for an empty complex.
    errors::ErrorResult<std::vector<int>> computeBettiNumbers(const core::DeterminismContract& contract) const;

private:
    void rebuildIndex();

    std::vector<Cell> cells_;
    // Content -> index; with equal cells it records the highest index.
    std::unordered_map<Cell, int, Cell::Hash> index_;
    mutable std::vector<std::vector<int>> coboundary_cache_;
    mutable bool coboundary_valid_ = false;
};

}  // namespace kelvo::algebra
