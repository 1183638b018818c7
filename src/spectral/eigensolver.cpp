#include "spectral/eigensolver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "spectral/eigen_kernels.hpp"

namespace kelvo::spectral::detail {
namespace {

void requireSquare(const Matrix& a) {
    const std::size_t n = a.size();
    for (const auto& row : a)
        if (row.size() != n) throw std::invalid_argument("eigendecomposition requires a square matrix");
}

/// Flat row-major copy of (A + A^T) / 2, formed pairwise as the Jacobi method
/// does: a[i][j] = a[j][i] = (a[i][j] + a[j][i]) * 0.5; a pair whose sum
/// overflows (entries near the top of the double range) is halved first.
/// `largest`, when given, receives the largest magnitude of the result.
std::vector<double> symmetrised(const Matrix& a, double* largest = nullptr) {
    const std::size_t n = a.size();
    std::vector<double> s(n * n);
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        s[i * n + i] = a[i][i];
        top = std::max(top, std::fabs(a[i][i]));
        for (std::size_t j = i + 1; j < n; ++j) {
            double mean = (a[i][j] + a[j][i]) * 0.5;
            if (std::isinf(mean)) mean = a[i][j] * 0.5 + a[j][i] * 0.5;
            s[i * n + j] = s[j * n + i] = mean;
            top = std::max(top, std::fabs(mean));
        }
    }
    if (largest) *largest = top;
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

double largestMagnitude(const double* x, std::size_t count) {
    double largest = 0.0;
    for (std::size_t k = 0; k < count; ++k) largest = std::max(largest, std::fabs(x[k]));
    return largest;
}

/// The power of two 2^e that brings `largest` into [1, 2) when it lies
/// outside [lo, hi]; e = 0 when it lies inside or is zero.  Scaling by a power
/// of two is exact (entries that fall below the subnormal range are
/// negligible against the largest one), and the spectrum scales with the
/// matrix.
int rangeExponent(double largest, double lo, double hi) {
    if (largest == 0.0 || (largest >= lo && largest <= hi)) return 0;
    return -std::ilogb(largest);
}

void scaleBy(double* x, std::size_t count, int exponent) {
    if (exponent == 0) return;
    for (std::size_t k = 0; k < count; ++k) x[k] = std::ldexp(x[k], exponent);
}

/// The smallest scale at which the tridiagonal path works unscaled: products
/// of two numbers of this size stay normal with a margin of 1 / epsilon.
inline double smallestUnscaled() {
    return std::sqrt(std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon());
}

/// Scales back the eigenvalues of a matrix solved at 2^exponent times its
/// scale.  A finite matrix whose spectrum leaves the double range (entries
/// near its top) cannot be reported; neither can a NaN from a solve that
/// failed.
void unscaleEigenvalues(double* d, std::size_t n, int exponent) {
    scaleBy(d, n, -exponent);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(d[i])) throw std::runtime_error("eigendecomposition did not converge");
        if (std::isinf(d[i])) throw std::overflow_error("eigendecomposition: an eigenvalue exceeds the double range");
    }
}

/// Result from a diagonalised `s` and eigenvector columns `v`; a non-zero
/// `exponent` is the power of two the matrix was solved at.
SymmetricEigenResult sortedFromColumns(const std::vector<double>& s, const std::vector<double>& v, std::size_t n,
                                       int exponent = 0) {
    std::vector<double> d(n), rows(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = s[i * n + i];
        for (std::size_t k = 0; k < n; ++k) rows[i * n + k] = v[k * n + i];
    }
    if (exponent != 0) unscaleEigenvalues(d.data(), n, exponent);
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
    double largest;
    auto s = symmetrised(a, &largest);
    // The stopping test compares sums of squares of the entries: far from 1
    // they overflow or underflow (and the test passes before any rotation),
    // so such a matrix is solved at a power-of-two scale near 1.  Up to
    // 1e100, the sum of at most 16 squares stays finite; down to 1e-100, the
    // squares that decide the test (entries down to 1e-17 of the largest)
    // stay normal numbers.
    const int exponent = rangeExponent(largest, 1e-100, 1e100);
    scaleBy(s.data(), s.size(), exponent);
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
    return sortedFromColumns(s, v, n, exponent);
}

/// Euclidean norm, rescaled when the plain sum of squares would overflow or
/// lose the small entries.
[[gnu::always_inline]] inline double norm2(const double* x, std::size_t n) {
    const double plain = dot4(x, x, n);
    if (plain >= 1e-290 && plain <= 1e290) return std::sqrt(plain);
    double scale = 0.0;
    for (std::size_t k = 0; k < n; ++k) scale = std::max(scale, std::fabs(x[k]));
    if (scale == 0.0 || !std::isfinite(scale)) return scale;
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) s += (x[k] / scale) * (x[k] / scale);
    return scale * std::sqrt(s);
}

/// Householder reflector H = I - tau v v^T with v = (1, x') such that
/// H (alpha, x) = (beta, 0): returns beta, sets tau and overwrites x with x'.
/// tau = 0 (H = I) when x is zero.
[[gnu::always_inline]] inline double makeReflector(double alpha, double* x, std::size_t len, double& tau) {
    double xnorm = norm2(x, len);
    if (xnorm == 0.0) {
        tau = 0.0;
        return alpha;
    }
    double beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
    // A tiny beta loses precision in (beta - alpha) / beta: scale up first.
    const double safmin = std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
    int rescaled = 0;
    while (std::fabs(beta) < safmin && rescaled < 20) {
        ++rescaled;
        for (std::size_t k = 0; k < len; ++k) x[k] /= safmin;
        beta /= safmin;
        alpha /= safmin;
    }
    if (rescaled > 0) beta = -std::copysign(std::hypot(alpha, norm2(x, len)), alpha);
    tau = (beta - alpha) / beta;
    const double scale = 1.0 / (alpha - beta);
    for (std::size_t k = 0; k < len; ++k) x[k] *= scale;
    for (; rescaled > 0; --rescaled) beta *= safmin;
    return beta;
}

/// Columns per panel of the blocked reduction and per block of Q; below
/// kBlockedFrom rows the panels have one column (the correction terms of wider
/// panels cost more than they save on small matrices).
constexpr std::size_t kPanel = 32;
constexpr std::size_t kBlockedFrom = 72;
constexpr std::size_t kQBlock = 64;  // reflectors per block when applying Q
inline std::size_t panelWidth(std::size_t n) { return n < kBlockedFrom ? 1 : kPanel; }

/// Blocked Householder reduction of the symmetric n x n matrix `a`
/// (column-major, both triangles on entry; only the lower one is read) to
/// tridiagonal form A = Q T Q^T, Q = H_0 H_1 ... H_{n-2}.  On return d holds
/// T's diagonal, e[0..n-2] its subdiagonal (e[n-1] = 0), column j of `a` holds
/// the reflector v_j in rows j+1..n-1 (v_j[j+1] = 1) and tau[j] its factor.
///
/// Each panel of kPanel columns (see panelWidth) is reduced against the not
/// yet updated trailing matrix with correction terms (V, W), then the trailing
/// matrix takes one rank-2k update A -= V W^T + W V^T.
[[gnu::always_inline]] inline void reduceImpl(double* a, std::size_t n, double* d, double* e, double* tau,
                                              const EigenKernels& kernels) {
    const std::size_t nb = panelWidth(n);
    std::vector<double> w(n * nb), t1(nb), t2(nb), xy, yx;
    for (std::size_t j0 = 0; j0 + 1 < n; j0 += nb) {
        const std::size_t b = std::min(nb, n - 1 - j0);
        for (std::size_t i = 0; i < b; ++i) {
            const std::size_t c = j0 + i;
            double* col = a + c * n;
            // Bring column c up to date with the panel's earlier reflectors.
            for (std::size_t t = 0; t < i; ++t) {
                const double* vt = a + (j0 + t) * n;
                const double* wt = w.data() + t * n;
                const double f1 = wt[c], f2 = vt[c];
                for (std::size_t r = c; r < n; ++r) col[r] -= vt[r] * f1 + wt[r] * f2;
            }
            d[c] = col[c];
            double tc = 0.0;
            e[c] = makeReflector(col[c + 1], col + c + 2, n - c - 2, tc);
            tau[c] = tc;
            col[c + 1] = 1.0;
            // W(:, i) = w - (tau / 2) (w^T v) v with w = tau (A v - corrections).
            const std::size_t len = n - c - 1;
            const double* v = col + c + 1;
            double* wc = w.data() + i * n + c + 1;
            std::fill(wc, wc + len, 0.0);
            if (tc == 0.0) continue;
            kernels.symvLower(len, a + (c + 1) * n + c + 1, n, v, wc);
            for (std::size_t t = 0; t < i; ++t) {
                t1[t] = dot4(w.data() + t * n + c + 1, v, len);
                t2[t] = dot4(a + (j0 + t) * n + c + 1, v, len);
            }
            for (std::size_t t = 0; t < i; ++t) {
                const double* vt = a + (j0 + t) * n + c + 1;
                const double* wt = w.data() + t * n + c + 1;
                const double f1 = t1[t], f2 = t2[t];
                for (std::size_t r = 0; r < len; ++r) wc[r] -= vt[r] * f1 + wt[r] * f2;
            }
            for (std::size_t r = 0; r < len; ++r) wc[r] *= tc;
            const double alpha = -0.5 * tc * dot4(wc, v, len);
            for (std::size_t r = 0; r < len; ++r) wc[r] += alpha * v[r];
        }
        // Trailing update, lower triangle: A22 -= [V W] [W V]^T.
        const std::size_t r0 = j0 + b, mt = n - r0;
        xy.resize(mt * 2 * b);
        yx.resize(mt * 2 * b);
        for (std::size_t t = 0; t < b; ++t) {
            const double* vt = a + (j0 + t) * n + r0;
            const double* wt = w.data() + t * n + r0;
            std::copy(vt, vt + mt, xy.data() + t * mt);
            std::copy(wt, wt + mt, xy.data() + (b + t) * mt);
            std::copy(wt, wt + mt, yx.data() + t * mt);
            std::copy(vt, vt + mt, yx.data() + (b + t) * mt);
        }
        rankUpdate(kernels, mt, mt, 2 * b, -1.0, xy.data(), 1, mt, yx.data(), 1, mt, a + r0 + r0 * n, n, true);
    }
    d[n - 1] = a[(n - 1) * n + n - 1];
    e[n - 1] = 0.0;
}

/// q <- H_0 ... H_{n-2} q (q column-major n x n) with the reflectors
/// `reduceImpl` left in `a`, from the last block of reflectors to the first,
/// each block as I - V T V^T.  With `identity`, q holds the identity on entry
/// and becomes Q.
[[gnu::always_inline]] inline void applyQImpl(const double* a, const double* tau, std::size_t n, double* q,
                                              bool identity, const EigenKernels& kernels) {
    if (n < 2) return;
    const std::size_t count = n - 1;
    const std::size_t nb = n < kBlockedFrom ? 1 : kQBlock;
    std::vector<double> vb, wt, tmp, tm(nb * nb);
    for (std::size_t k = (count - 1) / nb * nb;; k -= nb) {
        const std::size_t b = std::min(nb, count - k);
        const std::size_t mv = n - k - 1;  // rows k+1..n-1
        vb.assign(mv * b, 0.0);
        for (std::size_t t = 0; t < b; ++t) {
            const double* src = a + (k + t) * n + k + 1;
            double* dst = vb.data() + t * mv;
            dst[t] = 1.0;
            std::copy(src + t + 1, src + mv, dst + t + 1);
        }
        // Upper triangular T with H_k ... H_{k+b-1} = I - V T V^T.
        for (std::size_t i = 0; i < b; ++i) {
            const double ti = tau[k + i];
            tm[i + i * nb] = ti;
            const double* vi = vb.data() + i * mv;
            for (std::size_t j = 0; j < i; ++j) tm[j + i * nb] = -ti * dot4(vb.data() + j * mv + i, vi + i, mv - i);
            for (std::size_t j = 0; j < i; ++j) {
                double s = 0.0;
                for (std::size_t l = j; l < i; ++l) s += tm[j + l * nb] * tm[l + i * nb];
                tm[j + i * nb] = s;
            }
        }
        // Rows k+1.. of q; of the identity only columns k+1.. can change.
        const std::size_t col0 = identity ? k + 1 : 0, cols = n - col0;
        double* p = q + (k + 1) + col0 * n;
        // Wt = P^T V, then Wt T^T, then P -= V (Wt T^T)^T.
        wt.assign(cols * b, 0.0);
        rankUpdate(kernels, cols, b, mv, 1.0, p, n, 1, vb.data(), mv, 1, wt.data(), cols, false);
        tmp.resize(cols);
        for (std::size_t j = 0; j < b; ++j) {
            for (std::size_t r = 0; r < cols; ++r) tmp[r] = wt[j * cols + r] * tm[j + j * nb];
            for (std::size_t l = j + 1; l < b; ++l) {
                const double f = tm[j + l * nb];
                const double* src = wt.data() + l * cols;
                for (std::size_t r = 0; r < cols; ++r) tmp[r] += src[r] * f;
            }
            std::copy(tmp.begin(), tmp.end(), wt.begin() + static_cast<std::ptrdiff_t>(j * cols));
        }
        rankUpdate(kernels, mv, cols, b, -1.0, vb.data(), 1, mv, wt.data(), 1, cols, p, n, false);
        if (k == 0) break;
    }
}

/// The rows of a row-major n x n matrix cut into strips of `width` columns,
/// each strip stored as n contiguous rows of `width` values (the last one
/// padded with zeros), so a strip's rotations run in cache.
class StripLayout {
public:
    StripLayout(std::size_t n, std::size_t width) : n_(n), width_(width), count_((n + width - 1) / width) {}
    std::size_t count() const { return count_; }
    double* strip(std::vector<double>& data, std::size_t k) const { return data.data() + k * n_ * width_; }
    std::vector<double> pack(const double* w) const {
        std::vector<double> out(count_ * n_ * width_, 0.0);
        for (std::size_t k = 0; k < count_; ++k) {
            const std::size_t k0 = k * width_, cols = std::min(width_, n_ - k0);
            double* dst = strip(out, k);
            for (std::size_t i = 0; i < n_; ++i) std::copy(w + i * n_ + k0, w + i * n_ + k0 + cols, dst + i * width_);
        }
        return out;
    }
    void unpack(std::vector<double>& data, double* w) const {
        for (std::size_t k = 0; k < count_; ++k) {
            const std::size_t k0 = k * width_, cols = std::min(width_, n_ - k0);
            const double* src = strip(data, k);
            for (std::size_t i = 0; i < n_; ++i) std::copy(src + i * width_, src + i * width_ + cols, w + i * n_ + k0);
        }
    }

private:
    std::size_t n_, width_, count_;
};

/// sqrt(x^2 + y^2), by the plain formula when the squares neither overflow nor
/// underflow (the QL recurrence waits on this value at every step).
inline double quickHypot(double x, double y) {
    const double s = x * x + y * y;
    if (s > 1e-290 && s < 1e290) return std::sqrt(s);
    return std::hypot(x, y);
}

/// Implicit QL with Wilkinson-style shifts on the tridiagonal (d, e), e[i]
/// coupling i and i + 1.  The rotations go to the rows of `w` (row-major
/// n x n; eigenvector i ends up in row i), recorded and applied in batches.
void tridiagonalQl(double* d, double* e, std::size_t n, double* w, const EigenKernels& kernels) {
    double f = 0.0, tst1 = 0.0;
    const double eps = std::numeric_limits<double>::epsilon();
    std::vector<RotationSweep> sweeps;
    std::vector<double> cs;
    // Every element sees the same rotations in the same order, applied one
    // strip of columns at a time while the strip stays in cache.
    const StripLayout layout(n, kernels.strip);
    std::vector<double> strips;  // w in strips, from the first batch on
    // A matrix narrower than one strip takes each sweep at once, row by row.
    const bool direct = n < kernels.strip;
    auto flush = [&] {
        if (sweeps.empty()) return;
        if (direct) {
            kernels.rotateRows(sweeps.data(), sweeps.size(), cs.data(), w, n);
            sweeps.clear();
            cs.clear();
            return;
        }
        if (strips.empty()) strips = layout.pack(w);
        for (std::size_t k = 0; k < layout.count(); ++k)
            kernels.rotateStrip(sweeps.data(), sweeps.size(), cs.data(), layout.strip(strips, k));
        sweeps.clear();
        cs.clear();
    };
    // A batch holds 4 MiB of (cos, sin) pairs.
    constexpr std::size_t kBatchPairs = std::size_t{1} << 18;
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
                double r = quickHypot(p, 1.0);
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
                sweeps.push_back({static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(m), cs.size() / 2});
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = quickHypot(p, e[i]);
                    e[i + 1] = s * r;
                    const double inv = 1.0 / r;
                    s = e[i] * inv;
                    c = p * inv;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    cs.push_back(c);
                    cs.push_back(s);
                }
                if (direct || cs.size() / 2 >= kBatchPairs) flush();
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (std::fabs(e[l]) > eps * tst1);
        }
        d[l] += f;
        e[l] = 0.0;
    }
    flush();
    if (!strips.empty()) layout.unpack(strips, w);
}

// The reduction's own loops (panel updates, corrections) are elementwise over
// contiguous columns: a wider vector unit runs them faster.
void reduceGeneric(double* a, std::size_t n, double* d, double* e, double* tau, const EigenKernels& k) {
    reduceImpl(a, n, d, e, tau, k);
}
__attribute__((target("avx2,fma"))) void reduceAvx2(double* a, std::size_t n, double* d, double* e, double* tau,
                                                    const EigenKernels& k) {
    reduceImpl(a, n, d, e, tau, k);
}
/// Size from which the eigenvectors of the tridiagonal matrix come from
/// divide and conquer (its merges are matrix products) rather than from the
/// QL rotations, and the size of its leaves.
constexpr std::size_t kDivideFrom = 256;
constexpr std::size_t kLeaf = 32;

/// Root i of the secular equation 1/r + sum_j z_j^2 / (dd_j - lambda) = 0
/// (dd ascending, distinct, z_j != 0, r > 0): the root between dd_i and
/// dd_{i+1}, or above dd_{k-1} for the last one.  Writes diff_j = dd_j -
/// lambda, each computed from the nearer pole so that it keeps its relative
/// accuracy, and returns lambda.
double secularRoot(const double* dd, const double* z, std::size_t k, double r, std::size_t i, double* diff) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double rinv = 1.0 / r;
    // Secular function, its pieces below and above the pair, and their slopes
    // at lambda = origin + tau, from the poles' offsets delta_j.
    auto eval = [&](const double* delta, double tau, double& psi, double& phi, double& dpsi, double& dphi) {
        psi = phi = dpsi = dphi = 0.0;
        for (std::size_t j = 0; j <= i; ++j) {
            const double t = z[j] / (delta[j] - tau);
            psi += z[j] * t;
            dpsi += t * t;
        }
        for (std::size_t j = i + 1; j < k; ++j) {
            const double t = z[j] / (delta[j] - tau);
            phi += z[j] * t;
            dphi += t * t;
        }
        return rinv + psi + phi;
    };
    double psi, phi, dpsi, dphi;
    std::size_t origin = i;
    double lo, hi;
    if (i + 1 < k) {
        const double gap = dd[i + 1] - dd[i];
        for (std::size_t j = 0; j < k; ++j) diff[j] = dd[j] - dd[i];
        if (eval(diff, 0.5 * gap, psi, phi, dpsi, dphi) >= 0.0) {
            lo = 0.0;
            hi = 0.5 * gap;
        } else {
            origin = i + 1;
            lo = -0.5 * gap;
            hi = 0.0;
        }
    } else {
        double sum = 0.0;
        for (std::size_t j = 0; j < k; ++j) sum += z[j] * z[j];
        lo = 0.0;
        hi = r * sum * (1.0 + 4.0 * eps) + std::numeric_limits<double>::min();
    }
    for (std::size_t j = 0; j < k; ++j) diff[j] = dd[j] - dd[origin];
    double tau = 0.5 * (lo + hi);
    for (int it = 0; it < 400; ++it) {
        const double w = eval(diff, tau, psi, phi, dpsi, dphi);
        if (w == 0.0) break;
        if (w > 0.0)
            hi = tau;
        else
            lo = tau;
        if (hi - lo <= 2.0 * eps * std::max(std::fabs(lo), std::fabs(hi))) break;
        double next = 0.5 * (lo + hi);
        if (i + 1 < k && it < 40) {
            // Rational model with the two poles of the interval (the middle
            // way): a step that converges fast, kept only inside the bracket.
            const double di = diff[i] - tau, dn = diff[i + 1] - tau;
            const double c = w - di * dpsi - dn * dphi;
            const double a = (di + dn) * w - di * dn * (dpsi + dphi);
            const double b = di * dn * w;
            double eta = 0.0;
            const double disc = std::sqrt(std::fabs(a * a - 4.0 * b * c));
            if (c != 0.0) eta = a <= 0.0 ? (a - disc) / (2.0 * c) : 2.0 * b / (a + disc);
            const double cand = tau + eta;
            if (std::isfinite(cand) && cand > lo && cand < hi) next = cand;
        }
        if (next == tau) break;
        tau = next;
    }
    for (std::size_t j = 0; j < k; ++j) diff[j] -= tau;
    return dd[origin] + tau;
}

/// Merges two solved halves: z (column-major, leading dimension ldz) holds
/// the eigenvectors of the two diagonal blocks (rows/columns [0, m) and
/// [m, n)), d their eigenvalues; T = diag(T1, T2) + |rho| u u^T with u =
/// e_{m-1} + sign(rho) e_m.  On return d, z hold the eigenpairs of T, d
/// ascending.
void mergeHalves(double* d, std::size_t n, std::size_t m, double rho, double* z, std::size_t ldz,
                 const EigenKernels& kernels) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double r = 2.0 * std::fabs(rho);
    const double sign = rho >= 0.0 ? 1.0 : -1.0;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return d[x] < d[y]; });
    // Columns in ascending eigenvalue order, dense; the updating vector.
    std::vector<double> q(n * n), ds(n), zs(n);
    // Nonzero rows of each column: 1 the first block's, 2 the second's, 3
    // both (after a deflating rotation across the blocks).
    std::vector<unsigned char> rowsOf(n);
    const double root2 = std::sqrt(0.5);
    for (std::size_t c = 0; c < n; ++c) {
        const std::size_t src = order[c];
        std::copy(z + src * ldz, z + src * ldz + n, q.data() + c * n);
        ds[c] = d[src];
        rowsOf[c] = src < m ? 1 : 2;
        zs[c] = src < m ? z[(m - 1) + src * ldz] * root2 : sign * z[m + src * ldz] * root2;
    }
    // Deflation: a negligible component, or two close poles (a rotation
    // moves the pair's weight onto one of them).
    double dmax = 0.0, zmax = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        dmax = std::max(dmax, std::fabs(ds[c]));
        zmax = std::max(zmax, std::fabs(zs[c]));
    }
    const double tol = 8.0 * eps * std::max(dmax, zmax);
    std::vector<char> kept(n, 0);
    std::size_t prev = n;
    for (std::size_t j = 0; j < n; ++j) {
        if (r * std::fabs(zs[j]) <= tol) continue;
        if (prev != n) {
            const double t = std::hypot(zs[prev], zs[j]);
            const double c = zs[j] / t, s = -zs[prev] / t;
            if (std::fabs((ds[j] - ds[prev]) * c * s) <= tol) {
                double* qp = q.data() + prev * n;
                double* qj = q.data() + j * n;
                for (std::size_t x = 0; x < n; ++x) {
                    const double a = qp[x], b = qj[x];
                    qp[x] = c * a + s * b;
                    qj[x] = c * b - s * a;
                }
                const double dp = ds[prev] * c * c + ds[j] * s * s;
                ds[j] = ds[prev] * s * s + ds[j] * c * c;
                ds[prev] = dp;
                zs[prev] = 0.0;
                zs[j] = t;
                rowsOf[prev] = rowsOf[j] = static_cast<unsigned char>(rowsOf[prev] | rowsOf[j]);
                kept[prev] = 0;
            }
        }
        kept[j] = 1;
        prev = j;
    }
    std::vector<std::size_t> live;
    for (std::size_t j = 0; j < n; ++j)
        if (kept[j]) live.push_back(j);
    const std::size_t k = live.size();
    std::vector<double> lambda(ds);
    if (k > 0) {
        std::vector<double> dd(k), zz(k), diff(k * k);
        for (std::size_t i = 0; i < k; ++i) dd[i] = ds[live[i]], zz[i] = zs[live[i]];
        for (std::size_t i = 0; i < k; ++i)
            lambda[live[i]] = secularRoot(dd.data(), zz.data(), k, r, i, diff.data() + i * k);
        // Recompute the updating vector from the computed roots, so that the
        // eigenvectors come out orthogonal however close the roots are.
        std::vector<double> zhat(k);
        for (std::size_t j = 0; j < k; ++j) {
            double w = -diff[j + j * k] / r;  // lambda_j - dd_j over r
            for (std::size_t i = 0; i < k; ++i)
                if (i != j) w *= -diff[j + i * k] / (dd[i] - dd[j]);
            zhat[j] = std::copysign(std::sqrt(std::max(w, 0.0)), zz[j]);
        }
        // Eigenvectors of the rank-one update, then z = Q (their columns).
        std::vector<double>& u = diff;  // column i: zhat_j / (dd_j - lambda_i), normalised
        std::vector<double> out(n * k, 0.0);
        for (std::size_t i = 0; i < k; ++i) {
            double* col = u.data() + i * k;
            double norm = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                col[j] = zhat[j] / col[j];
                norm += col[j] * col[j];
            }
            norm = 1.0 / std::sqrt(norm);
            for (std::size_t j = 0; j < k; ++j) col[j] *= norm;
        }
        // Each block of rows takes only the columns with rows there.
        std::vector<double> qpart, upart;
        for (unsigned char part = 1; part <= 2; ++part) {
            const std::size_t r0 = part == 1 ? 0 : m, rows = part == 1 ? m : n - m;
            std::vector<std::size_t> cols;
            for (std::size_t t = 0; t < k; ++t)
                if (rowsOf[live[t]] & part) cols.push_back(t);
            const std::size_t kp = cols.size();
            qpart.resize(rows * kp);
            upart.resize(kp * k);
            for (std::size_t t = 0; t < kp; ++t) {
                const double* src = q.data() + live[cols[t]] * n + r0;
                std::copy(src, src + rows, qpart.data() + t * rows);
                for (std::size_t i = 0; i < k; ++i) upart[t + i * kp] = u[cols[t] + i * k];
            }
            rankUpdate(kernels, rows, k, kp, 1.0, qpart.data(), 1, rows, upart.data(), kp, 1, out.data() + r0, n,
                       false);
        }
        for (std::size_t i = 0; i < k; ++i)
            std::copy(out.data() + i * n, out.data() + (i + 1) * n, q.data() + live[i] * n);
    }
    // Ascending output.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return lambda[x] < lambda[y]; });
    for (std::size_t c = 0; c < n; ++c) {
        d[c] = lambda[order[c]];
        std::copy(q.data() + order[c] * n, q.data() + (order[c] + 1) * n, z + c * ldz);
    }
}

/// Eigenpairs of the tridiagonal (d, e) (e[i] couples i and i + 1; e[n-1] is
/// not read): d becomes the eigenvalues, ascending, the columns of z
/// (column-major, leading dimension ldz, zero on entry) the eigenvectors, and
/// e is overwritten.
void divideAndConquer(double* d, double* e, std::size_t n, double* z, std::size_t ldz, const EigenKernels& kernels) {
    // A block far below the matrix's scale (after the matrix was scaled to its
    // largest entry, such a block can sit next to the subnormal range) would
    // overflow its leaves' QL shifts and underflow its merges' secular
    // equations: it is solved at a power-of-two scale near 1 (exact; the
    // eigenvectors do not change) and its eigenvalues scaled back.
    const double largest = std::max(largestMagnitude(d, n), largestMagnitude(e, n - 1));
    if (largest != 0.0 && largest < smallestUnscaled()) {
        const int up = -std::ilogb(largest);
        scaleBy(d, n, up);
        scaleBy(e, n - 1, up);
        divideAndConquer(d, e, n, z, ldz, kernels);
        scaleBy(d, n, -up);
        return;
    }
    if (n <= kLeaf) {
        std::vector<double> w(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) w[i * n + i] = 1.0;
        e[n - 1] = 0.0;
        tridiagonalQl(d, e, n, w.data(), kernels);
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return d[x] < d[y]; });
        std::vector<double> sorted(n);
        for (std::size_t c = 0; c < n; ++c) {
            sorted[c] = d[order[c]];
            std::copy(w.data() + order[c] * n, w.data() + (order[c] + 1) * n, z + c * ldz);
        }
        std::copy(sorted.begin(), sorted.end(), d);
        return;
    }
    const std::size_t m = n / 2;
    const double rho = e[m - 1];
    d[m - 1] -= std::fabs(rho);
    d[m] -= std::fabs(rho);
    divideAndConquer(d, e, m, z, ldz, kernels);
    divideAndConquer(d + m, e + m, n - m, z + m + m * ldz, ldz, kernels);
    mergeHalves(d, n, m, rho, z, ldz, kernels);
}

void applyQGeneric(const double* a, const double* tau, std::size_t n, double* q, bool identity, const EigenKernels& k) {
    applyQImpl(a, tau, n, q, identity, k);
}
__attribute__((target("avx2,fma"))) void applyQAvx2(const double* a, const double* tau, std::size_t n, double* q,
                                                    bool identity, const EigenKernels& k) {
    applyQImpl(a, tau, n, q, identity, k);
}

}  // namespace

SymmetricEigenResult tridiagonalEigendecomposition(const Matrix& a, const EigenKernels& kernels) {
    requireSquare(a);
    const std::size_t n = a.size();
    if (n == 0) return {};
    // The symmetrised matrix is its own transpose: row-major is column-major.
    double largest;
    auto s = symmetrised(a, &largest);
    // Products of entries far from 1 would underflow or overflow in the
    // reduction: scale by a power of two into a safe range first (exact), and
    // scale the eigenvalues back at the end.
    const double smallest = smallestUnscaled();
    int exponent = rangeExponent(largest, smallest, 1.0 / smallest);
    scaleBy(s.data(), s.size(), exponent);
    std::vector<double> d(n), e(n), tau(n);
    (kernels.avx2 ? reduceAvx2 : reduceGeneric)(s.data(), n, d.data(), e.data(), tau.data(), kernels);
    // Column i of Q is row i of w: the eigenvector rows take the rotations.
    std::vector<double> w(n * n, 0.0);
    const auto applyQ = kernels.avx2 ? applyQAvx2 : applyQGeneric;
    if (n >= kDivideFrom) {
        // Eigenvectors of T by divide and conquer (columns of w, column-major),
        // then w = Q w.  The merges' deflation test weighs the updating
        // vector (entries up to 1) against the eigenvalues, so it assumes a
        // matrix of size at least 1: below that it would drop coupled
        // eigenvalues as negligible.  Such a T is solved scaled up.
        const int up = rangeExponent(std::max(largestMagnitude(d.data(), n), largestMagnitude(e.data(), n - 1)), 1.0,
                                     std::numeric_limits<double>::infinity());
        scaleBy(d.data(), n, up);
        scaleBy(e.data(), n - 1, up);
        exponent += up;
        divideAndConquer(d.data(), e.data(), n, w.data(), n, kernels);
        applyQ(s.data(), tau.data(), n, w.data(), false, kernels);
    } else {
        for (std::size_t i = 0; i < n; ++i) w[i * n + i] = 1.0;
        applyQ(s.data(), tau.data(), n, w.data(), true, kernels);
        tridiagonalQl(d.data(), e.data(), n, w.data(), kernels);
    }
    s = {};
    unscaleEigenvalues(d.data(), n, exponent);
    return sortedFromRows(d, w, n);
}

namespace {

bool allFinite(const Matrix& a) {
    for (const auto& row : a)
        for (double x : row)
            if (!std::isfinite(x)) return false;
    return true;
}

// A matrix with a NaN or an infinite entry has no meaningful spectrum, and a
// rotation scheme that skips NaN pivots would report finite, wrong values:
// every eigenvalue and every eigenvector entry is NaN instead.
SymmetricEigenResult nonFiniteResult(std::size_t n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {std::vector<double>(n, nan), Matrix(n, std::vector<double>(n, nan))};
}

}  // namespace

SymmetricEigenResult jacobiEigendecomposition(const Matrix& a, std::uint64_t max_rotations, double tolerance) {
    requireSquare(a);
    const std::size_t n = a.size();
    if (n == 0) return {};
    if (!allFinite(a)) return nonFiniteResult(n);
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
    if (!allFinite(a)) return nonFiniteResult(n);
    if (n < kTridiagonalFrom) return cyclicJacobi(a);
    return tridiagonalEigendecomposition(a, eigenKernels());
}

}  // namespace kelvo::spectral::detail
