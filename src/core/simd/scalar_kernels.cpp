// Portable scalar kernels.  The element-wise loops are written so that the
// compiler may vectorise them (each element is independent and rounded
// exactly as in the scalar loop); the reductions are single-accumulator loops
// that must stay sequential (the build never enables reassociation or FMA
// contraction).
#include "core/simd/scalar_kernels.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace kelvo::simd::scalar {

namespace {

// ---- shared bodies of the double and float families ----

template <class T>
inline void t_add(T* dst, const T* src, size_t n) {
    // Each element is computed and rounded on its own, with no carry between iterations, so a
    // vectorised build of this loop gives bit-identical results; the same holds for every
    // element-wise template below.
    for (size_t i = 0; i < n; ++i) dst[i] = dst[i] + src[i];
}
template <class T>
inline void t_sub(T* dst, const T* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = dst[i] - src[i];
}
template <class T>
inline void t_mul(T* dst, const T* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = dst[i] * src[i];
}
template <class T>
inline void t_scale(T* x, T s, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = x[i] * s;
}
template <class T>
inline void t_axpy(T alpha, const T* x, T* y, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const T p = x[i] * alpha;  // rounded product, then the sum
        y[i] = p + y[i];
    }
}
template <class T>
inline void t_fmad(const T* a, const T* b, T* c, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const T p = a[i] * b[i];
        c[i] = p + c[i];
    }
}
template <class T>
inline T t_reduce_sum(const T* x, size_t n) {
    // Elements are added strictly from index 0 upward into one accumulator, so the result depends
    // on order: in float, {1e8, 1, -1e8} sums to 0 here (1e8 + 1 rounds back to 1e8), while adding
    // 1 last would give 1. An empty input gives 0.
    T s = T(0);
    for (size_t i = 0; i < n; ++i) s = s + x[i];
    return s;
}
template <class T>
inline T t_reduce_max(const T* x, size_t n) {
    // An empty input returns 0, not an infinity. A NaN can only win as the first element, because
    // every comparison with NaN is false: {NaN, 3} gives NaN, while {3, NaN} gives 3.
    if (n == 0) return T(0);
    T m = x[0];
    for (size_t i = 1; i < n; ++i)
        if (x[i] > m) m = x[i];
    return m;
}
template <class T>
inline T t_reduce_min(const T* x, size_t n) {
    if (n == 0) return T(0);
    T m = x[0];
    for (size_t i = 1; i < n; ++i)
        if (x[i] < m) m = x[i];
    return m;
}
template <class T>
inline T t_dot(const T* a, const T* b, size_t n) {
    T s = T(0);
    for (size_t i = 0; i < n; ++i) {
        const T p = a[i] * b[i];
        s = s + p;
    }
    return s;
}
template <class T>
inline T t_sumsq(const T* x, size_t n) {
    T s = T(0);
    for (size_t i = 0; i < n; ++i) {
        const T p = x[i] * x[i];
        s = s + p;
    }
    return s;
}
template <class T>
inline T t_sqdiff_sum(const T* a, const T* b, size_t n) {
    T s = T(0);
    for (size_t i = 0; i < n; ++i) {
        const T d = a[i] - b[i];
        const T p = d * d;
        s = s + p;
    }
    return s;
}
template <class T>
inline void t_abs(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]);
}
template <class T>
inline void t_neg(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = -x[i];
}
template <class T>
inline void t_sqrt(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::sqrt(x[i]);
}
template <class T>
inline void t_exp(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::exp(x[i]);
}
template <class T>
inline void t_log(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::log(x[i]);
}
template <class T>
inline void t_relu(T* x, size_t n) {
    // The test is "less than zero", so NaN and -0.0 both pass through unchanged.
    for (size_t i = 0; i < n; ++i) x[i] = (x[i] < T(0)) ? T(0) : x[i];
}
template <class T>
inline T sigmoid_one(T v) {
    // Large arguments saturate instead of failing: for float v = -100, exp(100) overflows to
    // infinity and 1/infinity gives 0, while a large positive v gives e = 0 and a result of 1.
    const T e = std::exp(-v);
    const T d = e + T(1);
    return T(1) / d;
}
template <class T>
inline void t_sigmoid(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = sigmoid_one(x[i]);
}
template <class T>
inline void t_tanh(T* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}
template <class T>
inline void t_min(T* dst, const T* src, size_t n) {
    // When the test is false the element comes from src, so ties take src (dst -0.0 against src
    // +0.0 gives +0.0). A NaN in src is copied through, while a NaN in dst is replaced by src.
    for (size_t i = 0; i < n; ++i) dst[i] = (dst[i] < src[i]) ? dst[i] : src[i];
}
template <class T>
inline void t_max(T* dst, const T* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = (dst[i] > src[i]) ? dst[i] : src[i];
}
template <class T>
inline T clamp_one(T v, T lo, T hi) {
    // The lower bound is applied first, so with lo > hi the result is always hi: lo = 5, hi = 3, v
    // = 4 gives 5 and then 3. A NaN v fails both tests and stays NaN.
    if (lo > v) v = lo;
    if (v > hi) v = hi;
    return v;
}
template <class T>
inline void t_clamp(T* x, T lo, T hi, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = clamp_one(x[i], lo, hi);
}
template <class T>
inline void t_gemv(T alpha, const T* A, const T* x, T beta, T* y, size_t m, size_t n) {
    if (!(beta == T(1))) {  // a NaN beta counts as "not 1"
        // Any beta other than 1 is multiplied in, including 0, so an infinity or NaN already in y
        // ends up as NaN rather than being cleared.
        for (size_t i = 0; i < m; ++i) y[i] = beta * y[i];
    }
    // A is row-major with n columns, so row i starts at A + i*n. Each row's dot product is summed
    // sequentially before alpha is applied once, and the rounded product is then added to the
    // already-scaled y[i].
    for (size_t i = 0; i < m; ++i) {
        const T* row = A + i * n;
        T s = T(0);
        for (size_t j = 0; j < n; ++j) {
            const T p = row[j] * x[j];
            s = s + p;
        }
        const T p = s * alpha;
        y[i] = p + y[i];
    }
}
template <class T>
inline void t_ger(T alpha, const T* x, const T* y, T* A, size_t m, size_t n) {
    // A zero dimension leaves A untouched. Otherwise the rank-one update adds (x[i]*alpha)*y[j] to
    // each element; the row factor t is rounded once per row and reused across that row.
    if (m == 0 || n == 0) return;
    for (size_t i = 0; i < m; ++i) {
        const T t = x[i] * alpha;
        T* row = A + i * n;
        for (size_t j = 0; j < n; ++j) {
            const T p = y[j] * t;
            row[j] = p + row[j];
        }
    }
}

// ---- half helpers ----

inline float w(half h) { return half_to_float(h); }
// Narrowing happens once per result, after the operation is carried out in float.
inline half nrw(float f) { return float_to_half(f); }

template <class F>
inline void h_map(half* x, size_t n, F f) {
    // Widening is exact, so the only rounding to half is the single narrowing of each result.
    for (size_t i = 0; i < n; ++i) x[i] = nrw(f(w(x[i])));
}
template <class F>
inline void h_zip(half* dst, const half* src, size_t n, F f) {
    for (size_t i = 0; i < n; ++i) dst[i] = nrw(f(w(dst[i]), w(src[i])));
}

}  // namespace

// ---------------------------------------------------------------------------
// memory
// ---------------------------------------------------------------------------

void memcpy(void* dst, const void* src, size_t n) {
    // A zero count returns before either pointer is used.
    if (n == 0) return;
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // A forward byte loop equals memmove unless dst lies inside (src, src+n):
    // there the loop re-reads bytes it has already written, which repeats the
    // first (dst - src) bytes.  Reproduce that with non-overlapping blocks.
    if (d <= s || d >= s + n) {
        // With no forward overlap, a byte-by-byte forward copy and memmove give the same bytes.
        std::memmove(d, s, n);
        return;
    }
    // Example: with dst = src + 2, n = 5 and source bytes ABCDEFG, a forward byte loop writes
    // ABABA. The blocks reproduce this: off 0 copies AB, off 2 copies the freshly written AB, and
    // off 4 copies A.
    const size_t period = static_cast<size_t>(d - s);
    for (size_t off = 0; off < n; off += period) {
        const size_t len = (n - off < period) ? (n - off) : period;
        std::memcpy(d + off, s + off, len);  // s+off..+len ends where d+off starts
    }
}

void memset(void* dst, int value, size_t n) {
    if (n == 0) return;
    // Only the low byte of value is used, so both -1 and 0x1FF fill with 0xFF.
    std::memset(dst, static_cast<unsigned char>(value & 0xFF), n);
}

// ---------------------------------------------------------------------------
// double
// ---------------------------------------------------------------------------

void add(double* dst, const double* src, size_t n) { t_add(dst, src, n); }
void sub(double* dst, const double* src, size_t n) { t_sub(dst, src, n); }
void mul(double* dst, const double* src, size_t n) { t_mul(dst, src, n); }
void scale(double* x, double s, size_t n) { t_scale(x, s, n); }
void axpy(double alpha, const double* x, double* y, size_t n) { t_axpy(alpha, x, y, n); }
void fmad(const double* a, const double* b, double* c, size_t n) { t_fmad(a, b, c, n); }
double reduce_sum(const double* x, size_t n) { return t_reduce_sum(x, n); }
double reduce_max(const double* x, size_t n) { return t_reduce_max(x, n); }
double reduce_min(const double* x, size_t n) { return t_reduce_min(x, n); }
double dot(const double* a, const double* b, size_t n) { return t_dot(a, b, n); }
// The squares are summed sequentially, and a single square root is taken at the end; an empty
// input gives 0.
double norm2(const double* x, size_t n) { return std::sqrt(t_sumsq(x, n)); }
double sqdiff_sum(const double* a, const double* b, size_t n) { return t_sqdiff_sum(a, b, n); }
void abs(double* x, size_t n) { t_abs(x, n); }
void neg(double* x, size_t n) { t_neg(x, n); }
void sqrt(double* x, size_t n) { t_sqrt(x, n); }
void exp(double* x, size_t n) { t_exp(x, n); }
void log(double* x, size_t n) { t_log(x, n); }
void relu(double* x, size_t n) { t_relu(x, n); }
void sigmoid(double* x, size_t n) { t_sigmoid(x, n); }
void tanh(double* x, size_t n) { t_tanh(x, n); }
void min(double* dst, const double* src, size_t n) { t_min(dst, src, n); }
void max(double* dst, const double* src, size_t n) { t_max(dst, src, n); }
void clamp(double* x, double lo, double hi, size_t n) { t_clamp(x, lo, hi, n); }

void gemv(double alpha, const double* A, const double* x, double beta, double* y, size_t m, size_t n) {
    t_gemv(alpha, A, x, beta, y, m, n);
}
void ger(double alpha, const double* x, const double* y, double* A, size_t m, size_t n) { t_ger(alpha, x, y, A, m, n); }

// ---------------------------------------------------------------------------
// float
// ---------------------------------------------------------------------------

void fmad_f32(const float* a, const float* b, float* c, size_t n) { t_fmad(a, b, c, n); }
void add_f32(float* dst, const float* src, size_t n) { t_add(dst, src, n); }
void sub_f32(float* dst, const float* src, size_t n) { t_sub(dst, src, n); }
void mul_f32(float* dst, const float* src, size_t n) { t_mul(dst, src, n); }
void scale_f32(float* x, float s, size_t n) { t_scale(x, s, n); }
void axpy_f32(float alpha, const float* x, float* y, size_t n) { t_axpy(alpha, x, y, n); }
float reduce_sum_f32(const float* x, size_t n) { return t_reduce_sum(x, n); }
float reduce_max_f32(const float* x, size_t n) { return t_reduce_max(x, n); }
float reduce_min_f32(const float* x, size_t n) { return t_reduce_min(x, n); }
float dot_f32(const float* a, const float* b, size_t n) { return t_dot(a, b, n); }
float norm2_f32(const float* x, size_t n) { return std::sqrt(t_sumsq(x, n)); }
void neg_f32(float* x, size_t n) { t_neg(x, n); }
void sqrt_f32(float* x, size_t n) { t_sqrt(x, n); }
void exp_f32(float* x, size_t n) { t_exp(x, n); }
void log_f32(float* x, size_t n) { t_log(x, n); }
void sigmoid_f32(float* x, size_t n) { t_sigmoid(x, n); }
void tanh_f32(float* x, size_t n) { t_tanh(x, n); }
void abs_f32(float* x, size_t n) { t_abs(x, n); }
void relu_f32(float* x, size_t n) { t_relu(x, n); }
void min_f32(float* dst, const float* src, size_t n) { t_min(dst, src, n); }
void max_f32(float* dst, const float* src, size_t n) { t_max(dst, src, n); }
void clamp_f32(float* x, float lo, float hi, size_t n) { t_clamp(x, lo, hi, n); }
float sqdiff_sum_f32(const float* a, const float* b, size_t n) { return t_sqdiff_sum(a, b, n); }

// The distance is the square root of the same sequential float sum that sqdiff_sum_f32 returns.
float euclidean_f32(const float* a, const float* b, size_t n) { return std::sqrt(sqdiff_sum_f32(a, b, n)); }

// Returns a cosine distance, one minus the similarity. A zero-norm vector on either side gives 1.
// Rounding beyond +1 is capped so the distance becomes 0. For a = (1,0) and b = (-1,0), c = -1,
// which gives 2, the same value the c < -1 branch returns. A NaN similarity passes through both
// tests and returns NaN.
float cosine_f32(const float* a, const float* b, size_t n) {
    const float d = dot_f32(a, b, n);
    const float na = norm2_f32(a, n);
    const float nb = norm2_f32(b, n);
    if (na == 0.0f || nb == 0.0f) return 1.0f;
    const float den = na * nb;
    const float c = d / den;
    if (c < -1.0f) return 2.0f;
    const float capped = (1.0f < c) ? 1.0f : c;
    return 1.0f - capped;
}

void gemv_f32(float alpha, const float* A, const float* x, float beta, float* y, size_t m, size_t n) {
    t_gemv(alpha, A, x, beta, y, m, n);
}
void ger_f32(float alpha, const float* x, const float* y, float* A, size_t m, size_t n) { t_ger(alpha, x, y, A, m, n); }

// ---------------------------------------------------------------------------
// half
// ---------------------------------------------------------------------------

void add_f16(half* dst, const half* src, size_t n) {
    // The sum is exact in float and then rounded to half: 2048 + 1 = 2049 lies halfway between the
    // halves 2048 and 2050, so ties-to-even gives 2048.
    h_zip(dst, src, n, [](float a, float b) { return a + b; });
}
void sub_f16(half* dst, const half* src, size_t n) {
    h_zip(dst, src, n, [](float a, float b) { return a - b; });
}
void mul_f16(half* dst, const half* src, size_t n) {
    h_zip(dst, src, n, [](float a, float b) { return a * b; });
}
void scale_f16(half* x, half s, size_t n) {
    const float sf = w(s);
    h_map(x, n, [sf](float v) { return v * sf; });
}
void axpy_f16(half alpha, const half* x, half* y, size_t n) {
    const float af = w(alpha);
    for (size_t i = 0; i < n; ++i) {
        const float p = w(x[i]) * af;  // float product, not rounded to half
        y[i] = nrw(p + w(y[i]));
    }
}
void fmad_f16(const half* a, const half* b, half* c, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float p = w(a[i]) * w(b[i]);
        c[i] = nrw(p + w(c[i]));
    }
}
// The half reductions accumulate and return float, so a total above the largest half does not
// overflow: three copies of 65504 sum to 196512.
float reduce_sum_f16(const half* x, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s = s + w(x[i]);
    return s;
}
float reduce_max_f16(const half* x, size_t n) {
    if (n == 0) return 0.0f;
    float m = w(x[0]);
    for (size_t i = 1; i < n; ++i) {
        const float v = w(x[i]);
        if (v > m) m = v;
    }
    return m;
}
float reduce_min_f16(const half* x, size_t n) {
    if (n == 0) return 0.0f;
    float m = w(x[0]);
    for (size_t i = 1; i < n; ++i) {
        const float v = w(x[i]);
        if (v < m) m = v;
    }
    return m;
}
float dot_f16(const half* a, const half* b, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float p = w(a[i]) * w(b[i]);
        s = s + p;
    }
    return s;
}
float norm2_f16(const half* x, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float v = w(x[i]);
        const float p = v * v;
        s = s + p;
    }
    // The square root is taken of the float sum of squares, with no narrowing to half.
    return std::sqrt(s);
}
void neg_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return -v; });
}
void sqrt_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return std::sqrt(v); });
}
void exp_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return std::exp(v); });
}
void log_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return std::log(v); });
}
void relu_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return (v < 0.0f) ? 0.0f : v; });
}
void sigmoid_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return sigmoid_one(v); });
}
void tanh_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return std::tanh(v); });
}
void abs_f16(half* x, size_t n) {
    h_map(x, n, [](float v) { return std::fabs(v); });
}
void min_f16(half* dst, const half* src, size_t n) {
    // The winner is copied as its half bit pattern, with no float round trip. As in the templates,
    // ties and NaN comparisons take src.
    for (size_t i = 0; i < n; ++i)
        if (!(w(dst[i]) < w(src[i]))) dst[i] = src[i];
}
void max_f16(half* dst, const half* src, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!(w(dst[i]) > w(src[i]))) dst[i] = src[i];
}
void clamp_f16(half* x, half lo, half hi, size_t n) {
    // The bounds are widened once, and the lower bound is still tested first, so lo > hi yields
    // hi.
    const float lf = w(lo);
    const float hf = w(hi);
    h_map(x, n, [lf, hf](float v) { return clamp_one(v, lf, hf); });
}
float sqdiff_sum_f16(const half* a, const half* b, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float d = w(a[i]) - w(b[i]);
        const float p = d * d;
        s = s + p;
    }
    return s;
}
void gemv_f16(half alpha, const half* A, const half* x, half beta, half* y, size_t m, size_t n) {
    const float af = w(alpha);
    const float bf = w(beta);
    // When beta is not 1, each y[i] is narrowed to half after scaling and again after the row sum
    // is added, so it is rounded twice.
    if (!(bf == 1.0f)) {
        for (size_t i = 0; i < m; ++i) y[i] = nrw(bf * w(y[i]));
    }
    for (size_t i = 0; i < m; ++i) {
        const half* row = A + i * n;
        // The row dot product stays in float until the single narrowing into y[i].
        float s = 0.0f;
        for (size_t j = 0; j < n; ++j) {
            const float p = w(row[j]) * w(x[j]);
            s = s + p;
        }
        const float p = s * af;
        y[i] = nrw(p + w(y[i]));
    }
}
void ger_f16(half alpha, const half* x, const half* y, half* A, size_t m, size_t n) {
    if (m == 0 || n == 0) return;
    // The row factor t = x[i]*alpha is kept in float and is not narrowed before it multiplies
    // y[j].
    const float af = w(alpha);
    for (size_t i = 0; i < m; ++i) {
        const float t = w(x[i]) * af;
        half* row = A + i * n;
        for (size_t j = 0; j < n; ++j) {
            const float p = w(y[j]) * t;
            row[j] = nrw(p + w(row[j]));
        }
    }
}

namespace {
// L = 2^bits - 1 as a 64-bit integer.  The bit count is clamped to [0, 63] so
// that the shift is always defined and the largest code, about 2^63, still
// converts to a 64-bit unsigned integer.
inline float quant_levels(int bits) {
    // Example: bits 8 gives L = 255. Bits 0, or any negative count, gives L = 0. Bits 70 is
    // clamped to 63, so L = 2^63 - 1, which rounds to 2^63 as a float.
    const int b = bits < 0 ? 0 : (bits > 63 ? 63 : bits);
    const std::uint64_t levels = (std::uint64_t{1} << b) - 1u;
    return static_cast<float>(levels);
}
}  // namespace

void quantize_f16(const half* x, size_t n, int bits, std::uint8_t* out) {
    // Values below 0 code as 0, values above 1 are capped at 1, and the rest round half-up through
    // floor(f*L + 0.5). With bits 8, f = 0.5 gives 127.5 + 0.5 = 128, and f = 1 gives 255.5, which
    // truncates to 255.
    const float L = quant_levels(bits);
    for (size_t i = 0; i < n; ++i) {
        const float f = w(x[i]);
        std::uint64_t code = 0;
        if (!(f < 0.0f)) {
            const float c = (1.0f < f) ? 1.0f : f;  // NaN stays NaN here
            const float v = c * L + 0.5f;
            // v is in [0.5, 2^63] or NaN; NaN codes as 0.
            code = (v == v) ? static_cast<std::uint64_t>(v) : 0u;
        }
        // One byte is written per element, holding the low 8 bits of the code.
        out[i] = static_cast<std::uint8_t>(code & 0xFFu);
    }
}

void dequantize_f16(const std::uint8_t* q, size_t n, int bits, half* out) {
    const float L = quant_levels(bits);
    // When L is 0 the reciprocal is infinity, so code 0 decodes to NaN and any other code decodes
    // to infinity. Otherwise the code is multiplied by a float reciprocal: with bits 8, q = 128
    // gives about 0.50196, which narrows to a half of about 0.502.
    const float r = (L == 0.0f) ? std::numeric_limits<float>::infinity() : 1.0f / L;
    for (size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(q[i]) * r;
        out[i] = nrw(v);
    }
}

}  // namespace kelvo::simd::scalar
