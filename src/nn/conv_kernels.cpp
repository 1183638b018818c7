#include "nn/conv_kernels.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/cpu/cpu_features.hpp"

// The vector helpers below are always inlined into their caller, so the ABI
// of passing 32-byte vectors by value between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kelvo::nn::detail {

namespace {

template <typename T, std::size_t Bytes>
struct VecOf {
    typedef T type __attribute__((vector_size(Bytes)));
    /// The same vector read from or written to an address aligned only for T.
    typedef T unaligned __attribute__((vector_size(Bytes), aligned(alignof(T)), may_alias));
};

template <typename V, typename T>
[[gnu::always_inline]] inline V load(const T* p) {
    using U = typename VecOf<T, sizeof(V)>::unaligned;
    return *reinterpret_cast<const U*>(p);
}

template <typename V, typename T>
[[gnu::always_inline]] inline void store(T* p, V v) {
    using U = typename VecOf<T, sizeof(V)>::unaligned;
    *reinterpret_cast<U*>(p) = v;
}

/// Outputs of one block: KB output channels times VB vectors of positions.
/// Every lane accumulates its own output from +0 over input channels, then
/// taps, in order: the order the reference loop adds them in.  The input is
/// the zero-padded copy of one batch item, so taps outside the pair range
/// add a zero product, which leaves the sum unchanged (a sum that starts at +0
/// is never -0, and the weights are finite).
template <typename T, typename V, std::size_t L, int KB, int VB>
[[gnu::always_inline]] inline void accumulate_block(const T* xp, std::size_t row_stride, const T* w,
                                                    std::size_t w_stride, std::size_t in, std::size_t c,
                                                    V (&acc)[KB][VB]) {
#pragma GCC unroll 4
    for (int kk = 0; kk < KB; ++kk)
#pragma GCC unroll 8
        for (int v = 0; v < VB; ++v) acc[kk][v] = V{};
    for (std::size_t i = 0; i < in; ++i) {
        const T* row = xp + i * row_stride;
        const T* wi = w + i * c;
        for (std::size_t j = 0; j < c; ++j) {
            V x[VB];
#pragma GCC unroll 8
            for (int v = 0; v < VB; ++v) x[v] = load<V>(row + j + v * L);
#pragma GCC unroll 4
            for (int kk = 0; kk < KB; ++kk) {
                const T wt = wi[kk * w_stride + j];
#pragma GCC unroll 8
                for (int v = 0; v < VB; ++v) acc[kk][v] = acc[kk][v] + wt * x[v];
            }
        }
    }
}

/// The gate factor of a pair: 1 when death - birth <= 0, which leaves the
/// outputs exactly as they are, else log1p(death - birth) (log1pf for float;
/// a NaN difference gives NaN, as apply_persistence_gate does).
template <typename T>
inline T gate_of(T death_minus_birth) {
    if (death_minus_birth <= T(0)) return T(1);
    return std::log1p(death_minus_birth);
}

/// Finishes one block of outputs of channel k: bias, then gate, then the store
/// of the positions below n (the tail block goes through a staging buffer).
template <typename T, typename V, std::size_t L, int VB>
[[gnu::always_inline]] inline void store_block(V (&res)[VB], T* dst, std::size_t valid, const T* bias_k,
                                               const T* gate) {
    if (bias_k != nullptr) {
        const T bk = *bias_k;
        for (int v = 0; v < VB; ++v) res[v] = res[v] + bk;
    }
    if (gate != nullptr) {
        for (int v = 0; v < VB; ++v) res[v] = res[v] * load<V>(gate + v * L);
    }
    if (valid >= VB * L) {
        for (int v = 0; v < VB; ++v) store(dst + v * L, res[v]);
    } else {
        alignas(64) T tail[VB * L];
        for (int v = 0; v < VB; ++v) store(tail + v * L, res[v]);
        std::memcpy(dst, tail, valid * sizeof(T));
    }
}

template <typename T, std::size_t Bytes>
[[gnu::always_inline]] inline void conv_impl(const ConvArgs<T>& a) {
    using V = typename VecOf<T, Bytes>::type;
    constexpr std::size_t L = Bytes / sizeof(T);
    constexpr int VB = 4;
    constexpr std::size_t BW = L * VB;  // outputs per block and channel

    const std::size_t n = a.n_pairs;
    const std::size_t in = a.in_channels;
    const std::size_t out = a.out_channels;
    const std::size_t c = a.kernel_size;
    const std::size_t h = c / 2;
    if (a.batch_size == 0 || n == 0 || out == 0) return;

    const std::size_t blocks = (n + BW - 1) / BW;
    const std::size_t padded_n = blocks * BW;
    // Row of one input channel: h zeros, the n features, zeros up to the last
    // position the final block reads.
    const std::size_t row_stride = padded_n + c - 1;
    std::vector<T> xp(in * row_stride, T(0));
    std::vector<T> gate(a.diagram != nullptr ? padded_n : 0, T(1));

    const std::size_t kernel_stride = in * c;  // between output channels
    for (std::size_t b = 0; b < a.batch_size; ++b) {
        for (std::size_t i = 0; i < in; ++i) {
            std::memcpy(xp.data() + i * row_stride + h, a.features + (b * in + i) * n, n * sizeof(T));
        }
        if (a.diagram != nullptr) {
            const T* tri = a.diagram + b * n * 3;
            for (std::size_t p = 0; p < n; ++p) gate[p] = gate_of<T>(tri[p * 3 + 1] - tri[p * 3]);
        }
        std::size_t k = 0;
        for (; k + 2 <= out; k += 2) {
            const T* w = a.kernel + k * kernel_stride;
            for (std::size_t blk = 0; blk < blocks; ++blk) {
                const std::size_t l0 = blk * BW;
                V acc[2][VB];
                accumulate_block<T, V, L, 2, VB>(xp.data() + l0, row_stride, w, kernel_stride, in, c, acc);
                const std::size_t valid = n - l0;
                const T* g = a.diagram != nullptr ? gate.data() + l0 : nullptr;
                store_block<T, V, L, VB>(acc[0], a.output + (b * out + k) * n + l0, valid,
                                         a.bias != nullptr ? a.bias + k : nullptr, g);
                store_block<T, V, L, VB>(acc[1], a.output + (b * out + k + 1) * n + l0, valid,
                                         a.bias != nullptr ? a.bias + k + 1 : nullptr, g);
            }
        }
        for (; k < out; ++k) {
            const T* w = a.kernel + k * kernel_stride;
            for (std::size_t blk = 0; blk < blocks; ++blk) {
                const std::size_t l0 = blk * BW;
                V acc[1][VB];
                accumulate_block<T, V, L, 1, VB>(xp.data() + l0, row_stride, w, kernel_stride, in, c, acc);
                const T* g = a.diagram != nullptr ? gate.data() + l0 : nullptr;
                store_block<T, V, L, VB>(acc[0], a.output + (b * out + k) * n + l0, n - l0,
                                         a.bias != nullptr ? a.bias + k : nullptr, g);
            }
        }
    }
}

}  // namespace

// Plain functions rather than templates: GCC drops a target attribute given on
// the definition of a function template that was declared without it.
void conv_portable(const ConvArgs<float>& args) { conv_impl<float, 16>(args); }
void conv_portable(const ConvArgs<double>& args) { conv_impl<double, 16>(args); }
__attribute__((target("avx2"))) void conv_avx2(const ConvArgs<float>& args) { conv_impl<float, 32>(args); }
__attribute__((target("avx2"))) void conv_avx2(const ConvArgs<double>& args) { conv_impl<double, 32>(args); }

bool conv_has_avx2() noexcept { return kelvo::cpu::host().avx2; }

template <typename T>
void conv_dispatch(const ConvArgs<T>& args) {
    if (conv_has_avx2()) {
        conv_avx2(args);
    } else {
        conv_portable(args);
    }
}

template void conv_dispatch<float>(const ConvArgs<float>&);
template void conv_dispatch<double>(const ConvArgs<double>&);

}  // namespace kelvo::nn::detail
