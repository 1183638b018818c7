#pragma once
// Dense symmetric eigensolvers of the spectral operators.
//
// `jacobiEigendecomposition` is the classical Jacobi method with a budget of
// single rotations; when the budget ends it returns the partly diagonalised
// state without error.  `symmetricEigendecomposition` is the path every
// Laplacian and Dirac query takes: it converges (cyclic Jacobi for tiny
// matrices; for larger ones Householder tridiagonalisation, then implicit QL
// or, from 256 rows, divide and conquer) and reports a finite matrix that does
// not converge as an error.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::spectral {

/// A dense matrix: a list of rows.
using Matrix = std::vector<std::vector<double>>;

namespace detail {

/// Eigenvalues in ascending order (NaN after every number, equal values and
/// NaNs by the solver's index) and the matching unit eigenvectors as rows.
struct SymmetricEigenResult {
    std::vector<double> eigenvalues;
    Matrix eigenvectors;
};

/// Jacobi eigendecomposition of the symmetrised A ((A + A^T) / 2) with at most
/// `max_rotations` single rotations, each on the largest off-diagonal entry
/// (the first of equal maxima; NaN entries are never chosen); stops when that
/// entry is <= `tolerance`, an absolute bound (for a matrix far from 1, pass
/// a tolerance scaled as the matrix).  A matrix with a non-finite entry gives
/// NaN for every eigenvalue and eigenvector entry.  Throws
/// std::invalid_argument "eigendecomposition requires a square matrix" when a
/// row's length differs from the row count.
SymmetricEigenResult jacobiEigendecomposition(const Matrix& a, std::uint64_t max_rotations, double tolerance);

/// Converging eigendecomposition of the symmetrised A, accurate relative to
/// the matrix norm at every scale (entries far from 1 are solved at a
/// power-of-two scale near 1).  A matrix with a non-finite entry gives NaN for
/// every eigenvalue and eigenvector entry, never finite numbers.  Throws
/// std::invalid_argument for a non-square matrix, std::runtime_error
/// "eigendecomposition did not converge" when a finite matrix does not
/// converge, and std::overflow_error "eigendecomposition: an eigenvalue
/// exceeds the double range" when the spectrum of a finite matrix does not fit
/// in a double (entries near the top of the range).
SymmetricEigenResult symmetricEigendecomposition(const Matrix& a);

struct EigenKernels;  // spectral/eigen_kernels.hpp

/// The path `symmetricEigendecomposition` takes for a finite matrix from
/// kTridiagonalFrom rows on (blocked Householder tridiagonalisation, then
/// implicit QL or divide and conquer), with the given kernel set; every set
/// gives the same result up to rounding.  Throws as
/// `symmetricEigendecomposition` does.
SymmetricEigenResult tridiagonalEigendecomposition(const Matrix& a, const EigenKernels& kernels);

/// Size from which the tridiagonal path replaces cyclic Jacobi.
inline constexpr std::size_t kTridiagonalFrom = 5;

}  // namespace detail
}  // namespace kelvo::spectral
