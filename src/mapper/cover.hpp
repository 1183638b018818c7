#pragma once
// Overlapping cover of filter values: intervals in one filter dimension, a
// grid of overlapping boxes in two or more.
#include <cstddef>
#include <span>
#include <vector>

namespace kelvo::algorithms {

template <typename T>
class Cover {
public:
    struct Config {
        int resolution = 10;  // intervals per filter dimension; below 1 acts as 1
        T overlap = T(0.25);  // widening fraction per side; must be finite, clamped to [0, 0.95]
    };

    explicit Cover(Config config) : config_(config) {}

    const Config& config() const { return config_; }

    // Cover sets of n points with m filter values each (row-major).  Empty
    // for n = 0, an empty span or m <= 0; dispatches to build_1d (m = 1) or
    // build_nd.  Every point lands in at least one set; sets are non-empty,
    // ascending and duplicate-free.
    std::vector<std::vector<std::size_t>> build(std::span<const T> filter_values, std::size_t n, int m) const;

    // One filter dimension: res intervals sharing their bounds, empty ones
    // dropped.  A value that rounding leaves outside every interval (only
    // possible at the top of the range) joins the nearest interval.
    std::vector<std::vector<std::size_t>> build_1d(std::span<const T> filter_values, std::size_t n) const;

    // m >= 2 filter dimensions: occupied grid cells in lexicographic key order.
    std::vector<std::vector<std::size_t>> build_nd(std::span<const T> filter_values, std::size_t n, int m) const;

private:
    Config config_;
};

extern template class Cover<float>;
extern template class Cover<double>;

}  // namespace kelvo::algorithms
