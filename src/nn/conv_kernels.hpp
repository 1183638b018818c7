#pragma once
// Internal: the convolution loop behind DiagramConv1D, in a portable build and
// in an AVX2 build chosen at run time.  Both compute every output with the same
// operations in the same order (one accumulator per output that starts at +0,
// taps added over input channels then kernel taps, each product rounded before
// it is added, no fused multiply-add), so they agree bit for bit; lanes of a
// vector hold different outputs, never parts of one sum.
#include <cstddef>

namespace kelvo::nn::detail {

template <typename T>
struct ConvArgs {
    const T* features = nullptr;  ///< [batch][in][pair]
    const T* kernel = nullptr;    ///< [out][in][tap]
    const T* bias = nullptr;      ///< out values, or null: no bias
    const T* diagram = nullptr;   ///< triples of the batch, or null: no gate
    T* output = nullptr;          ///< [batch][out][pair], fully written
    std::size_t batch_size = 0;
    std::size_t n_pairs = 0;
    std::size_t in_channels = 0;
    std::size_t out_channels = 0;
    std::size_t kernel_size = 0;
};

/// Output (b, k, p) = ((conv + bias[k]) * gate(b, p)), with the bias step
/// skipped when `bias` is null and the gate step skipped when `diagram` is
/// null; gate(b, p) = log1p(death - birth) when that is positive, else the
/// output is left as it is.
void conv_portable(const ConvArgs<float>& args);
void conv_portable(const ConvArgs<double>& args);
/// Only on a processor with AVX2 (see conv_has_avx2).
void conv_avx2(const ConvArgs<float>& args);
void conv_avx2(const ConvArgs<double>& args);

/// True when the processor runs the AVX2 build.
bool conv_has_avx2() noexcept;

/// The build chosen for this processor.
template <typename T>
void conv_dispatch(const ConvArgs<T>& args);

}  // namespace kelvo::nn::detail
