// Packing and instruction-set selection for the blocked pair kernels.
#include "distance/dense_kernels.hpp"

#include <algorithm>
#include <cstring>

#include "core/cpu/cpu_features.hpp"

namespace kelvo::algorithms::dense {

// Declares the four kernels of one variant inside namespace ns. Each per-instruction-set file
// defines them by including dense_kernels.inc with KELVO_DENSE_NS set to that name, so these
// signatures must match both those definitions and the BlockFn, FindLeFn and BoundedFn pointer
// types used below.
#define KELVO_DECLARE_VARIANT(ns)                                                                                     \
    namespace ns {                                                                                                    \
    bool block_f32(Op, std::size_t, const float*, std::size_t, const float*, std::size_t, std::size_t, std::size_t,   \
                   std::size_t, float*, std::size_t, const Epilogue<float>&);                                         \
    bool block_f64(Op, std::size_t, const double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t, \
                   std::size_t, double*, std::size_t, const Epilogue<double>&);                                       \
    std::size_t find_le_f32(const float*, const float*, float, std::size_t);                                          \
    std::size_t find_le_f64(const double*, const double*, double, std::size_t);                                       \
    std::size_t bounded_f32(const BoundedTile<float>&);                                                               \
    std::size_t bounded_f64(const BoundedTile<double>&);                                                              \
    }
// One namespace per Isa enumerator; base is also what any unmatched Isa value selects.
KELVO_DECLARE_VARIANT(base)
KELVO_DECLARE_VARIANT(avx2)
KELVO_DECLARE_VARIANT(avx512)
KELVO_DECLARE_VARIANT(avx512y)
#undef KELVO_DECLARE_VARIANT

namespace {
/// The function of variant `isa` among the four of one kernel.
template <typename F>
F of_variant(Isa isa, F base_fn, F avx2_fn, F avx512_fn, F avx512y_fn) noexcept {
    // Returns the argument in the same position as the enumerator. BASE and any value outside the
    // enum fall to default, so the caller always gets base_fn rather than no function.
    switch (isa) {
        case Isa::AVX512:
            return avx512_fn;
        case Isa::AVX512_YMM:
            return avx512y_fn;
        case Isa::AVX2:
            return avx2_fn;
        default:
            return base_fn;
    }
}
}  // namespace

namespace {

// Packing is a transpose: a panel stores each component of its points side
// by side.  Blocks of W points x W components (W = the lanes of a 16-byte
// vector) go through registers, read along the points' rows and written
// along the panel's rows; the values are only moved, never changed.
typedef float v4f32 __attribute__((vector_size(16)));
// The integer vectors of the same width are the index masks __builtin_shuffle needs: one integer
// lane per data lane, and indices at or above the lane count pick from the second operand.
typedef int v4i32 __attribute__((vector_size(16)));
typedef double v2f64 __attribute__((vector_size(16)));
typedef long long v2i64 __attribute__((vector_size(16)));

template <typename V, typename T>
inline V load16(const T* p) {
    V v;
    // Copying through memcpy reads 16 bytes at any alignment without breaking the aliasing rules,
    // which matters because points rows start at arbitrary offsets.
    std::memcpy(&v, p, sizeof(v));
    return v;
}

template <typename V, typename T>
inline void store16(T* p, V v) {
    std::memcpy(p, &v, sizeof(v));
}

/// Components [k, k + 4) of the 4 rows at src (row stride dim) into the
/// panel rows k .. k + 3 at dst (panel row stride P).
inline void transpose_block(const float* src, std::size_t dim, std::size_t k, float* dst, std::size_t P) {
    // a to d are four consecutive points, each read at components k to k + 3.
    const v4f32 a = load16<v4f32>(src + k);
    const v4f32 b = load16<v4f32>(src + dim + k);
    const v4f32 c = load16<v4f32>(src + 2 * dim + k);
    const v4f32 d = load16<v4f32>(src + 3 * dim + k);
    // Interleaving gives ab_lo = {a0, b0, a1, b1} and ab_hi = {a2, b2, a3, b3}, and likewise for c
    // and d.
    const v4f32 ab_lo = __builtin_shuffle(a, b, v4i32{0, 4, 1, 5});
    const v4f32 ab_hi = __builtin_shuffle(a, b, v4i32{2, 6, 3, 7});
    const v4f32 cd_lo = __builtin_shuffle(c, d, v4i32{0, 4, 1, 5});
    const v4f32 cd_hi = __builtin_shuffle(c, d, v4i32{2, 6, 3, 7});
    // Joining the halves gives {a0, b0, c0, d0} for component k up to {a3, b3, c3, d3} for k + 3,
    // each stored as four adjacent lanes of its panel row.
    store16(dst + k * P, __builtin_shuffle(ab_lo, cd_lo, v4i32{0, 1, 4, 5}));
    store16(dst + (k + 1) * P, __builtin_shuffle(ab_lo, cd_lo, v4i32{2, 3, 6, 7}));
    store16(dst + (k + 2) * P, __builtin_shuffle(ab_hi, cd_hi, v4i32{0, 1, 4, 5}));
    store16(dst + (k + 3) * P, __builtin_shuffle(ab_hi, cd_hi, v4i32{2, 3, 6, 7}));
}

/// Components [k, k + 2) of the 2 rows at src into panel rows k, k + 1.
inline void transpose_block(const double* src, std::size_t dim, std::size_t k, double* dst, std::size_t P) {
    // {a0, b0} goes to panel row k and {a1, b1} to row k + 1.
    const v2f64 a = load16<v2f64>(src + k);
    const v2f64 b = load16<v2f64>(src + dim + k);
    store16(dst + k * P, __builtin_shuffle(a, b, v2i64{0, 2}));
    store16(dst + (k + 1) * P, __builtin_shuffle(a, b, v2i64{1, 3}));
}

}  // namespace

template <typename T>
void pack_panels_into(const T* points, std::size_t n, std::size_t dim, T* out) {
    // P is 32 for float and 16 for double; W is 4 or 2, the lanes of one 16-byte block.
    constexpr std::size_t P = kPanel<T>;
    constexpr std::size_t W = 16 / sizeof(T);
    const std::size_t panels = (n + P - 1) / P;
    for (std::size_t p = 0; p < panels; ++p) {
        const std::size_t first = p * P;
        // For example, 70 float points give 3 panels holding 32, 32 and 6 points.
        const std::size_t count = (n - first < P) ? n - first : P;
        // Panel p starts at p * dim * P, so element (p, k, l) lands at (p * dim + k) * P + l, the
        // layout the kernels read.
        T* dst = out + p * dim * P;
        // Only a partial last panel is cleared, because in a full panel every lane is written
        // below; the zero lanes past the last point are what the kernels expect.
        if (count < P) {
            std::fill(dst, dst + dim * P, T(0));
        }
        std::size_t l = 0;
        // With 6 points and W = 4, this loop moves points 0 to 3 and the loop below moves points 4
        // and 5 one at a time.
        for (; l + W <= count; l += W) {
            const T* src = points + (first + l) * dim;
            std::size_t k = 0;
            for (; k + W <= dim; k += W) {
                transpose_block(src, dim, k, dst + l, P);
            }
            // Components left over when dim is not a multiple of W are copied singly for the same
            // W points; with dim 10 and float, k = 0 and 4 go through blocks and k = 8, 9 come
            // here.
            for (; k < dim; ++k) {
                for (std::size_t w = 0; w < W; ++w) {
                    dst[k * P + l + w] = src[w * dim + k];
                }
            }
        }
        for (; l < count; ++l) {
            const T* src = points + (first + l) * dim;
            for (std::size_t k = 0; k < dim; ++k) {
                dst[k * P + l] = src[k];
            }
        }
    }
}

template <typename T>
std::vector<T> pack_panels(const T* points, std::size_t n, std::size_t dim) {
    constexpr std::size_t P = kPanel<T>;
    // Exactly the ceil(n / P) * dim * P values pack_panels_into writes; n = 0 gives an empty
    // vector and no panel is visited.
    std::vector<T> out((n + P - 1) / P * dim * P);
    pack_panels_into(points, n, dim, out.data());
    return out;
}

// The templates are defined in this file, so only these float and double instances exist for other
// files to link against.
template void pack_panels_into<float>(const float*, std::size_t, std::size_t, float*);
template void pack_panels_into<double>(const double*, std::size_t, std::size_t, double*);
template std::vector<float> pack_panels<float>(const float*, std::size_t, std::size_t);
template std::vector<double> pack_panels<double>(const double*, std::size_t, std::size_t);

bool isa_available(Isa isa) noexcept {
    switch (isa) {
        case Isa::BASE:
            return true;
        case Isa::AVX2:
            return kelvo::cpu::host().avx2;
        case Isa::AVX512:
        // AVX512_YMM uses the same AVX-512 instructions on narrower vectors, so it needs the same
        // support.
        case Isa::AVX512_YMM:
            return kelvo::cpu::host().avx512();
    }
    // Reached only for a value outside the enumerators.
    return false;
}

template <>
BlockFn<float> block_kernel<float>(Isa isa) noexcept {
    // Any variant may be chosen here; the header states they give identical results, so the choice
    // affects only speed.
    return of_variant(isa, &base::block_f32, &avx2::block_f32, &avx512::block_f32, &avx512y::block_f32);
}

template <>
BlockFn<double> block_kernel<double>(Isa isa) noexcept {
    return of_variant(isa, &base::block_f64, &avx2::block_f64, &avx512::block_f64, &avx512y::block_f64);
}

namespace {
Isa best_isa() noexcept {
    // The static is initialised once, on the first call and safely across threads, so every later
    // caller gets the same variant. AVX512_YMM is never chosen here; only long_sum_block_kernel
    // selects it.
    static const Isa isa = [] {
        if (isa_available(Isa::AVX512)) {
            return Isa::AVX512;
        }
        if (isa_available(Isa::AVX2)) {
            return Isa::AVX2;
        }
        return Isa::BASE;
    }();
    return isa;
}
}  // namespace

template <typename T>
BlockFn<T> best_block_kernel() noexcept {
    return block_kernel<T>(best_isa());
}

template <typename T>
BlockFn<T> long_sum_block_kernel() noexcept {
    // Processors that execute each 512-bit operation as two 256-bit halves
    // gain nothing from 512-bit vectors, while the 256-bit variant keeps more
    // accumulators in the registers.
    static const bool split = best_isa() == Isa::AVX512 && kelvo::cpu::host().splits_512bit_ops;
    // split is also computed once; when it is false the result is exactly best_block_kernel's.
    return split ? block_kernel<T>(Isa::AVX512_YMM) : best_block_kernel<T>();
}

// Explicit instances for float and double, as with the packing templates.
template BlockFn<float> long_sum_block_kernel<float>() noexcept;
template BlockFn<double> long_sum_block_kernel<double>() noexcept;

template BlockFn<float> best_block_kernel<float>() noexcept;
template BlockFn<double> best_block_kernel<double>() noexcept;

template <>
FindLeFn<float> find_le_kernel<float>(Isa isa) noexcept {
    return of_variant(isa, &base::find_le_f32, &avx2::find_le_f32, &avx512::find_le_f32, &avx512y::find_le_f32);
}

template <>
FindLeFn<double> find_le_kernel<double>(Isa isa) noexcept {
    return of_variant(isa, &base::find_le_f64, &avx2::find_le_f64, &avx512::find_le_f64, &avx512y::find_le_f64);
}

template <typename T>
FindLeFn<T> best_find_le() noexcept {
    // Uses the same cached best_isa(), so the best block, find-first-at-most and bounded kernels
    // always come from one variant.
    return find_le_kernel<T>(best_isa());
}

template FindLeFn<float> best_find_le<float>() noexcept;
template FindLeFn<double> best_find_le<double>() noexcept;

template <>
BoundedFn<float> bounded_kernel<float>(Isa isa) noexcept {
    return of_variant(isa, &base::bounded_f32, &avx2::bounded_f32, &avx512::bounded_f32, &avx512y::bounded_f32);
}

template <>
BoundedFn<double> bounded_kernel<double>(Isa isa) noexcept {
    return of_variant(isa, &base::bounded_f64, &avx2::bounded_f64, &avx512::bounded_f64, &avx512y::bounded_f64);
}

template <typename T>
BoundedFn<T> best_bounded_kernel() noexcept {
    return bounded_kernel<T>(best_isa());
}

template BoundedFn<float> best_bounded_kernel<float>() noexcept;
template BoundedFn<double> best_bounded_kernel<double>() noexcept;

}  // namespace kelvo::algorithms::dense
