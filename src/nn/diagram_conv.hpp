#pragma once
// DiagramConv1D<T>: a one-dimensional convolution over per-pair features of
// persistence diagrams, with a bias per output channel and an optional
// persistence gate.  T is float or double (both instantiated in the library).
//
// Layouts (flat, row-major):
//   diagram  batch_size * n_pairs triples (birth, death, third value);
//            component c of pair p of diagram b at (b * n_pairs + p) * 3 + c;
//   features [batch][input channel][pair]:  (b * in_channels + i) * n_pairs + p;
//   output   [batch][output channel][pair]: (b * out_channels + k) * n_pairs + p.
//
//   output(b, k, p) = (sum_i sum_j weight(k, i, j) * feature(b, i, p - h + j) + bias[k])
//                     * log1p(death - birth of pair (b, p))
// with h = kernel_size / 2, positions outside 0 .. n_pairs-1 contributing
// nothing, the sum taken in T over i then j (products rounded, then added, no
// fused multiply-add), and the gate applied only when use_persistence_weighting
// is set and death - birth > 0.  The kernel is not mirrored (cross-correlation),
// and the output keeps the pair count: `stride` is stored but never read.
//
// Weights: 2 * in * out * kernel values.  The first out * in * kernel are the
// kernel, [output channel][input channel][tap]; the second half is initialised
// and replaced like the rest but never read.  Initial weights are drawn from
// std::mt19937 seeded with
//   (out * 19349663) ^ (in * 73856093) ^ (kernel * 83492791)   (uint32, wrapping)
// as v = 2u - 1 with u the 53-bit canonical double of two draws, scaled by
// sqrt(1 / (in * kernel)); bias starts at 0.  Two layers with equal sizes
// therefore have identical initial weights on every platform.
//
// Errors (std::invalid_argument / std::length_error, message "Class::member: what"):
// see the constructor, set_weights, conv1d and forward below.  A failing call
// changes nothing.  Const operations may run concurrently; set_weights must not
// run concurrently with anything else on the same layer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kelvo::nn {

template <typename T>
class DiagramConv1D {
public:
    struct Config {
        std::int32_t in_channels = 1;           ///< feature values per pair in the input; >= 1
        std::int32_t out_channels = 1;          ///< values per pair in the output; >= 1
        std::int32_t kernel_size = 5;           ///< taps along the pair index; >= 1
        std::int32_t stride = 1;                ///< stored only; the kernel always advances one pair
        bool use_persistence_weighting = true;  ///< apply the log1p(persistence) gate
    };

    /// Validates the sizes and makes the deterministic initial weights.
    /// invalid_argument "channels and kernel_size must be positive" when a
    /// channel count or the kernel size is below 1; length_error "kernel size
    /// overflows" when 2 * in * out * kernel does not fit a vector of T.
    explicit DiagramConv1D(Config config);

    /// Replaces weights and bias together, after every check passed:
    /// "kernel size mismatch; expected N, got M" (N = weights().size()),
    /// "bias size mismatch; expected out_channels, got M",
    /// "kernel contains non-finite or unsafe values",
    /// "bias contains non-finite or unsafe values" (all invalid_argument).
    void set_weights(std::span<const T> weights, std::span<const T> bias);

    /// The output pair count for `n_pairs` input pairs: n_pairs itself.
    std::size_t output_size(std::size_t n_pairs) const noexcept { return n_pairs; }

    /// The convolution stage: out_channels * batch_size * n_pairs values in the
    /// output layout, without bias or gate.  The features are not value-tested.
    /// length_error "output size overflows"; invalid_argument when `features`
    /// holds fewer than batch_size * in_channels * n_pairs values.
    std::vector<T> conv1d(std::span<const T> features, std::size_t batch_size, std::size_t n_pairs) const;

    /// The gate stage: a copy of `output` with every output of pair (b, p)
    /// multiplied by log1p(death - birth) when that difference is positive.
    /// invalid_argument when `output` or `diagram` is too short for the shape.
    std::vector<T> apply_persistence_gate(std::span<const T> output, std::span<const T> diagram, std::size_t batch_size,
                                          std::size_t n_pairs) const;

    /// Validates, convolves, adds the bias and gates.  Checks, in order:
    /// the diagram layout ("diagram shape size overflows", "diagram size
    /// mismatch; expected E, got M", "diagram contains non-finite or unsafe
    /// values"), "feature shape size overflows", "feature size mismatch;
    /// expected F, got M", "n_pairs exceeds index range" (n_pairs above
    /// 2147483647, also for an empty batch), "features contains non-finite or
    /// unsafe values".
    std::vector<T> forward(std::span<const T> diagram, std::span<const T> features, std::size_t batch_size,
                           std::size_t n_pairs) const;

    /// forward into storage the caller provides: after every check of forward
    /// has passed, `allocate(count)` is called once with the output count
    /// (batch_size * out_channels * n_pairs) and must return storage for that
    /// many values, which are then all written.  Lets the Python binding fill
    /// its result array directly instead of copying a vector into it.
    void forward_into(std::span<const T> diagram, std::span<const T> features, std::size_t batch_size,
                      std::size_t n_pairs, const std::function<T*(std::size_t)>& allocate) const;

    const Config& config() const noexcept { return config_; }
    const std::vector<T>& weights() const noexcept { return weights_; }
    const std::vector<T>& bias() const noexcept { return bias_; }

private:
    void convolve_into(const T* features, std::size_t batch_size, std::size_t n_pairs, T* out) const;

    Config config_;
    std::vector<T> weights_;
    std::vector<T> bias_;
};

extern template class DiagramConv1D<float>;
extern template class DiagramConv1D<double>;

}  // namespace kelvo::nn
