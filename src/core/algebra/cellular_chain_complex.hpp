#pragma once
// Snapshot of a cellular complex's boundary and coboundary matrices, and the
// dense real rank routines of cellular homology.
#include <vector>

#include "core/algebra/cellular_complex.hpp"
#include "core/determinism/determinism_contract.hpp"
#include "core/error_result.hpp"

namespace kelvo::algebra {

/// Boundary and coboundary matrices of a CellularComplex taken at
/// construction; later edits of the complex do not reach it.
///
/// Contract-taking queries return a failed ErrorResult (code 0x400, empty
/// message) when the contract's level is STRICT and
/// DeterminismEnforcer::canSatisfyContract rejects it.
class CellularChainComplex {
public:
    /// Stores complex.computeBoundaryMatrix() and complex.computeCoboundaryMatrix().
    explicit CellularChainComplex(const CellularComplex& complex);

    /// Copy of the stored boundary matrix.
    std::vector<std::vector<double>> getBoundaryMatrix() const { return boundary_; }
    /// Copy of the stored coboundary matrix.
    std::vector<std::vector<double>> getCoboundaryMatrix() const { return coboundary_; }

    /// A list of exactly one number: n - rank of the whole n x n boundary
    /// matrix (all dimensions together), i.e. the dimension of its kernel.
    /// When every boundary names cells one dimension lower this is the
    /// dimension of the cycles of all dimensions combined (sum over k of
    /// dim ker d_k), e.g. 2 for a circle made of one vertex and one loop.
    /// It is not a list of per-dimension Betti numbers (use
    /// CellularComplex::computeBettiNumbers for those). 0 for an empty complex.
    errors::ErrorResult<std::vector<int>> computeBettiNumbers(const core::DeterminismContract& contract) const;

    /// For each number v of computeBettiNumbers (so exactly one list), the
    /// generator labels 0..v-1. A failed computeBettiNumbers passes its code
    /// through with an empty message.
    errors::ErrorResult<std::vector<std::vector<int>>> computeHomology(const core::DeterminismContract& contract) const;

private:
    std::vector<std::vector<double>> boundary_;
    std::vector<std::vector<double>> coboundary_;
};

namespace detail {

/// Rank by Gauss-Jordan elimination with partial pivoting (lowest row on
/// ties) and absolute tolerance 1e-12; the column count is row 0's length.
/// Leaves `matrix` in reduced form: pass a copy.
int computeMatrixRank(std::vector<std::vector<double>>& matrix);

/// |rows| x |cols| submatrix of `full`; out-of-range indices give zeros; no
/// rows when either list is empty.
std::vector<std::vector<double>> buildBoundaryMatrixForDimension(const std::vector<std::vector<double>>& full,
                                                                 const std::vector<int>& rows,
                                                                 const std::vector<int>& cols);

}  // namespace detail

}  // namespace kelvo::algebra
