// Packing and instruction-set selection for the blocked pair kernels.
#include "distance/dense_kernels.hpp"

#include <cstring>

namespace kelvo::algorithms::dense {

#define KELVO_DECLARE_VARIANT(ns)                                                          \
    namespace ns {                                                                         \
    bool block_f32(Op, std::size_t, const float*, std::size_t, const float*, std::size_t,  \
                   std::size_t, std::size_t, std::size_t, float*, std::size_t,             \
                   const Epilogue<float>&);                                                \
    bool block_f64(Op, std::size_t, const double*, std::size_t, const double*,             \
                   std::size_t, std::size_t, std::size_t, std::size_t, double*,            \
                   std::size_t, const Epilogue<double>&);                                  \
    std::size_t find_le_f32(const float*, const float*, float, std::size_t);               \
    std::size_t find_le_f64(const double*, const double*, double, std::size_t);            \
    }
KELVO_DECLARE_VARIANT(base)
KELVO_DECLARE_VARIANT(avx2)
KELVO_DECLARE_VARIANT(avx512)
#undef KELVO_DECLARE_VARIANT

template <typename T>
std::vector<T> pack_panels(const T* points, std::size_t n, std::size_t dim) {
    constexpr std::size_t P = kPanel<T>;
    const std::size_t panels = (n + P - 1) / P;
    std::vector<T> out(panels * dim * P, T(0));
    for (std::size_t p = 0; p < panels; ++p) {
        const std::size_t first = p * P;
        const std::size_t count = (n - first < P) ? n - first : P;
        T* dst = out.data() + p * dim * P;
        for (std::size_t l = 0; l < count; ++l) {
            const T* src = points + (first + l) * dim;
            for (std::size_t k = 0; k < dim; ++k) {
                dst[k * P + l] = src[k];
            }
        }
    }
    return out;
}

template std::vector<float> pack_panels<float>(const float*, std::size_t, std::size_t);
template std::vector<double> pack_panels<double>(const double*, std::size_t, std::size_t);

bool isa_available(Isa isa) noexcept {
    switch (isa) {
        case Isa::BASE:
            return true;
        case Isa::AVX2:
            return __builtin_cpu_supports("avx2");
        case Isa::AVX512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    }
    return false;
}

template <>
BlockFn<float> block_kernel<float>(Isa isa) noexcept {
    switch (isa) {
        case Isa::AVX512:
            return &avx512::block_f32;
        case Isa::AVX2:
            return &avx2::block_f32;
        default:
            return &base::block_f32;
    }
}

template <>
BlockFn<double> block_kernel<double>(Isa isa) noexcept {
    switch (isa) {
        case Isa::AVX512:
            return &avx512::block_f64;
        case Isa::AVX2:
            return &avx2::block_f64;
        default:
            return &base::block_f64;
    }
}

namespace {
Isa best_isa() noexcept {
    static const Isa isa = [] {
        __builtin_cpu_init();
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

template BlockFn<float> best_block_kernel<float>() noexcept;
template BlockFn<double> best_block_kernel<double>() noexcept;

template <>
FindLeFn<float> find_le_kernel<float>(Isa isa) noexcept {
    switch (isa) {
        case Isa::AVX512:
            return &avx512::find_le_f32;
        case Isa::AVX2:
            return &avx2::find_le_f32;
        default:
            return &base::find_le_f32;
    }
}

template <>
FindLeFn<double> find_le_kernel<double>(Isa isa) noexcept {
    switch (isa) {
        case Isa::AVX512:
            return &avx512::find_le_f64;
        case Isa::AVX2:
            return &avx2::find_le_f64;
        default:
            return &base::find_le_f64;
    }
}

template <typename T>
FindLeFn<T> best_find_le() noexcept {
    return find_le_kernel<T>(best_isa());
}

template FindLeFn<float> best_find_le<float>() noexcept;
template FindLeFn<double> best_find_le<double>() noexcept;

}  // namespace kelvo::algorithms::dense
