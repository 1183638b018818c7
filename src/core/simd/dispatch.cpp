/*
 * Selects and installs the kernels behind the process-wide SIMD dispatch table. When the module
 * loads, a static initializer records the CPU feature word. detect_simd_arch() maps that word to
 * the widest x86 level it names. simd_init() then fills the table once, through
 * kelvo_simd_assign_scalar(), whatever level is found. Every slot stays null until simd_init() has
 * run, so it must come before any call through SIMD.
 */
#include "core/simd/dispatch.hpp"

#include "core/cpu/cpu_features.hpp"
#include "core/simd/scalar_kernels.hpp"

namespace kelvo::simd {

// Zero-initialised (all slots null) until simd_init() fills it.
SimdDispatchTable SIMD{};

namespace {

// The feature word of this module, captured by a static initializer when the
// module is loaded; only detect_simd_arch() reads it.
std::uint16_t cpuFeatureCache = 0;

// Its constructor runs as part of the module's static initialisation and stores the detected word.
// A word read as 0 before that maps to SCALAR.
struct initCpuFeatureCache {
    initCpuFeatureCache() noexcept { cpuFeatureCache = cpu::CpuFeatureFlags::detect(); }
};
const initCpuFeatureCache kInitCpuFeatureCache{};

}  // namespace

// Tests the flags from the widest level down and returns the first that is set: a word with both
// AVX2 and SSE41 set yields AVX2, and a word with none of the three yields SCALAR. NEON and SVE
// are never returned from here.
SimdArch simd_arch_from_features(std::uint16_t features) noexcept {
    if (features & cpu::CpuFeatureFlags::AVX512F) return SimdArch::AVX512;
    if (features & cpu::CpuFeatureFlags::AVX2) return SimdArch::AVX2;
    if (features & cpu::CpuFeatureFlags::SSE41) return SimdArch::SSE41;
    return SimdArch::SCALAR;
}

// Reads only the cached word, so repeated calls do no feature detection of their own.
SimdArch detect_simd_arch() { return simd_arch_from_features(cpuFeatureCache); }

const char* simd_arch_name(SimdArch arch) noexcept {
    switch (arch) {
        case SimdArch::SCALAR:
            return "scalar";
        case SimdArch::SSE41:
            return "SSE4.1";
        case SimdArch::AVX2:
            return "AVX2";
        case SimdArch::AVX512:
            return "AVX-512";
        case SimdArch::NEON:
            return "NEON";
        case SimdArch::SVE:
            return "SVE";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to
    // SimdArch. The switch has no default, so an enumerator added without a case still reaches
    // this line.
    return "unknown";
}

void simd_init() {
    // Function-local static: concurrent first callers wait for the one that
    // fills the table; afterwards this is a single guard test.
    static const bool filled = [] {
        // The level is read for a future specialised kernel set; every level
        // currently installs the portable scalar kernels.
        (void)detect_simd_arch();
        kelvo_simd_assign_scalar(&SIMD);
        return true;
    }();
    (void)filled;
}

}  // namespace kelvo::simd

// Writes each slot named below with the scalar kernel of the same name and leaves any other slot
// untouched. It works on any table passed in, not only SIMD.
KELVO_EXTERN_C void kelvo_simd_assign_scalar(kelvo::simd::SimdDispatchTable* table) {
    namespace s = kelvo::simd::scalar;
    // table is dereferenced without a check, so callers must pass a valid table.
    auto& t = *table;
    t.memcpy = &s::memcpy;
    t.memset = &s::memset;
    t.add = &s::add;
    t.sub = &s::sub;
    t.mul = &s::mul;
    t.scale = &s::scale;
    t.axpy = &s::axpy;
    t.fmad = &s::fmad;
    t.reduce_sum = &s::reduce_sum;
    t.reduce_max = &s::reduce_max;
    t.reduce_min = &s::reduce_min;
    t.dot = &s::dot;
    t.norm2 = &s::norm2;
    t.sqdiff_sum = &s::sqdiff_sum;
    t.abs = &s::abs;
    t.neg = &s::neg;
    t.sqrt = &s::sqrt;
    t.exp = &s::exp;
    t.log = &s::log;
    t.relu = &s::relu;
    t.sigmoid = &s::sigmoid;
    t.tanh = &s::tanh;
    t.min = &s::min;
    t.max = &s::max;
    t.clamp = &s::clamp;
    t.fmad_f32 = &s::fmad_f32;
    t.add_f32 = &s::add_f32;
    t.sub_f32 = &s::sub_f32;
    t.mul_f32 = &s::mul_f32;
    t.scale_f32 = &s::scale_f32;
    t.axpy_f32 = &s::axpy_f32;
    t.reduce_sum_f32 = &s::reduce_sum_f32;
    t.reduce_max_f32 = &s::reduce_max_f32;
    t.reduce_min_f32 = &s::reduce_min_f32;
    t.dot_f32 = &s::dot_f32;
    t.norm2_f32 = &s::norm2_f32;
    t.neg_f32 = &s::neg_f32;
    t.sqrt_f32 = &s::sqrt_f32;
    t.exp_f32 = &s::exp_f32;
    t.log_f32 = &s::log_f32;
    t.sigmoid_f32 = &s::sigmoid_f32;
    t.tanh_f32 = &s::tanh_f32;
    t.abs_f32 = &s::abs_f32;
    t.relu_f32 = &s::relu_f32;
    t.min_f32 = &s::min_f32;
    t.max_f32 = &s::max_f32;
    t.clamp_f32 = &s::clamp_f32;
    t.sqdiff_sum_f32 = &s::sqdiff_sum_f32;
    t.euclidean_f32 = &s::euclidean_f32;
    t.cosine_f32 = &s::cosine_f32;
    t.gemv_f32 = &s::gemv_f32;
    t.ger_f32 = &s::ger_f32;
    t.add_f16 = &s::add_f16;
    t.sub_f16 = &s::sub_f16;
    t.mul_f16 = &s::mul_f16;
    t.scale_f16 = &s::scale_f16;
    t.axpy_f16 = &s::axpy_f16;
    t.fmad_f16 = &s::fmad_f16;
    t.reduce_sum_f16 = &s::reduce_sum_f16;
    t.reduce_max_f16 = &s::reduce_max_f16;
    t.reduce_min_f16 = &s::reduce_min_f16;
    t.dot_f16 = &s::dot_f16;
    t.norm2_f16 = &s::norm2_f16;
    t.neg_f16 = &s::neg_f16;
    t.sqrt_f16 = &s::sqrt_f16;
    t.exp_f16 = &s::exp_f16;
    t.log_f16 = &s::log_f16;
    t.relu_f16 = &s::relu_f16;
    t.sigmoid_f16 = &s::sigmoid_f16;
    t.tanh_f16 = &s::tanh_f16;
    t.abs_f16 = &s::abs_f16;
    t.min_f16 = &s::min_f16;
    t.max_f16 = &s::max_f16;
    t.clamp_f16 = &s::clamp_f16;
    t.sqdiff_sum_f16 = &s::sqdiff_sum_f16;
    t.gemv_f16 = &s::gemv_f16;
    t.ger_f16 = &s::ger_f16;
    t.quantize_f16 = &s::quantize_f16;
    t.dequantize_f16 = &s::dequantize_f16;
    t.gemv = &s::gemv;
    t.ger = &s::ger;
}
