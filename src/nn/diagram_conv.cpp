#include "nn/diagram_conv.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <type_traits>

#include "nn/conv_kernels.hpp"
#include "nn/layer_checks.hpp"

namespace kelvo::nn {

namespace {

constexpr const char* kCtor = "DiagramConv1D::DiagramConv1D";
constexpr const char* kSetWeights = "DiagramConv1D::set_weights";
constexpr const char* kConv = "DiagramConv1D::conv1d";
constexpr const char* kGate = "DiagramConv1D::apply_persistence_gate";
constexpr const char* kForward = "DiagramConv1D::forward";

/// Largest pair count forward accepts.  The convolution itself indexes in 64
/// bits; the bound is part of the layer's contract.
constexpr std::uint64_t kMaxPairs = 2147483647;

/// out * batch * n as the count of the convolution output; length_error
/// "output size overflows" when it does not fit a vector of T.
template <typename T>
std::uint64_t conv_output_count(std::uint64_t out, std::uint64_t batch, std::uint64_t n) {
    std::uint64_t count = 0;
    if (out == 0 || batch == 0 || n == 0) return 0;
    if (!detail::checked_mul(out, batch, count) || !detail::checked_mul(count, n, count) ||
        count > detail::kMaxVectorCount<T>) {
        detail::throw_length_error(kConv, "output size overflows");
    }
    return count;
}

/// The canonical double in [0, 1) made from two 32-bit draws, as the standard
/// library makes it for std::mt19937 with 53 bits: (a + b * 2^32) / 2^64,
/// pulled below 1 when the rounded sum reaches 2^64.  Spelled out so the
/// initial weights never depend on the standard library's implementation.
inline double canonical_double(std::mt19937& gen) {
    const double a = static_cast<double>(gen());
    const double b = static_cast<double>(gen());
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    return u;
}

}  // namespace

template <typename T>
DiagramConv1D<T>::DiagramConv1D(Config config) : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        detail::throw_invalid_argument(kCtor, "channels and kernel_size must be positive");
    }
    const auto in = static_cast<std::uint64_t>(config_.in_channels);
    const auto out = static_cast<std::uint64_t>(config_.out_channels);
    const auto kernel = static_cast<std::uint64_t>(config_.kernel_size);
    // Both factors are below 2^31, so in * out and 2 * in * out cannot
    // overflow; only the last product can.
    std::uint64_t count = 0;
    if (!detail::checked_mul(2 * (in * out), kernel, count) || count > detail::kMaxVectorCount<T>) {
        detail::throw_length_error(kCtor, "kernel size overflows");
    }

    weights_.assign(count, T(0));
    bias_.assign(out, T(0));

    // 2 / (2 in * kernel) == 1 / (in * kernel): a He-style scale of the fan-in.
    const double quotient =
        2.0 / ((2.0 * static_cast<double>(config_.in_channels)) * static_cast<double>(config_.kernel_size));
    T scale;
    if constexpr (std::is_same_v<T, float>) {
        scale = std::sqrt(static_cast<float>(quotient));
    } else {
        scale = std::sqrt(quotient);
    }

    const std::uint32_t seed = (static_cast<std::uint32_t>(config_.out_channels) * 19349663u) ^
                               (static_cast<std::uint32_t>(config_.in_channels) * 73856093u) ^
                               (static_cast<std::uint32_t>(config_.kernel_size) * 83492791u);
    std::mt19937 gen(seed);
    for (std::size_t idx = 0; idx < count; ++idx) {
        const double v = canonical_double(gen) * 2.0 - 1.0;  // uniform over [-1, 1)
        weights_[idx] = static_cast<T>(v) * scale;
    }
}

template <typename T>
void DiagramConv1D<T>::set_weights(std::span<const T> weights, std::span<const T> bias) {
    if (weights.size() != weights_.size()) {
        detail::throw_invalid_argument(
            kSetWeights, detail::count_mismatch("kernel size mismatch; expected ", weights_.size(), weights.size()));
    }
    if (bias.size() != bias_.size()) {
        detail::throw_invalid_argument(
            kSetWeights, detail::count_mismatch("bias size mismatch; expected ", bias_.size(), bias.size()));
    }
    detail::check_finite_safe(weights, kSetWeights, "kernel");
    detail::check_finite_safe(bias, kSetWeights, "bias");
    // Same sizes: the copies reuse the storage and cannot fail.
    std::copy(weights.begin(), weights.end(), weights_.begin());
    std::copy(bias.begin(), bias.end(), bias_.begin());
}

template <typename T>
std::vector<T> DiagramConv1D<T>::conv1d(std::span<const T> features, std::size_t batch_size,
                                        std::size_t n_pairs) const {
    const auto in = static_cast<std::uint64_t>(config_.in_channels);
    const auto out = static_cast<std::uint64_t>(config_.out_channels);
    const std::uint64_t count = conv_output_count<T>(out, batch_size, n_pairs);
    std::uint64_t needed = 0;
    const bool fits = detail::checked_mul(batch_size, in, needed) && detail::checked_mul(needed, n_pairs, needed);
    detail::require_span_at_least(features.size(), fits, needed, kConv, "features");

    std::vector<T> y(count, T(0));
    if (count != 0) convolve_into(features.data(), batch_size, n_pairs, y.data());
    return y;
}

template <typename T>
void DiagramConv1D<T>::convolve_into(const T* features, std::size_t batch_size, std::size_t n_pairs, T* out) const {
    detail::ConvArgs<T> args;
    args.features = features;
    args.kernel = weights_.data();
    args.output = out;
    args.batch_size = batch_size;
    args.n_pairs = n_pairs;
    args.in_channels = static_cast<std::size_t>(config_.in_channels);
    args.out_channels = static_cast<std::size_t>(config_.out_channels);
    args.kernel_size = static_cast<std::size_t>(config_.kernel_size);
    detail::conv_dispatch(args);
}

template <typename T>
std::vector<T> DiagramConv1D<T>::apply_persistence_gate(std::span<const T> output, std::span<const T> diagram,
                                                        std::size_t batch_size, std::size_t n_pairs) const {
    const auto out = static_cast<std::uint64_t>(config_.out_channels);
    std::uint64_t need_out = 0;
    const bool out_fits =
        detail::checked_mul(batch_size, out, need_out) && detail::checked_mul(need_out, n_pairs, need_out);
    detail::require_span_at_least(output.size(), out_fits, need_out, kGate, "output");
    std::uint64_t need_diag = 0;
    const bool diag_fits =
        detail::checked_mul(batch_size, n_pairs, need_diag) && detail::checked_mul(need_diag, 3, need_diag);
    detail::require_span_at_least(diagram.size(), diag_fits, need_diag, kGate, "diagram");

    std::vector<T> r(output.begin(), output.end());
    for (std::size_t b = 0; b < batch_size; ++b) {
        for (std::size_t p = 0; p < n_pairs; ++p) {
            const std::size_t t = (b * n_pairs + p) * 3;
            const T d = diagram[t + 1] - diagram[t];
            // Only a persistence known to be <= 0 leaves the pair alone; an
            // unvalidated NaN persistence propagates into the outputs.
            if (d <= T(0)) continue;
            const T g = std::log1p(d);
            for (std::size_t k = 0; k < out; ++k) {
                T& value = r[(b * out + k) * n_pairs + p];
                value = value * g;
            }
        }
    }
    return r;
}

template <typename T>
std::vector<T> DiagramConv1D<T>::forward(std::span<const T> diagram, std::span<const T> features,
                                         std::size_t batch_size, std::size_t n_pairs) const {
    std::vector<T> y;
    forward_into(diagram, features, batch_size, n_pairs, [&y](std::size_t count) {
        y.assign(count, T(0));
        return y.data();
    });
    return y;
}

template <typename T>
void DiagramConv1D<T>::forward_into(std::span<const T> diagram, std::span<const T> features, std::size_t batch_size,
                                    std::size_t n_pairs, const std::function<T*(std::size_t)>& allocate) const {
    detail::check_diagram_layout(diagram, batch_size, n_pairs, kForward);

    std::uint64_t feature_count = 0;
    if (n_pairs != 0) {
        std::uint64_t pairs = 0;
        if (!detail::checked_mul(batch_size, n_pairs, pairs) ||
            !detail::checked_mul(static_cast<std::uint64_t>(config_.in_channels), pairs, feature_count)) {
            detail::throw_length_error(kForward, "feature shape size overflows");
        }
    }
    if (features.size() != feature_count) {
        detail::throw_invalid_argument(
            kForward, detail::count_mismatch("feature size mismatch; expected ", feature_count, features.size()));
    }
    if (n_pairs > kMaxPairs) detail::throw_length_error(kForward, "n_pairs exceeds index range");
    detail::check_finite_safe(features, kForward, "features");

    const std::uint64_t count =
        conv_output_count<T>(static_cast<std::uint64_t>(config_.out_channels), batch_size, n_pairs);
    T* out = allocate(count);
    if (count == 0) return;

    // Convolution, bias and gate in one pass over the output; every value
    // goes through the same three steps in the same order as conv1d, the bias
    // addition and apply_persistence_gate would take it.
    detail::ConvArgs<T> args;
    args.features = features.data();
    args.kernel = weights_.data();
    args.bias = bias_.data();
    args.diagram = config_.use_persistence_weighting ? diagram.data() : nullptr;
    args.output = out;
    args.batch_size = batch_size;
    args.n_pairs = n_pairs;
    args.in_channels = static_cast<std::size_t>(config_.in_channels);
    args.out_channels = static_cast<std::size_t>(config_.out_channels);
    args.kernel_size = static_cast<std::size_t>(config_.kernel_size);
    detail::conv_dispatch(args);
}

template class DiagramConv1D<float>;
template class DiagramConv1D<double>;

}  // namespace kelvo::nn
