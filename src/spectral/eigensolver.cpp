#include "spectral/eigensolver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/cpu/cpu_features.hpp"

namespace kelvo::spectral::detail {
namespace {

void requireSquare(const Matrix& a) {
    const std::size_t n = a.size();
    for (const auto& row : a)
        if (row.size() != n) throw std::invalid_argument("eigendecomposition requires a square matrix");
}

/// Flat row-major copy of (A + A^T) / 2, formed pairwise as the Jacobi method
/// does: a[i][j] = a[j][i] = (a[i][j] + a[j][i]) * 0.5.
std::vector<double> symmetrised(const Matrix& a) {
    const std::size_t n = a.size();
    std::vector<double> s(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i * n + i] = a[i][i];
        for (std::size_t j = i + 1; j < n; ++j) s[i * n + j] = s[j * n + i] = (a[i][j] + a[j][i]) * 0.5;
    }
    return s;
}

/// One Jacobi rotation annihilating s[p][q] (p < q); `v` holds the
/// accumulated eigenvectors as columns (row-major n x n).
void rotate(std::vector<double>& s, std::vector<double>& v, std::size_t n, std::size_t p, std::size_t q) {
    const double apq = s[p * n + q];
    const double theta = 0.5 * std::atan2(apq + apq, s[q * n + q] - s[p * n + p]);
    const double c = std::cos(theta), sn = std::sin(theta);
    for (std::size_t k = 0; k < n; ++k) {
        if (k == p || k == q) continue;
        const double akp = s[k * n + p], akq = s[k * n + q];
        s[k * n + p] = s[p * n + k] = c * akp - sn * akq;
        s[k * n + q] = s[q * n + k] = sn * akp + c * akq;
    }
    const double app = s[p * n + p], aqq = s[q * n + q];
    const double sc2 = (sn + sn) * c;
    s[p * n + p] = (c * c * app - sc2 * apq) + sn * sn * aqq;
    s[q * n + q] = (sn * sn * app + sc2 * apq) + c * c * aqq;
    s[p * n + q] = s[q * n + p] = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double vkp = v[k * n + p], vkq = v[k * n + q];
        v[k * n + p] = c * vkp - sn * vkq;
        v[k * n + q] = sn * vkp + c * vkq;
    }
}

/// Ascending order of `values` with NaN after every number; equal values and
/// NaNs keep ascending index.  A total order, so sorting is well defined.
std::vector<std::size_t> ascendingOrder(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const double a = values[x], b = values[y];
        const bool an = std::isnan(a), bn = std::isnan(b);
        if (an != bn) return bn;  // numbers before NaN
        if (!an && a != b) return a < b;
        return x < y;
    });
    return order;
}

/// Result from eigenvalues `d` whose eigenvector i is row i of `rows`
/// (row-major n x n).
SymmetricEigenResult sortedFromRows(const std::vector<double>& d, const std::vector<double>& rows, std::size_t n) {
    SymmetricEigenResult out;
    const auto order = ascendingOrder(d);
    out.eigenvalues.reserve(n);
    out.eigenvectors.reserve(n);
    for (std::size_t i : order) {
        out.eigenvalues.push_back(d[i]);
        out.eigenvectors.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i * n),
                                      rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
    }
    return out;
}

/// Result from a diagonalised `s` and eigenvector columns `v`.
SymmetricEigenResult sortedFromColumns(const std::vector<double>& s, const std::vector<double>& v, std::size_t n) {
    std::vector<double> d(n), rows(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = s[i * n + i];
        for (std::size_t k = 0; k < n; ++k) rows[i * n + k] = v[k * n + i];
    }
    return sortedFromRows(d, rows, n);
}

std::vector<double> identity(std::size_t n) {
    std::vector<double> v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    return v;
}

/// Cyclic Jacobi: sweeps over every off-diagonal pair in row-major order until
/// the off-diagonal part is negligible against the matrix.
SymmetricEigenResult cyclicJacobi(const Matrix& a) {
    const std::size_t n = a.size();
    auto s = symmetrised(a);
    auto v = identity(n);
    double norm = 0.0;
    for (double x : s) norm += x * x;
    const double floor = norm * 1e-34;  // (1e-17 * ||A||_F)^2
    constexpr int kMaxSweeps = 100;
    for (int sweep = 0;; ++sweep) {
        double off = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) off += s[i * n + j] * s[i * n + j];
        if (off <= floor || off == 0.0) break;
        if (sweep == kMaxSweeps) throw std::runtime_error("eigendecomposition did not converge");
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q)
                if (s[p * n + q] != 0.0) rotate(s, v, n, p, q);
    }
    return sortedFromColumns(s, v, n);
}

/// Dot product in four interleaved partial sums: the working sums of the
/// reduction need no fixed order, and independent chains let them vectorise.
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

/// Householder reduction of the symmetric matrix held in `w` (row-major) to
/// tridiagonal form: on return d holds the diagonal, e the subdiagonal in
/// e[1..n-1] (e[0] = 0) and w the transposed orthogonal transformation (row i
/// of w is column i of Q, A = Q T Q^T).  Working on the transpose keeps every
/// inner loop on contiguous memory.
[[gnu::always_inline]] inline void tridiagonaliseImpl(std::vector<double>& w, std::vector<double>& d,
                                                      std::vector<double>& e, std::size_t n) {
    // V[r][c] of the classical column formulation is w[c * n + r].
    auto V = [&](std::size_t r, std::size_t c) -> double& { return w[c * n + r]; };
    for (std::size_t j = 0; j < n; ++j) d[j] = V(n - 1, j);
    for (std::size_t i = n - 1; i > 0; --i) {
        double scale = 0.0, h = 0.0;
        for (std::size_t k = 0; k < i; ++k) scale += std::fabs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (std::size_t j = 0; j < i; ++j) {
                d[j] = V(i - 1, j);
                V(i, j) = 0.0;
                V(j, i) = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0) g = -g;
            e[i] = scale * g;
            h -= f * g;
            d[i - 1] = f - g;
            for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                V(j, i) = f;
                g = e[j] + V(j, j) * f;
                double* col = &w[j * n];  // V(k, j) for k = 0..n-1
                for (std::size_t k = j + 1; k < i; ++k) e[k] += col[k] * f;
                e[j] = g + dot4(col + j + 1, d.data() + j + 1, i - j - 1);
            }
            f = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (std::size_t j = 0; j < i; ++j) e[j] -= hh * d[j];
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                double* col = &w[j * n];
                for (std::size_t k = j; k < i; ++k) col[k] -= (f * e[k] + g * d[k]);
                d[j] = V(i - 1, j);
                V(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    // Accumulate the transformations.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        V(n - 1, i) = V(i, i);
        V(i, i) = 1.0;
        const double h = d[i + 1];
        double* next = &w[(i + 1) * n];  // V(k, i + 1)
        if (h != 0.0) {
            for (std::size_t k = 0; k <= i; ++k) d[k] = next[k] / h;
            for (std::size_t j = 0; j <= i; ++j) {
                double* col = &w[j * n];
                const double g = dot4(next, col, i + 1);
                for (std::size_t k = 0; k <= i; ++k) col[k] -= g * d[k];
            }
        }
        for (std::size_t k = 0; k <= i; ++k) next[k] = 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = V(n - 1, j);
        V(n - 1, j) = 0.0;
    }
    V(n - 1, n - 1) = 1.0;
    e[0] = 0.0;
}

/// Implicit QL with Wilkinson-style shifts on the tridiagonal (d, e); the
/// rotations are applied to the rows of `w` (eigenvector i ends up in row i).
[[gnu::always_inline]] inline void tridiagonalQlImpl(std::vector<double>& w, std::vector<double>& d,
                                                     std::vector<double>& e, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = std::numeric_limits<double>::epsilon();
    std::vector<double> rot_c, rot_s;
    constexpr int kMaxIterations = 60;  // per eigenvalue; 2-3 is typical
    for (std::size_t l = 0; l < n; ++l) {
        tst1 = std::max(tst1, std::fabs(d[l]) + std::fabs(e[l]));
        std::size_t m = l;
        while (m < n - 1 && std::fabs(e[m]) > eps * tst1) ++m;
        if (m > l) {
            int iter = 0;
            do {
                if (++iter > kMaxIterations) throw std::runtime_error("eigendecomposition did not converge");
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = std::hypot(p, 1.0);
                if (p < 0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (std::size_t i = l + 2; i < n; ++i) d[i] -= h;
                f += h;
                p = d[m];
                double c = 1.0, c2 = 1.0, c3 = 1.0, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                rot_c.resize(n);
                rot_s.resize(n);
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = std::hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    rot_c[i] = c;
                    rot_s[i] = s;
                }
                // The sweep's rotations, applied to the eigenvector rows one
                // block of components at a time so the rows stay in cache;
                // every element sees the same rotations in the same order.
                constexpr std::size_t kBlock = 128;
                for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
                    const std::size_t k1 = std::min(n, k0 + kBlock);
                    for (std::size_t i = m; i-- > l;) {
                        const double rc = rot_c[i], rs = rot_s[i];
                        double* xi = &w[i * n];
                        double* xj = &w[(i + 1) * n];
                        for (std::size_t k = k0; k < k1; ++k) {
                            const double a = xi[k], b = xj[k];
                            xj[k] = rs * a + rc * b;
                            xi[k] = rc * a - rs * b;
                        }
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (std::fabs(e[l]) > eps * tst1);
        }
        d[l] += f;
        e[l] = 0.0;
    }
}

// The O(n^3) loops above are elementwise updates of contiguous rows (their
// sums stay sequential), so a wider vector unit gives the same bits faster.
void tridiagonaliseAndReduce(std::vector<double>& w, std::vector<double>& d, std::vector<double>& e, std::size_t n) {
    tridiagonaliseImpl(w, d, e, n);
    tridiagonalQlImpl(w, d, e, n);
}
__attribute__((target("avx2"))) void tridiagonaliseAndReduceAvx2(std::vector<double>& w, std::vector<double>& d,
                                                                 std::vector<double>& e, std::size_t n) {
    tridiagonaliseImpl(w, d, e, n);
    tridiagonalQlImpl(w, d, e, n);
}

bool hasAvx2() {
    static const bool yes = (cpu::CpuFeatureFlags::detect() & cpu::CpuFeatureFlags::AVX2) != 0;
    return yes;
}

SymmetricEigenResult tridiagonalPath(const Matrix& a) {
    const std::size_t n = a.size();
    // The symmetrised matrix is its own transpose, so it is already the
    // transposed working layout.
    auto w = symmetrised(a);
    std::vector<double> d(n), e(n);
    if (hasAvx2())
        tridiagonaliseAndReduceAvx2(w, d, e, n);
    else
        tridiagonaliseAndReduce(w, d, e, n);
    for (double x : d)
        if (!std::isfinite(x)) throw std::runtime_error("eigendecomposition did not converge");
    return sortedFromRows(d, w, n);
}

bool allFinite(const Matrix& a) {
    for (const auto& row : a)
        for (double x : row)
            if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

SymmetricEigenResult jacobiEigendecomposition(const Matrix& a, std::uint64_t max_rotations, double tolerance) {
    requireSquare(a);
    const std::size_t n = a.size();
    if (n == 0) return {};
    auto s = symmetrised(a);
    auto v = identity(n);
    if (n > 1) {
        for (std::uint64_t r = 0; r < max_rotations; ++r) {
            double best = 0.0;
            std::size_t p = 0, q = 1;
            for (std::size_t i = 0; i + 1 < n; ++i)
                for (std::size_t j = i + 1; j < n; ++j) {
                    const double m = std::fabs(s[i * n + j]);
                    if (m > best) {
                        best = m;
                        p = i;
                        q = j;
                    }
                }
            if (best <= tolerance) break;
            rotate(s, v, n, p, q);
        }
    }
    return sortedFromColumns(s, v, n);
}

SymmetricEigenResult symmetricEigendecomposition(const Matrix& a) {
    requireSquare(a);
    const std::size_t n = a.size();
    if (n == 0) return {};
    if (!allFinite(a)) return jacobiEigendecomposition(a, 128, 1e-12);
    if (n < kTridiagonalFrom) return cyclicJacobi(a);
    return tridiagonalPath(a);
}

}  // namespace kelvo::spectral::detail
