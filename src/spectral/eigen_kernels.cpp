/*
 * Implements the portable, AVX2/FMA and AVX-512 kernel sets used by the tridiagonal eigensolver,
 * plus the packed rank-k update that drives their block kernels. Portable bodies are always-inline
 * functions. They are wrapped once plainly and once under an AVX2/FMA target attribute, so the
 * same loops can compile to wider instructions. The vector strip and block kernels come from one
 * included file, expanded twice under different macro values. eigenKernels fixes one set per
 * process from the CPU features. rankUpdate packs Y and X into panels the block kernel reads and
 * tiles C, sending edge and diagonal tiles through a scratch tile.
 */
#include "spectral/eigen_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/cpu/cpu_features.hpp"

namespace kelvo::spectral::detail {
namespace {

// ---------------------------------------------------------------- portable

void symvLowerPortable(std::size_t m, const double* a, std::size_t lda, const double* v, double* y) {
    // Each stored lower entry col[i] (i > j) is used twice: as A(i, j) for y[i], and by symmetry
    // as A(j, i) in the sum s for y[j]. The diagonal is used once. For m = 2: y0 += a00 v0 + a10
    // v1 and y1 += a10 v0 + a11 v1.
    for (std::size_t j = 0; j < m; ++j) {
        const double* col = a + j * lda;
        const double vj = v[j];
        double s = col[j] * vj;
        for (std::size_t i = j + 1; i < m; ++i) {
            y[i] += col[i] * vj;
            s += col[i] * v[i];
        }
        y[j] += s;
    }
}

[[gnu::always_inline]] inline void rotateRowsBody(const RotationSweep* sweeps, std::size_t count, const double* cs,
                                                  double* w, std::size_t n) {
    for (std::size_t q = 0; q < count; ++q) {
        const double* p = cs + 2 * sweeps[q].offset;
        // Rotations run from row hi - 1 down to lo, and p steps one (cos, sin) pair each time, so
        // pairs are consumed in the order they were recorded.
        for (std::size_t i = sweeps[q].hi; i-- > sweeps[q].lo; p += 2) {
            const double c = p[0], s = p[1];
            double* xi = w + i * n;
            double* xj = xi + n;
            for (std::size_t k = 0; k < n; ++k) {
                // Both rows are read before either is written; updating xi first would feed its
                // new value into xj.
                const double a = xi[k], b = xj[k];
                xj[k] = s * a + c * b;
                xi[k] = c * a - s * b;
            }
        }
    }
}

// The portable strip width is also the row length of a strip buffer.
constexpr std::size_t kStripPortable = 32;

void rotateStripPortable(const RotationSweep* sweeps, std::size_t count, const double* cs, double* buf) {
    rotateRowsBody(sweeps, count, cs, buf, kStripPortable);
}

void rotateRowsPortable(const RotationSweep* sweeps, std::size_t count, const double* cs, double* w, std::size_t n) {
    rotateRowsBody(sweeps, count, cs, w, n);
}

/// C += alpha X Y^T by plain loops, for products too small to repay packing.
[[gnu::always_inline]] inline void smallUpdateBody(std::size_t m, std::size_t n, std::size_t k, double alpha,
                                                   const double* x, std::size_t xrs, std::size_t xcs, const double* y,
                                                   std::size_t yrs, std::size_t ycs, double* c, std::size_t ldc,
                                                   bool lower) {
    for (std::size_t j = 0; j < n; ++j) {
        double* col = c + j * ldc;
        const std::size_t i0 = lower ? j : 0;
        // With unit column strides, row i of X and row j of Y are contiguous runs of k values, so
        // each entry is a single dot product. i0 = j under `lower` writes only entries with i >=
        // j.
        if (xcs == 1 && ycs == 1) {  // rows of X and Y contiguous: dot products
            for (std::size_t i = i0; i < m; ++i) col[i] += alpha * dot4(x + i * xrs, y + j * yrs, k);
            continue;
        }
        // Otherwise the sum is built one t at a time, adding column t of X scaled by alpha Y(j,
        // t).
        for (std::size_t t = 0; t < k; ++t) {
            const double f = alpha * y[j * yrs + t * ycs];
            const double* xt = x + t * xcs;
            if (xrs == 1)
                for (std::size_t i = i0; i < m; ++i) col[i] += xt[i] * f;
            else
                for (std::size_t i = i0; i < m; ++i) col[i] += xt[i * xrs] * f;
        }
    }
}

void block12x4Portable(std::size_t k, const double* xp, const double* yp, double alpha, double* c, std::size_t ldc) {
    // The 12 x 4 block is accumulated in full first, then added to C once, scaled by alpha, so
    // alpha costs one multiply per entry.
    double acc[4][12] = {};
    for (std::size_t t = 0; t < k; ++t)
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 12; ++i) acc[j][i] += xp[t * 12 + i] * yp[t * 4 + j];
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 12; ++i) c[j * ldc + i] += alpha * acc[j][i];
}

// ---------------------------------------------------------------- AVX2/FMA

__attribute__((target("avx2,fma"))) inline double hsum(__m256d v) {
    const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
    const __m128d s = _mm_add_pd(lo, hi);
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

__attribute__((target("avx2,fma"))) void symvLowerAvx2(std::size_t m, const double* a, std::size_t lda, const double* v,
                                                       double* y) {
    std::size_t j = 0;
    // Four columns at a time; the columns left over (fewer than four) go to the portable loop at
    // the end.
    for (; j + 4 <= m; j += 4) {
        const double* c0 = a + j * lda;
        const double* c1 = c0 + lda;
        const double* c2 = c1 + lda;
        const double* c3 = c2 + lda;
        const double v0 = v[j], v1 = v[j + 1], v2 = v[j + 2], v3 = v[j + 3];
        // The 4 x 4 diagonal block.
        double s0 = c0[j] * v0 + c0[j + 1] * v1 + c0[j + 2] * v2 + c0[j + 3] * v3;
        double s1 = c1[j + 1] * v1 + c1[j + 2] * v2 + c1[j + 3] * v3;
        double s2 = c2[j + 2] * v2 + c2[j + 3] * v3;
        double s3 = c3[j + 3] * v3;
        // The strictly lower entries of the 4 x 4 diagonal block also act as their transposes, so
        // each one contributes once more to a later y.
        y[j + 1] += c0[j + 1] * v0;
        y[j + 2] += c0[j + 2] * v0 + c1[j + 2] * v1;
        y[j + 3] += c0[j + 3] * v0 + c1[j + 3] * v1 + c2[j + 3] * v2;
        const __m256d b0 = _mm256_set1_pd(v0), b1 = _mm256_set1_pd(v1), b2 = _mm256_set1_pd(v2),
                      b3 = _mm256_set1_pd(v3);
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
        std::size_t i = j + 4;
        // Four rows per step: y[i..i+3] takes the four columns times the broadcast v values, while
        // a0..a3 gather the transposed products for y[j..j+3].
        for (; i + 4 <= m; i += 4) {
            const __m256d vi = _mm256_loadu_pd(v + i);
            const __m256d x0 = _mm256_loadu_pd(c0 + i), x1 = _mm256_loadu_pd(c1 + i), x2 = _mm256_loadu_pd(c2 + i),
                          x3 = _mm256_loadu_pd(c3 + i);
            __m256d yi = _mm256_loadu_pd(y + i);
            yi = _mm256_fmadd_pd(x0, b0, yi);
            yi = _mm256_fmadd_pd(x1, b1, yi);
            yi = _mm256_fmadd_pd(x2, b2, yi);
            yi = _mm256_fmadd_pd(x3, b3, yi);
            _mm256_storeu_pd(y + i, yi);
            a0 = _mm256_fmadd_pd(x0, vi, a0);
            a1 = _mm256_fmadd_pd(x1, vi, a1);
            a2 = _mm256_fmadd_pd(x2, vi, a2);
            a3 = _mm256_fmadd_pd(x3, vi, a3);
        }
        // The scalar tail covers the rows left when the rows below the block are not a multiple of
        // four.
        for (; i < m; ++i) {
            y[i] += c0[i] * v0 + c1[i] * v1 + c2[i] * v2 + c3[i] * v3;
            s0 += c0[i] * v[i];
            s1 += c1[i] * v[i];
            s2 += c2[i] * v[i];
            s3 += c3[i] * v[i];
        }
        y[j] += s0 + hsum(a0);
        y[j + 1] += s1 + hsum(a1);
        y[j + 2] += s2 + hsum(a2);
        y[j + 3] += s3 + hsum(a3);
    }
    // The trailing square of m - j columns starts at the diagonal entry (j, j), with v and y
    // offset to match. When j == m its loops do nothing.
    symvLowerPortable(m - j, a + j * lda + j, lda, v + j, y + j);
}

__attribute__((target("avx2,fma"))) void rotateRowsAvx2(const RotationSweep* sweeps, std::size_t count,
                                                        const double* cs, double* w, std::size_t n) {
    // Same body as the portable variant; only the target attribute differs, so the compiler may
    // use AVX2/FMA inside it.
    rotateRowsBody(sweeps, count, cs, w, n);
}

__attribute__((target("avx2,fma"))) void smallUpdateAvx2(std::size_t m, std::size_t n, std::size_t k, double alpha,
                                                         const double* x, std::size_t xrs, std::size_t xcs,
                                                         const double* y, std::size_t yrs, std::size_t ycs, double* c,
                                                         std::size_t ldc, bool lower) {
    smallUpdateBody(m, n, k, alpha, x, xrs, xcs, y, yrs, ycs, c, ldc, lower);
}

void smallUpdatePortable(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* x, std::size_t xrs,
                         std::size_t xcs, const double* y, std::size_t yrs, std::size_t ycs, double* c, std::size_t ldc,
                         bool lower) {
    smallUpdateBody(m, n, k, alpha, x, xrs, xcs, y, yrs, ycs, c, ldc, lower);
}

// Each macro group, followed by the include, expands the vector kernels into the named namespace;
// rotateStrip, block, kStrip, kMr and kNr below come from there.
#define KELVO_EV_NS avx2
#define KELVO_EV_TARGET __attribute__((target("avx2,fma")))
#define KELVO_EV_VEC __m256d
#define KELVO_EV_LANES 4
#define KELVO_EV_ROW 4
#define KELVO_EV_NR 4
#define KELVO_EV_LOAD(p) _mm256_loadu_pd(p)
#define KELVO_EV_STORE(p, v) _mm256_storeu_pd(p, v)
#define KELVO_EV_SET1(x) _mm256_set1_pd(x)
#define KELVO_EV_ZERO() _mm256_setzero_pd()
#define KELVO_EV_MUL(a, b) _mm256_mul_pd(a, b)
#define KELVO_EV_FMADD(a, b, c) _mm256_fmadd_pd(a, b, c)
#define KELVO_EV_FNMADD(a, b, c) _mm256_fnmadd_pd(a, b, c)
#include "spectral/eigen_vector_kernels.inc"

#define KELVO_EV_NS avx512
#define KELVO_EV_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")))
#define KELVO_EV_VEC __m512d
#define KELVO_EV_LANES 8
#define KELVO_EV_ROW 8
#define KELVO_EV_NR 8
#define KELVO_EV_LOAD(p) _mm512_loadu_pd(p)
#define KELVO_EV_STORE(p, v) _mm512_storeu_pd(p, v)
#define KELVO_EV_SET1(x) _mm512_set1_pd(x)
#define KELVO_EV_ZERO() _mm512_setzero_pd()
#define KELVO_EV_MUL(a, b) _mm512_mul_pd(a, b)
#define KELVO_EV_FMADD(a, b, c) _mm512_fmadd_pd(a, b, c)
#define KELVO_EV_FNMADD(a, b, c) _mm512_fnmadd_pd(a, b, c)
#include "spectral/eigen_vector_kernels.inc"

// The portable set uses 12 x 4 blocks and a false avx2 flag, so the solver's own loops stay
// generic.
constexpr EigenKernels kPortable{&symvLowerPortable,
                                 &rotateStripPortable,
                                 &rotateRowsPortable,
                                 &block12x4Portable,
                                 &smallUpdatePortable,
                                 kStripPortable,
                                 12,
                                 4,
                                 false};
constexpr EigenKernels kAvx2{&symvLowerAvx2, &avx2::rotateStrip, &rotateRowsAvx2, &avx2::block, &smallUpdateAvx2,
                             avx2::kStrip,   avx2::kMr,          avx2::kNr,       true};
// The AVX-512 set reuses the AVX2 symv, row rotation and small update; only its strip rotation,
// block kernel and sizes are 512-bit.
constexpr EigenKernels kAvx512{&symvLowerAvx2, &avx512::rotateStrip, &rotateRowsAvx2,
                               &avx512::block, &smallUpdateAvx2,     avx512::kStrip,
                               avx512::kMr,    avx512::kNr,          true};

/// Packs rows [r0, r0 + rows) and columns [t0, t0 + kc) of Z(r, t) =
/// z[r * rs + t * cs] into panels of `w` rows (t-major inside a panel), with
/// zeros past `limit` rows.
void pack(const double* z, std::size_t rs, std::size_t cs, std::size_t r0, std::size_t rows, std::size_t limit,
          std::size_t t0, std::size_t kc, std::size_t w, double* out) {
    // Each panel holds w rows stored t-major (panel[t * w + r]). Rows at or past `limit` are zero
    // so a block kernel can run at full width. For example, limit 10 with w = 4 and 12 rows gives
    // a last panel with 2 live rows.
    for (std::size_t p = 0; p < rows; p += w) {
        double* panel = out + p * kc;
        const std::size_t live = std::min(w, limit - (r0 + p));
        // With rs == 1 neighbouring rows are adjacent, so each t copies a run of rows. Otherwise
        // each row is walked across t.
        if (rs == 1) {
            for (std::size_t t = 0; t < kc; ++t) {
                const double* src = z + (r0 + p) + (t0 + t) * cs;
                std::size_t r = 0;
                for (; r < live; ++r) panel[t * w + r] = src[r];
                for (; r < w; ++r) panel[t * w + r] = 0.0;
            }
        } else {
            for (std::size_t r = 0; r < w; ++r) {
                if (r >= live) {
                    for (std::size_t t = 0; t < kc; ++t) panel[t * w + r] = 0.0;
                    continue;
                }
                const double* src = z + (r0 + p + r) * rs + t0 * cs;
                for (std::size_t t = 0; t < kc; ++t) panel[t * w + r] = src[t * cs];
            }
        }
    }
}

}  // namespace

const EigenKernels& eigenKernels() {
    // The function-local static is set on first call, thread-safely, and keeps the chosen set for
    // the process. AVX-512 is skipped when the host splits 512-bit operations.
    static const EigenKernels& k = [&]() -> const EigenKernels& {
        const auto& host = cpu::host();
        if (host.avx512() && host.avx2 && host.fma && !host.splits_512bit_ops) return kAvx512;
        if (host.avx2 && host.fma) return kAvx2;
        return kPortable;
    }();
    return k;
}

std::vector<const EigenKernels*> runnableEigenKernels() {
    const auto& host = cpu::host();
    // This list adds the AVX-512 set even on hosts that split 512-bit operations, where
    // eigenKernels would not pick it.
    std::vector<const EigenKernels*> out{&kPortable};
    if (host.avx2 && host.fma) out.push_back(&kAvx2);
    if (host.avx512() && host.avx2 && host.fma) out.push_back(&kAvx512);
    return out;
}

void rankUpdate(const EigenKernels& kernels, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* x,
                std::size_t xrs, std::size_t xcs, const double* y, std::size_t yrs, std::size_t ycs, double* c,
                std::size_t ldc, bool lower) {
    constexpr std::size_t KC = 256, MC = 144;  // MC: a multiple of every block height
    const std::size_t MR = kernels.mr, NR = kernels.nr;
    if (m == 0 || n == 0 || k == 0) return;
    // For example, m = n = 20 and k = 40 gives 16000 <= 16384, so this product takes the plain
    // loops.
    if (m * n * k <= 16384) {  // too small to repay the packing
        kernels.smallUpdate(m, n, k, alpha, x, xrs, xcs, y, yrs, ycs, c, ldc, lower);
        return;
    }
    // Columns are rounded up to a multiple of NR (n = 10, NR = 4 gives 12). The Y panels are
    // packed once per k chunk and reused by every row block.
    const std::size_t nPadded = (n + NR - 1) / NR * NR;
    std::vector<double> yp(nPadded * std::min(k, KC)), xp(MC * std::min(k, KC));
    for (std::size_t t0 = 0; t0 < k; t0 += KC) {
        const std::size_t kc = std::min(KC, k - t0);
        pack(y, yrs, ycs, 0, nPadded, n, t0, kc, NR, yp.data());
        for (std::size_t i0 = 0; i0 < m; i0 += MC) {
            const std::size_t mc = std::min(MC, m - i0);
            const std::size_t mPadded = (mc + MR - 1) / MR * MR;
            pack(x, xrs, xcs, i0, mPadded, m, t0, kc, MR, xp.data());
            for (std::size_t j0 = 0; j0 < n; j0 += NR) {
                // Under `lower`, once a column block starts past the row block's last row, it and
                // every later block lie above the diagonal.
                if (lower && j0 > i0 + mc - 1) break;
                const std::size_t cols = std::min(NR, n - j0);
                const double* ypanel = yp.data() + j0 * kc;
                for (std::size_t p = 0; p < mPadded; p += MR) {
                    const std::size_t ib = i0 + p;
                    const std::size_t rows = std::min(MR, m - ib);
                    // Skips a row panel that lies wholly above the diagonal for this column block.
                    if (lower && ib + rows - 1 < j0) continue;
                    const double* xpanel = xp.data() + p * kc;
                    // Direct writes need a full tile lying wholly on or below the diagonal: its
                    // first row ib is at least its last column j0 + NR - 1.
                    if (rows == MR && cols == NR && (!lower || ib >= j0 + NR - 1)) {
                        kernels.block(kc, xpanel, ypanel, alpha, c + ib + j0 * ldc, ldc);
                        continue;
                    }
                    // Edge and diagonal tiles go through a zeroed scratch tile with leading
                    // dimension MR. Only real rows and columns are copied back, and under `lower`
                    // only entries with i >= j.
                    double tile[24 * 8] = {};
                    kernels.block(kc, xpanel, ypanel, alpha, tile, MR);
                    for (std::size_t jj = 0; jj < cols; ++jj)
                        for (std::size_t r = 0; r < rows; ++r)
                            if (!lower || ib + r >= j0 + jj) c[ib + r + (j0 + jj) * ldc] += tile[r + jj * MR];
                }
            }
        }
    }
}

}  // namespace kelvo::spectral::detail
