#pragma once
// Dense kernels of the tridiagonal eigensolver path: a symmetric
// matrix-vector product, a packed rank-k update and the application of
// recorded plane-rotation sweeps.  Each has a portable variant, an AVX2/FMA
// variant and an AVX-512 variant; `eigenKernels()` picks the widest one the
// host may run.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::spectral::detail {

/// One recorded sweep: rotations i = hi - 1 down to lo, each mixing rows i and
/// i + 1; its (cos, sin) pairs start at pair index `offset` of the pair list.
struct RotationSweep {
    std::uint32_t lo;
    std::uint32_t hi;
    std::size_t offset;
};

struct EigenKernels {
    /// y[0..m) += A v for the symmetric m x m matrix A whose lower triangle
    /// (diagonal included) is stored column-major in `a` with leading
    /// dimension `lda`.  The upper triangle is never read.
    void (*symvLower)(std::size_t m, const double* a, std::size_t lda, const double* v, double* y);
    /// Applies `count` sweeps in order to the strip `buf` (rows of `strip`
    /// doubles).  The rotation (c, s) on rows i, i + 1 maps
    /// (x_i, x_{i+1}) to (c x_i - s x_{i+1}, s x_i + c x_{i+1}).
    void (*rotateStrip)(const RotationSweep* sweeps, std::size_t count, const double* cs, double* buf);
    /// The same sweeps applied in place to the full rows of the row-major
    /// matrix w with row length n (for matrices narrower than a strip).
    void (*rotateRows)(const RotationSweep* sweeps, std::size_t count, const double* cs, double* w, std::size_t n);
    /// c(i, j) += alpha * sum_t xp[t * mr + i] * yp[t * nr + j] for the
    /// mr x nr block c (column-major, leading dimension ldc) and packed
    /// operands.
    void (*block)(std::size_t k, const double* xp, const double* yp, double alpha, double* c, std::size_t ldc);
    /// C += alpha X Y^T with the arguments of `rankUpdate`, by plain loops.
    void (*smallUpdate)(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* x, std::size_t xrs,
                        std::size_t xcs, const double* y, std::size_t yrs, std::size_t ycs, double* c, std::size_t ldc,
                        bool lower);
    std::size_t strip;  // columns per rotation strip
    std::size_t mr;     // rows of a `block`
    std::size_t nr;     // columns of a `block`
    bool avx2;          // the solver's own loops may use AVX2/FMA
};

/// Dot product in four interleaved partial sums: the working sums of the
/// solver need no fixed order, and independent chains let them vectorise.
[[gnu::always_inline]] inline double dot4(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    for (; k < n; ++k) s0 += a[k] * b[k];
    return (s0 + s1) + (s2 + s3);
}

/// The variant set for the running processor.
const EigenKernels& eigenKernels();
/// Every variant set the host may run, portable first (they agree up to
/// rounding).
std::vector<const EigenKernels*> runnableEigenKernels();

/// C(i, j) += alpha * sum_t X(i, t) Y(j, t) for i < m, j < n, t < k, where
/// X(i, t) = x[i * xrs + t * xcs], Y(j, t) = y[j * yrs + t * ycs] and C is
/// column-major with leading dimension ldc.  With `lower` only the entries
/// i >= j are written.
void rankUpdate(const EigenKernels& kernels, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* x,
                std::size_t xrs, std::size_t xcs, const double* y, std::size_t yrs, std::size_t ycs, double* c,
                std::size_t ldc, bool lower);

}  // namespace kelvo::spectral::detail
