#pragma once
// The per-module numeric kernel table.
//
// Every module that uses vector kernels owns one `kelvo::simd::SIMD` table of
// 81 function pointers in a fixed slot order.  The table is zero (all slots
// null) until `simd_init()` has run once; afterwards it is read-only for the
// life of the process.  Callers must call `simd_init()` right before reading a
// slot (a single guard test once the table is filled):
//
//     kelvo::simd::simd_init();
//     double s = kelvo::simd::SIMD.reduce_sum(x, n);
//
// The table always holds the portable scalar kernels of
// core/simd/scalar_kernels.hpp, whose accumulation order and rounding are
// part of the numeric contract (sequential sums, no fused multiply-add).
//
// This folder holds no vector code.  The instruction-set variants live next
// to their callers and pick their variant from kelvo::cpu::host()
// (core/cpu/cpu_features.hpp): distance/dense_kernels_*.cpp (distance
// matrices and kNN tiles), nn/conv_kernels.cpp (diagram convolution),
// persistence/front/vr_front.cpp (radius-graph row kernels) and
// core/determinism/sha256.cpp (SHA extensions).
#include <cstddef>
#include <cstdint>

#include "core/export.hpp"
#include "core/simd/half.hpp"

namespace kelvo::simd {

/// Instruction-set levels a kernel set could be specialised for.
enum class SimdArch : int {
    SCALAR = 0,
    SSE41 = 1,
    AVX2 = 2,
    AVX512 = 3,
    NEON = 4,
    SVE = 5,
};

/// The 81 kernel slots.  The member order IS the slot order (slot 0 first);
/// never reorder, insert or remove members.
struct SimdDispatchTable {
    // 0-1: memory (counts in bytes)
    void (*memcpy)(void* dst, const void* src, std::size_t n);
    void (*memset)(void* dst, int value, std::size_t n);
    // 2-24: double
    void (*add)(double* dst, const double* src, std::size_t n);
    void (*sub)(double* dst, const double* src, std::size_t n);
    void (*mul)(double* dst, const double* src, std::size_t n);
    void (*scale)(double* x, double s, std::size_t n);
    void (*axpy)(double alpha, const double* x, double* y, std::size_t n);
    void (*fmad)(const double* a, const double* b, double* c, std::size_t n);
    double (*reduce_sum)(const double* x, std::size_t n);
    double (*reduce_max)(const double* x, std::size_t n);
    double (*reduce_min)(const double* x, std::size_t n);
    double (*dot)(const double* a, const double* b, std::size_t n);
    double (*norm2)(const double* x, std::size_t n);
    double (*sqdiff_sum)(const double* a, const double* b, std::size_t n);
    void (*abs)(double* x, std::size_t n);
    void (*neg)(double* x, std::size_t n);
    void (*sqrt)(double* x, std::size_t n);
    void (*exp)(double* x, std::size_t n);
    void (*log)(double* x, std::size_t n);
    void (*relu)(double* x, std::size_t n);
    void (*sigmoid)(double* x, std::size_t n);
    void (*tanh)(double* x, std::size_t n);
    void (*min)(double* dst, const double* src, std::size_t n);
    void (*max)(double* dst, const double* src, std::size_t n);
    void (*clamp)(double* x, double lo, double hi, std::size_t n);
    // 25-51: float
    void (*fmad_f32)(const float* a, const float* b, float* c, std::size_t n);
    void (*add_f32)(float* dst, const float* src, std::size_t n);
    void (*sub_f32)(float* dst, const float* src, std::size_t n);
    void (*mul_f32)(float* dst, const float* src, std::size_t n);
    void (*scale_f32)(float* x, float s, std::size_t n);
    void (*axpy_f32)(float alpha, const float* x, float* y, std::size_t n);
    float (*reduce_sum_f32)(const float* x, std::size_t n);
    float (*reduce_max_f32)(const float* x, std::size_t n);
    float (*reduce_min_f32)(const float* x, std::size_t n);
    float (*dot_f32)(const float* a, const float* b, std::size_t n);
    float (*norm2_f32)(const float* x, std::size_t n);
    void (*neg_f32)(float* x, std::size_t n);
    void (*sqrt_f32)(float* x, std::size_t n);
    void (*exp_f32)(float* x, std::size_t n);
    void (*log_f32)(float* x, std::size_t n);
    void (*sigmoid_f32)(float* x, std::size_t n);
    void (*tanh_f32)(float* x, std::size_t n);
    void (*abs_f32)(float* x, std::size_t n);
    void (*relu_f32)(float* x, std::size_t n);
    void (*min_f32)(float* dst, const float* src, std::size_t n);
    void (*max_f32)(float* dst, const float* src, std::size_t n);
    void (*clamp_f32)(float* x, float lo, float hi, std::size_t n);
    float (*sqdiff_sum_f32)(const float* a, const float* b, std::size_t n);
    float (*euclidean_f32)(const float* a, const float* b, std::size_t n);
    float (*cosine_f32)(const float* a, const float* b, std::size_t n);
    void (*gemv_f32)(float alpha, const float* A, const float* x, float beta, float* y, std::size_t m, std::size_t n);
    void (*ger_f32)(float alpha, const float* x, const float* y, float* A, std::size_t m, std::size_t n);
    // 52-78: half
    void (*add_f16)(half* dst, const half* src, std::size_t n);
    void (*sub_f16)(half* dst, const half* src, std::size_t n);
    void (*mul_f16)(half* dst, const half* src, std::size_t n);
    void (*scale_f16)(half* x, half s, std::size_t n);
    void (*axpy_f16)(half alpha, const half* x, half* y, std::size_t n);
    void (*fmad_f16)(const half* a, const half* b, half* c, std::size_t n);
    float (*reduce_sum_f16)(const half* x, std::size_t n);
    float (*reduce_max_f16)(const half* x, std::size_t n);
    float (*reduce_min_f16)(const half* x, std::size_t n);
    float (*dot_f16)(const half* a, const half* b, std::size_t n);
    float (*norm2_f16)(const half* x, std::size_t n);
    void (*neg_f16)(half* x, std::size_t n);
    void (*sqrt_f16)(half* x, std::size_t n);
    void (*exp_f16)(half* x, std::size_t n);
    void (*log_f16)(half* x, std::size_t n);
    void (*relu_f16)(half* x, std::size_t n);
    void (*sigmoid_f16)(half* x, std::size_t n);
    void (*tanh_f16)(half* x, std::size_t n);
    void (*abs_f16)(half* x, std::size_t n);
    void (*min_f16)(half* dst, const half* src, std::size_t n);
    void (*max_f16)(half* dst, const half* src, std::size_t n);
    void (*clamp_f16)(half* x, half lo, half hi, std::size_t n);
    float (*sqdiff_sum_f16)(const half* a, const half* b, std::size_t n);
    void (*gemv_f16)(half alpha, const half* A, const half* x, half beta, half* y, std::size_t m, std::size_t n);
    void (*ger_f16)(half alpha, const half* x, const half* y, half* A, std::size_t m, std::size_t n);
    void (*quantize_f16)(const half* x, std::size_t n, int bits, std::uint8_t* out);
    void (*dequantize_f16)(const std::uint8_t* q, std::size_t n, int bits, half* out);
    // 79-80: double matrix kernels
    void (*gemv)(double alpha, const double* A, const double* x, double beta, double* y, std::size_t m, std::size_t n);
    void (*ger)(double alpha, const double* x, const double* y, double* A, std::size_t m, std::size_t n);
};

/// Number of slots in the table.
inline constexpr std::size_t kSimdSlotCount = 81;
static_assert(sizeof(SimdDispatchTable) == kSimdSlotCount * sizeof(void (*)()),
              "the kernel table must be exactly 81 function pointers");

/// This module's table: all null until simd_init() has run.
extern SimdDispatchTable SIMD;

/// Fills SIMD exactly once per module (thread-safe; later calls are a single
/// guard test).  Always installs the portable scalar kernels.
void simd_init();

/// Level read from the feature word captured at load: AVX512 when AVX-512F is
/// present, else AVX2, else SSE41, else SCALAR.  Never NEON or SVE.
SimdArch detect_simd_arch();

/// The same mapping as detect_simd_arch() on an explicit feature word.
SimdArch simd_arch_from_features(std::uint16_t features) noexcept;

/// Static text of a level: "scalar", "SSE4.1", "AVX2", "AVX-512", "NEON",
/// "SVE"; any other value gives "unknown".
const char* simd_arch_name(SimdArch arch) noexcept;

}  // namespace kelvo::simd

/// Writes the address of every scalar kernel into its slot of `table` (all 81
/// slots, nothing else).  Exported unmangled from every module; the argument
/// is not checked.
KELVO_EXTERN_C void kelvo_simd_assign_scalar(kelvo::simd::SimdDispatchTable* table);
