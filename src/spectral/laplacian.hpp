#pragma once
// Combinatorial Laplacians of simplicial and cellular complexes and the
// spectral queries on them.
//
// For every dimension d the up Laplacian B_{d+1} B_{d+1}^T, the down
// Laplacian B_d^T B_d and their sum, the Hodge Laplacian (which is also "the"
// Laplacian of dimension d), as dense n_d x n_d matrices.  B_d is the signed
// incidence between the cells of dimension d - 1 (rows) and d (columns), in
// the cells' order: simplices sorted by dimension then lexicographically,
// cellular complexes in their own storage order (grouped or not).
//
// Every query decomposes the Laplacian afresh with the converging symmetric
// eigensolver; nothing is cached.
#include <cstdint>
#include <vector>

#include "core/algebra/cellular_complex.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "spectral/config.hpp"
#include "spectral/eigensolver.hpp"
#include "spectral/incidence.hpp"

namespace kelvo::spectral {

class Laplacian {
public:
    /// Empty operator: size 0, maxDimension 0, no Laplacians.
    Laplacian() = default;
    explicit Laplacian(const algebra::CellularComplex& complex);
    explicit Laplacian(const algebra::SimplicialComplex& complex);
    /// Builds, then the accelerator gate: at `config.threshold` cells or more
    /// the process-wide host state is created once; it never reports a ready
    /// device, so the result is always the CPU one.
    Laplacian(const algebra::CellularComplex& complex, const LaplacianConfig& config);
    Laplacian(const algebra::SimplicialComplex& complex, const LaplacianConfig& config);

    std::uint64_t size() const noexcept { return num_cells_; }
    std::int32_t maxDimension() const noexcept { return max_dimension_; }

    /// Copies of the Laplacians of dimension d; std::out_of_range "Dimension
    /// out of range" unless 0 <= d < maxDimension() + 1 after a build (always
    /// on an empty operator).
    Matrix getLaplacian(std::int32_t dimension) const;
    Matrix getUpLaplacian(std::int32_t dimension) const;
    Matrix getDownLaplacian(std::int32_t dimension) const;
    Matrix getHodgeLaplacian(std::int32_t dimension) const;

    /// Replace everything an earlier build left.  buildBoundaryMatrices alone
    /// leaves the Laplacians as they were until computeAllLaplacians runs.
    void buildBoundaryMatrices(const algebra::SimplicialComplex& complex);
    void buildBoundaryMatrices(const algebra::CellularComplex& complex);
    void computeAllLaplacians();
    /// Same as computeAllLaplacians (there is no device path).
    void computeAllLaplaciansGpu();
    void buildFromCellular(const algebra::CellularComplex& complex);
    void buildFromComplex(const algebra::SimplicialComplex& complex);

    /// Transpose (n rows of m entries for an m x n matrix; n is the length of
    /// the first row).
    Matrix computeMatrixTranspose(const Matrix& a) const;
    /// A * B with result[i][j] summed over ascending k.
    Matrix computeMatrixProduct(const Matrix& a, const Matrix& b) const;

    /// Eigenvector rows of the symmetrised A; `eigenvalues` receives the
    /// ascending eigenvalues.  Non-square A: std::invalid_argument
    /// "eigendecomposition requires a square matrix".
    Matrix computeEigendecomposition(const Matrix& a, std::vector<double>& eigenvalues) const;

    /// The k smallest eigenvalues of dimension d (all when k is 0 or too large).
    std::vector<double> eigenvalues(std::int32_t dimension, std::uint64_t k) const;
    std::vector<double> spectrum(std::int32_t dimension) const;
    /// [second - first eigenvalue], or [0.0] with fewer than two.
    std::vector<double> computeSpectralGap(std::int32_t dimension) const;
    /// sqrt(max(0, gap / 2)) for every dimension 0..maxDimension().
    std::vector<double> computeCheegerConstants() const;
    /// [number of eigenvalues below -1e-10]: a Laplacian is positive
    /// semidefinite, so rounding around 0 is not counted as negative.
    std::vector<std::int32_t> computeMorseIndex(std::int32_t dimension) const;
    /// Eigenvector rows of the k smallest eigenvalues (all when k is 0).
    Matrix eigenvectors(std::int32_t dimension, std::uint64_t k) const;
    /// One row per cell of dimension d holding entry c of each of the first
    /// target_dim eigenvectors (all when target_dim is 0).
    Matrix computeEmbedding(std::int32_t dimension, std::uint64_t target_dim) const;
    /// exp(-t L) = sum_k V_k exp(-t l_k) V_k^T, summed in k, i, j order.
    Matrix heatKernel(std::int32_t dimension, double t) const;
    /// Columns 1..min(target_dim, N - 1) of heatKernel(0, 1.0), each as a row.
    Matrix computeDiffusionMap(std::uint64_t target_dim) const;
    /// N rows of one entry: heatKernel(d, t) times `initial` (entries beyond N
    /// ignored, missing ones left out), summed in ascending j.
    Matrix heatFlow(const std::vector<double>& initial, std::int32_t dimension, double t) const;

private:
    // Sparse rows: row r holds entries[offsets[r] .. offsets[r + 1]).
    struct SparseRows {
        std::vector<std::size_t> offsets{0};
        std::vector<detail::SparseEntry> entries;
    };

    // The sparse signed incidence of the last build, by column (cell); dense
    // boundary and coboundary matrices are never formed.
    detail::Incidence incidence_;
    std::uint64_t num_cells_ = 0;
    std::int32_t max_dimension_ = 0;
    LaplacianConfig config_;

    // What computeAllLaplacians derived, per dimension d: the size n_d, and
    // for every d-cell (by its position among the d-cells) its faces among
    // the (d-1)-cells (its column of B_d) and its cofaces among the
    // (d+1)-cells (its row of B_{d+1}), each with its non-zero incidence.
    // Each getter writes its dense matrix row by row from these: row i of the
    // up part sums b_ic b_jc over the cofaces c of cell i and their faces j,
    // row i of the down part sums b_fi b_fj over the faces f of cell i and
    // their cofaces j.  Every row is filled while it is in cache, and beyond
    // writing the n_d^2 entries the work is one product per pair of faces of
    // a (d+1)-cell (n_{d+1} (d+2)^2) plus one per pair of d-cofaces of a
    // (d-1)-cell.  The entries are small integers, so every sum is exact in
    // any order.
    std::vector<std::size_t> group_sizes_;
    std::vector<SparseRows> faces_;
    std::vector<SparseRows> cofaces_;

    std::size_t checkedDimension(std::int32_t dimension) const;
    Matrix assemble(std::size_t d, bool up, bool down) const;
    void applyGate();
};

}  // namespace kelvo::spectral
