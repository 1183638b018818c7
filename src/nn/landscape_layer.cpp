/*
 * Computes the landscape rows of a diagram batch. forward validates the layout, sizes a
 * zero-filled output with overflow checks, then for each diagram gathers the persistences above
 * the threshold, moves the n_layers largest to the front and writes one tent profile per row into
 * that diagram's block.
 */
#include "nn/landscape_layer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "nn/layer_checks.hpp"

namespace kelvo::nn {

namespace {
constexpr const char* kCtor = "LandscapeLayer::LandscapeLayer";
constexpr const char* kForward = "LandscapeLayer::forward";
}  // namespace

template <typename T>
LandscapeLayer<T>::LandscapeLayer(Config config) : config_(config) {
    if (config_.n_layers < 1 || config_.resolution < 1) {
        detail::throw_invalid_argument(kCtor, "n_layers and resolution must be positive");
    }
}

template <typename T>
std::vector<T> LandscapeLayer<T>::forward(std::span<const T> diagram, std::size_t batch_size,
                                          std::size_t n_pairs) const {
    // The layout check comes before the output is sized, so a mismatched or non-finite diagram
    // throws before any allocation.
    detail::check_diagram_layout(diagram, batch_size, n_pairs, kForward);

    const auto layers = static_cast<std::uint64_t>(config_.n_layers);
    const auto resolution = static_cast<std::uint64_t>(config_.resolution);
    std::uint64_t count = 0;
    // The output count is the product layers * batch_size * resolution, formed in two checked
    // steps (2 layers, batch 3, resolution 4 gives 24).
    if (!detail::checked_mul(layers, batch_size, count) || !detail::checked_mul(count, resolution, count) ||
        count > detail::kMaxVectorCount<T>) {
        detail::throw_length_error(kForward, "landscape size overflows");
    }
    std::vector<T> out(count, T(0));
    // An empty batch or an empty diagram yields an all-zero output, or an empty one when
    // batch_size is 0.
    if (batch_size == 0 || n_pairs == 0) return out;

    const T threshold = config_.persistence_threshold;
    const T res_t = static_cast<T>(config_.resolution);
    // One buffer is reused across diagrams; n_pairs bounds its size, so it never grows after the
    // reserve.
    std::vector<T> kept;
    kept.reserve(n_pairs);
    for (std::size_t b = 0; b < batch_size; ++b) {
        kept.clear();
        const T* tri = diagram.data() + b * n_pairs * 3;
        for (std::size_t p = 0; p < n_pairs; ++p) {
            const T d = tri[p * 3 + 1] - tri[p * 3];
            if (d > threshold) kept.push_back(d);
        }
        if (kept.empty()) continue;
        // Only the n_layers largest persistences are used; equal values are
        // interchangeable, so a partial sort gives the same rows as a full one.
        const std::size_t rows = std::min<std::size_t>(kept.size(), layers);
        std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(rows), kept.end(),
                          std::greater<T>());
        for (std::size_t l = 0; l < rows; ++l) {
            const T v = kept[l];
            T* row = out.data() + (b * layers + l) * resolution;
            for (std::size_t j = 0; j < resolution; ++j) {
                // Since j < resolution, t stays below v. For v = 2 and resolution 4, j = 0..3
                // gives t = 0, 0.5, 1, 1.5 and values 1, 1.5, 2, 1.5.
                const T t = (static_cast<T>(j) * v) / res_t;
                const T value = v - std::fabs(t - v * T(0.5));
                row[j] = value > T(0) ? value : T(0);
            }
        }
    }
    return out;
}

// These explicit instantiations provide the float and double definitions that the header's extern
// declarations refer to.
template class LandscapeLayer<float>;
template class LandscapeLayer<double>;

}  // namespace kelvo::nn
