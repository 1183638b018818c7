#pragma once
// Portable scalar kernels: one function per slot of the kernel table, named
// exactly as the slot.
//
// Numeric contract (every faster replacement must reproduce it bit for bit):
//  * elements are processed in ascending index order; a count of 0 touches no
//    memory and reductions then return +0;
//  * arithmetic is done in the element type (double in double, float in
//    float); the half family widens to float, computes as the float kernel and
//    rounds once to half when storing;
//  * every product is rounded before it is added: no fused multiply-add;
//  * reductions use a single accumulator starting at +0, one term per element
//    in index order (no pairwise or blocked summation);
//  * when a destination overlaps a source the result is that of the
//    element-by-element ascending loop.
// Arrays are contiguous, unaligned and owned by the caller; matrices are
// row-major (element (i, j) of an m x n matrix at i*n + j).
#include <cstddef>
#include <cstdint>

#include "core/simd/half.hpp"

namespace kelvo::simd::scalar {

using std::size_t;

// ---- memory (counts in bytes) ----
/// Forward byte copy: byte i of dst receives byte i of src in ascending order
/// (an overlapping dst above src therefore repeats the leading bytes).
void memcpy(void* dst, const void* src, size_t n);
/// Sets n bytes to the low 8 bits of value.
void memset(void* dst, int value, size_t n);

// ---- double ----
void add(double* dst, const double* src, size_t n);                // dst += src
void sub(double* dst, const double* src, size_t n);                // dst -= src
void mul(double* dst, const double* src, size_t n);                // dst *= src
void scale(double* x, double s, size_t n);                         // x *= s
void axpy(double alpha, const double* x, double* y, size_t n);     // y = x*alpha + y
void fmad(const double* a, const double* b, double* c, size_t n);  // c = a*b + c
double reduce_sum(const double* x, size_t n);
/// 0 for n = 0; else the first element, replaced by each later element that
/// is greater (a NaN at index 0 is returned, later NaNs are skipped).
double reduce_max(const double* x, size_t n);
double reduce_min(const double* x, size_t n);
double dot(const double* a, const double* b, size_t n);
/// Euclidean norm: sqrt of the sequential sum of rounded squares.
double norm2(const double* x, size_t n);
/// Sequential sum of d*d with d = a[i] - b[i] rounded first.
double sqdiff_sum(const double* a, const double* b, size_t n);
void abs(double* x, size_t n);  // sign bit cleared
void neg(double* x, size_t n);  // sign bit flipped
void sqrt(double* x, size_t n);
void exp(double* x, size_t n);
void log(double* x, size_t n);
/// Values below 0 become +0; -0 and NaN are left unchanged.
void relu(double* x, size_t n);
/// 1 / (exp(-x) + 1).
void sigmoid(double* x, size_t n);
void tanh(double* x, size_t n);
/// dst keeps its value when dst < src, else takes src (NaN or ties give src).
void min(double* dst, const double* src, size_t n);
/// dst keeps its value when dst > src, else takes src (NaN or ties give src).
void max(double* dst, const double* src, size_t n);
/// If lo > x then x = lo; then if x > hi then x = hi (lo > hi gives hi; NaN stays).
void clamp(double* x, double lo, double hi, size_t n);

// ---- float ----
void fmad_f32(const float* a, const float* b, float* c, size_t n);
void add_f32(float* dst, const float* src, size_t n);
void sub_f32(float* dst, const float* src, size_t n);
void mul_f32(float* dst, const float* src, size_t n);
void scale_f32(float* x, float s, size_t n);
void axpy_f32(float alpha, const float* x, float* y, size_t n);
float reduce_sum_f32(const float* x, size_t n);
float reduce_max_f32(const float* x, size_t n);
float reduce_min_f32(const float* x, size_t n);
float dot_f32(const float* a, const float* b, size_t n);
float norm2_f32(const float* x, size_t n);
void neg_f32(float* x, size_t n);
void sqrt_f32(float* x, size_t n);
void exp_f32(float* x, size_t n);
void log_f32(float* x, size_t n);
void sigmoid_f32(float* x, size_t n);
void tanh_f32(float* x, size_t n);
void abs_f32(float* x, size_t n);
void relu_f32(float* x, size_t n);
void min_f32(float* dst, const float* src, size_t n);
void max_f32(float* dst, const float* src, size_t n);
void clamp_f32(float* x, float lo, float hi, size_t n);
float sqdiff_sum_f32(const float* a, const float* b, size_t n);
/// sqrt(sqdiff_sum_f32(a, b, n)).
float euclidean_f32(const float* a, const float* b, size_t n);
/// Cosine distance in [0, 2]: 1 when either norm is 0; 2 when the cosine is
/// below -1; else 1 - min(cosine, 1).  A NaN cosine gives NaN.
float cosine_f32(const float* a, const float* b, size_t n);
/// y = alpha*A*x + beta*y: y is first scaled unless beta is exactly 1, then
/// each row sum s (sequential) updates y[i] = s*alpha + y[i].
void gemv_f32(float alpha, const float* A, const float* x, float beta, float* y, size_t m, size_t n);
/// A[i, j] = y[j]*(x[i]*alpha) + A[i, j]; nothing when m or n is 0.
void ger_f32(float alpha, const float* x, const float* y, float* A, size_t m, size_t n);

// ---- half (computed in float, stored rounded to half) ----
void add_f16(half* dst, const half* src, size_t n);
void sub_f16(half* dst, const half* src, size_t n);
void mul_f16(half* dst, const half* src, size_t n);
void scale_f16(half* x, half s, size_t n);
void axpy_f16(half alpha, const half* x, half* y, size_t n);
void fmad_f16(const half* a, const half* b, half* c, size_t n);
float reduce_sum_f16(const half* x, size_t n);
float reduce_max_f16(const half* x, size_t n);
float reduce_min_f16(const half* x, size_t n);
float dot_f16(const half* a, const half* b, size_t n);
float norm2_f16(const half* x, size_t n);
void neg_f16(half* x, size_t n);
void sqrt_f16(half* x, size_t n);
void exp_f16(half* x, size_t n);
void log_f16(half* x, size_t n);
void relu_f16(half* x, size_t n);
void sigmoid_f16(half* x, size_t n);
void tanh_f16(half* x, size_t n);
void abs_f16(half* x, size_t n);
/// Compares the widened values and stores the chosen input element unchanged.
void min_f16(half* dst, const half* src, size_t n);
void max_f16(half* dst, const half* src, size_t n);
void clamp_f16(half* x, half lo, half hi, size_t n);
float sqdiff_sum_f16(const half* a, const half* b, size_t n);
/// Rounds to half when storing the beta-scaled y[i] and the updated y[i]; the
/// row sum stays in float.
void gemv_f16(half alpha, const half* A, const half* x, half beta, half* y, size_t m, size_t n);
void ger_f16(half alpha, const half* x, const half* y, half* A, size_t m, size_t n);
/// Code of each element: 0 for negative (or NaN) input, else
/// trunc(min(x, 1) * L + 0.5) with L = 2^bits - 1 (computed in 64-bit
/// integers, then in float); the low 8 bits are stored.  bits below 0 count as
/// 0 (L = 0) and above 63 as 63, so no shift is ever undefined.
void quantize_f16(const half* x, size_t n, int bits, std::uint8_t* out);
/// out[i] = half(q[i] * (1 / L)) with the same L as quantize_f16 (bits 0 gives
/// an infinite reciprocal: NaN for code 0, infinity otherwise).
void dequantize_f16(const std::uint8_t* q, size_t n, int bits, half* out);

// ---- double matrix kernels ----
void gemv(double alpha, const double* A, const double* x, double beta, double* y, size_t m, size_t n);
void ger(double alpha, const double* x, const double* y, double* A, size_t m, size_t n);

}  // namespace kelvo::simd::scalar
