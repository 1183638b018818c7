#pragma once
// DiagramVectorizer<T>: a fixed (weightless) layer that turns each diagram of a
// batch into output_dim values, either a resampled Betti curve (mode 1) or a
// repeating block of four persistence statistics (every other mode).  T is
// float or double; every computation runs in T.  Output: batch_size *
// output_dim values, value (b, k) at b * output_dim + k.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::nn {

template <typename T>
class DiagramVectorizer {
public:
    struct Config {
        std::int32_t mode = 1;        ///< 1: Betti curve; any other value: statistics
        std::int32_t output_dim = 1;  ///< values per diagram; >= 1
        std::int32_t n_samples = 2;   ///< Betti curve samples before resampling; below 2 acts as 2
    };

    /// invalid_argument "DiagramVectorizer::DiagramVectorizer: output_dim must
    /// be positive" when output_dim is below 1.  mode and n_samples are not tested.
    explicit DiagramVectorizer(Config config);

    /// Diagram layout check, then betti_curve (mode 1) or persistence_stats.
    std::vector<T> forward(std::span<const T> diagram, std::size_t batch_size, std::size_t n_pairs) const;

    /// Betti curve per diagram.  Over [lo, hi] (smallest birth, largest death;
    /// hi = lo + 1 when hi <= lo) S = max(n_samples, 2) samples count the
    /// fraction of all n_pairs pairs with birth <= t < death; the S samples are
    /// then linearly resampled to output_dim values.  No layout check or value
    /// test; invalid_argument when the span is shorter than 3 * batch_size *
    /// n_pairs; length_error "feature size overflows".
    std::vector<T> betti_curve(std::span<const T> diagram, std::size_t batch_size, std::size_t n_pairs) const;

    /// (count, mean, population standard deviation, max) of the positive
    /// persistences of each diagram, repeated to output_dim values (all zeros
    /// for a diagram without a positive persistence).  invalid_argument
    /// "persistence sum is non-finite" / "persistence variance is non-finite"
    /// when a running sum overflows; no layout check; invalid_argument when the
    /// span is too short; length_error "feature size overflows".
    std::vector<T> persistence_stats(std::span<const T> diagram, std::size_t batch_size, std::size_t n_pairs) const;

    const Config& config() const noexcept { return config_; }

private:
    Config config_;
};

extern template class DiagramVectorizer<float>;
extern template class DiagramVectorizer<double>;

}  // namespace kelvo::nn
