#pragma once
// The Dirac operator of a complex: the symmetric 2N x 2N block matrix
// [[0, B^T], [B, 0]] of the signed incidence B over all N cells (same order
// and signs as the Laplacians), its square [[B^T B, 0], [0, B B^T]], and
// spectral questions about them.
#include <complex>
#include <cstdint>
#include <vector>

#include "core/algebra/cellular_complex.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "spectral/eigensolver.hpp"
#include "spectral/incidence.hpp"

namespace kelvo::spectral {

using ComplexMatrix = std::vector<std::vector<std::complex<double>>>;

class DiracOperator {
public:
    /// Empty operator: every matrix empty, every index 0.
    DiracOperator() = default;
    explicit DiracOperator(const algebra::CellularComplex& complex);
    explicit DiracOperator(const algebra::SimplicialComplex& complex);

    void buildFromCellular(const algebra::CellularComplex& complex);
    void buildFromComplex(const algebra::SimplicialComplex& complex);
    /// Rebuilds the Dirac matrix and its square from the stored incidence.
    void buildDiracMatrix();

    Matrix getDirac() const { return dirac_; }
    Matrix getDiracSquared() const { return dirac_squared_; }

    /// A * B row by row: row i accumulates A[i][k] times row k of B for every
    /// non-zero A[i][k] in ascending k.
    Matrix computeMatrixProduct(const Matrix& a, const Matrix& b) const;
    /// As Laplacian::computeEigendecomposition.
    Matrix computeEigendecomposition(const Matrix& a, std::vector<double>& eigenvalues) const;

    /// Ascending eigenvalues of the Dirac matrix, the first k when 0 < k < 2N.
    std::vector<double> eigenvalues(std::uint64_t k) const;
    /// Eigenvector rows in eigenvalue order, the first k when 0 < k < 2N.
    Matrix eigenvectors(std::uint64_t k) const;

    /// Eigenvalues above 1e-10 minus eigenvalues below -1e-10.
    std::int32_t computeAtiyahSingerIndex() const;
    std::vector<std::int32_t> computeAnalyticalIndex() const { return {computeAtiyahSingerIndex()}; }
    std::vector<std::int32_t> computeTopologicalIndex() const { return {computeAtiyahSingerIndex()}; }

    /// The squared Dirac matrix with zero imaginary parts.
    ComplexMatrix getSpinorLaplacian() const;
    /// 2N x 2N with identity blocks off the diagonal and zero blocks on it.
    ComplexMatrix buildChiralityOperator() const;
    ComplexMatrix getChiralityOperator() const { return buildChiralityOperator(); }

    std::uint64_t numCells() const noexcept { return num_cells_; }
    std::int32_t maxDimension() const noexcept { return max_dimension_; }

private:
    detail::Incidence incidence_;  // sparse B by column
    Matrix dirac_;
    Matrix dirac_squared_;
    std::uint64_t num_cells_ = 0;
    std::int32_t max_dimension_ = 0;
};

}  // namespace kelvo::spectral
