#pragma once
// LandscapeLayer<T>: a fixed (weightless) layer that turns each diagram of a
// batch into n_layers rows of resolution values built from its largest
// persistences.  T is float or double; every computation runs in T.
//
// For diagram b, the persistences d = death - birth greater than
// persistence_threshold are sorted in descending order; row l (l < n_layers)
// uses the l-th largest value v and holds, for j < resolution,
//     t = (j * v) / resolution,   value = max(0, v - |t - v * 0.5|)
// (v/2 at t = 0, v at t = v/2).  Rows without a persistence stay 0, and a
// kept value v <= 0 (possible only with a negative threshold) gives a row of
// zeros.  Output: batch_size * n_layers * resolution values, value (b, l, j)
// at (b * n_layers + l) * resolution + j.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::nn {

template <typename T>
class LandscapeLayer {
public:
    struct Config {
        std::int32_t n_layers = 1;       ///< rows per diagram; >= 1
        std::int32_t resolution = 1;     ///< values per row; >= 1
        T persistence_threshold = T(0);  ///< a pair is used only when death - birth exceeds this
    };

    /// invalid_argument "LandscapeLayer::LandscapeLayer: n_layers and
    /// resolution must be positive" when a count is below 1.  The threshold is
    /// not tested (a NaN threshold keeps no pair).
    explicit LandscapeLayer(Config config);

    /// The landscape rows of a diagram batch (batch_size * n_pairs triples
    /// (birth, death, third value); only birth and death are read).  Runs the
    /// diagram layout check first; length_error "landscape size overflows"
    /// when the output does not fit a vector of T.
    std::vector<T> forward(std::span<const T> diagram, std::size_t batch_size, std::size_t n_pairs) const;

    const Config& config() const noexcept { return config_; }

private:
    Config config_;
};

extern template class LandscapeLayer<float>;
extern template class LandscapeLayer<double>;

}  // namespace kelvo::nn
