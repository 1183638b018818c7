/*
 * Builds the Dirac matrix of a cellular or simplicial complex from its signed incidence and
 * answers spectral questions about it. Both build paths fill incidence_, the cell count and the
 * top dimension, then buildDiracMatrix forms the dense 2N x 2N matrix and its square. The
 * eigenvalue, eigenvector and index queries run a fresh symmetric eigendecomposition of dirac_ on
 * every call; nothing is cached. The chirality operator depends only on N.
 */
#include "spectral/dirac.hpp"

#include <limits>
#include <stdexcept>

#include "core/simd/dispatch.hpp"

namespace kelvo::spectral {

DiracOperator::DiracOperator(const algebra::CellularComplex& complex) { buildFromCellular(complex); }
DiracOperator::DiracOperator(const algebra::SimplicialComplex& complex) { buildFromComplex(complex); }

void DiracOperator::buildFromCellular(const algebra::CellularComplex& complex) {
    incidence_ = detail::cellularIncidence(complex);
    num_cells_ = incidence_.numCells();
    max_dimension_ = incidence_.max_dimension;
    buildDiracMatrix();
}

void DiracOperator::buildFromComplex(const algebra::SimplicialComplex& complex) {
    incidence_ = detail::simplicialIncidence(complex, "Dirac");
    num_cells_ = incidence_.numCells();
    max_dimension_ = incidence_.max_dimension;
    buildDiracMatrix();
}

void DiracOperator::buildDiracMatrix() {
    const std::size_t n = incidence_.numCells();
    // 2 * n must fit in size_t before it sizes the matrix; a larger n would wrap to a small
    // dimension.
    if (n > std::numeric_limits<std::size_t>::max() / 2) throw std::length_error("Dirac matrix dimension overflows");
    Matrix d(2 * n, std::vector<double>(2 * n, 0.0));
    for (std::size_t c = 0; c < n; ++c)
        for (const auto* e = incidence_.begin(c); e != incidence_.end(c); ++e) {
            const auto& [f, v] = *e;
            // Incidence column c lists cell c's faces f with sign v, so B(f, c) = v lands in row n
            // + f and its transpose in column n + f.
            d[n + f][c] = v;  // lower left: B
            d[c][n + f] = v;  // upper right: B^T
        }
    // The square is taken from d before d is moved into dirac_.
    dirac_squared_ = computeMatrixProduct(d, d);
    dirac_ = std::move(d);
}

Matrix DiracOperator::computeMatrixProduct(const Matrix& a, const Matrix& b) const {
    const std::size_t m = a.size();
    // The inner size comes from a's first row, so every row of a is taken to have that length.
    const std::size_t inner = m == 0 ? 0 : a[0].size();
    const std::size_t p = b.empty() ? 0 : b[0].size();
    Matrix r(m, std::vector<double>(p, 0.0));
    simd::simd_init();
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < inner; ++k) {
            const double x = a[i][k];
            // x != x holds only for NaN, so zero entries are skipped while a NaN still spreads
            // into row i of the result.
            if (x != 0.0 || x != x) simd::SIMD.axpy(x, b[k].data(), r[i].data(), p);
        }
    return r;
}

Matrix DiracOperator::computeEigendecomposition(const Matrix& a, std::vector<double>& values) const {
    auto result = detail::symmetricEigendecomposition(a);
    values = std::move(result.eigenvalues);
    return std::move(result.eigenvectors);
}

std::vector<double> DiracOperator::eigenvalues(std::uint64_t k) const {
    std::vector<double> values;
    computeEigendecomposition(dirac_, values);
    // k = 0 or k >= 2N keeps the whole spectrum; for example, k = 3 with N = 4 keeps the 3
    // smallest of 8 values.
    if (k > 0 && k < values.size()) values.resize(k);
    return values;
}

Matrix DiracOperator::eigenvectors(std::uint64_t k) const {
    std::vector<double> values;
    Matrix rows = computeEigendecomposition(dirac_, values);
    if (k > 0 && k < rows.size()) rows.resize(k);
    return rows;
}

std::int32_t DiracOperator::computeAtiyahSingerIndex() const {
    std::int32_t index = 0;
    // Values within 1e-10 of zero do not count. For example, {-1, 0, 1, 2} gives 2 - 1 = 1.
    for (double v : eigenvalues(0)) {
        if (v > 1e-10) ++index;
        if (v < -1e-10) --index;
    }
    return index;
}

ComplexMatrix DiracOperator::getSpinorLaplacian() const {
    ComplexMatrix out;
    out.reserve(dirac_squared_.size());
    for (const auto& row : dirac_squared_) {
        std::vector<std::complex<double>> r;
        r.reserve(row.size());
        for (double x : row) r.emplace_back(x, 0.0);
        out.push_back(std::move(r));
    }
    return out;
}

ComplexMatrix DiracOperator::buildChiralityOperator() const {
    const std::size_t n = incidence_.numCells();
    if (n > std::numeric_limits<std::size_t>::max() / 2)
        throw std::length_error("Dirac chirality matrix dimension overflows");
    ComplexMatrix out(2 * n, std::vector<std::complex<double>>(2 * n));
    for (std::size_t i = 0; i < n; ++i) {
        // The diagonal blocks stay zero from value initialisation, so the matrix swaps the first N
        // coordinates with the last N.
        out[i][n + i] = {1.0, 0.0};
        out[n + i][i] = {1.0, 0.0};
    }
    return out;
}

}  // namespace kelvo::spectral
