#pragma once
// Persistence image of a diagram: a resolution x resolution raster holding a
// sum of Gaussian spots, one per usable pair, on a grid spanned by the
// diagram's own birth and persistence ranges.
//
// A usable pair has a finite death (|death| at most the largest finite value
// of T) strictly greater than its birth.  With none, the image is all zeros
// and the four bounds are 0.  Otherwise the bounds are the ranges of birth
// and persistence (death - birth, computed in T) over the usable pairs; a
// range <= 0 counts as 1.  With L = resolution - 1, a pair sits at
// v = (birth - birth_min) / Rb * L, w = (persistence - persistence_min) / Rp * L
// (cell units) and adds exp(-((j - v)^2 + (k - w)^2) / (2 sigma^2)) to every
// cell image[k][j] of its window: columns trunc(v - 3 sigma) .. trunc(v + 3
// sigma) and rows likewise, cut to 0 .. L.  The window ends are computed in
// double; a NaN end or an end beyond the grid leaves the window empty, so
// NaN, negative or huge sigmas and infinite bounds never convert an
// unrepresentable value to an integer.  sigma = 0 makes the cells under a
// pair NaN (0 * infinity).  There is no normalisation or weighting.
//
// Exactly the first n pairs of the span are read.  A negative resolution is
// a std::length_error "resolution must not be negative, got N"; an image larger than physical memory a std::bad_alloc,
// raised before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::algorithms {

struct PersistenceImage {
    std::vector<std::vector<double>> image;  // image[persistence cell][birth cell]
    std::int32_t resolution = 0;
    double sigma = 0.0;  // in grid cells
    double birth_min = 0.0;
    double birth_max = 0.0;
    double persistence_min = 0.0;
    double persistence_max = 0.0;
};

template <typename T>
PersistenceImage compute_persistence_image(std::span<const T> diagram, std::size_t n, int resolution, double sigma);

extern template PersistenceImage compute_persistence_image<float>(std::span<const float>, std::size_t, int, double);
extern template PersistenceImage compute_persistence_image<double>(std::span<const double>, std::size_t, int, double);

}  // namespace kelvo::algorithms
