#pragma once
// Persistence landscape of a diagram: its first num_levels landscape
// functions sampled on an even grid from the smallest birth to the largest
// death of the usable pairs.
//
// A usable pair has a finite death (|death| at most the largest finite value
// of T) strictly greater than its birth; its tent at x is x - b for
// b <= x <= (b + d) / 2, d - x for (b + d) / 2 < x <= d and 0 elsewhere.
// With no usable pair (n = 0 included) x_min = 0, x_max = 1 and the result
// holds num_levels empty rows.  Otherwise R = x_max - x_min (1 when R <= 0),
// S = max(100, trunc(R / resolution)) samples, where a quotient that is NaN
// or outside the 32-bit signed range counts as below 100, step
// h = R / (S - 1) and sample k at x_k = k * h + x_min.  Row i, value k is the
// (i + 1)-th largest strictly positive tent at x_k (equal values counted
// separately), 0 when fewer tents are positive there.
//
// Memory: only the num_levels x S result and the usable pairs are held; each
// pair is evaluated on the samples where its tent can be positive and kept in
// a per-sample top-num_levels list.  A negative num_levels is a
// std::length_error "num_levels must not be negative, got N"; a result larger than physical memory a std::bad_alloc,
// raised before anything is allocated.  Exactly the first n pairs of the span
// are read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::algorithms {

struct PersistenceLandscape {
    std::vector<std::vector<double>> landscape_levels;  // one row per level, 0 = largest
    double x_min = 0.0;
    double x_max = 0.0;
    std::int32_t num_levels = 0;
};

/// Number of samples for a range R and a wanted spacing.
int landscape_sample_count(double range, double resolution) noexcept;

template <typename T>
PersistenceLandscape compute_landscape(std::span<const T> diagram, std::size_t n, int num_levels, double resolution);

extern template PersistenceLandscape compute_landscape<float>(std::span<const float>, std::size_t, int, double);
extern template PersistenceLandscape compute_landscape<double>(std::span<const double>, std::size_t, int, double);

}  // namespace kelvo::algorithms
