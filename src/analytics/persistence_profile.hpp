#pragma once
// Fixed-size statistical profile of a persistence diagram (means, population
// variances and equal-width histograms of births, finite deaths and finite
// persistences) and a drift score between two profiles.
#include <cstdint>
#include <vector>

#include "persistence/records.hpp"

namespace kelvo::anomaly {

struct PersistenceProfile {
    std::uint64_t num_bins = 0;     // bins per histogram, as requested
    std::uint64_t total_pairs = 0;  // pairs in the diagram, finite or not
    double birth_mean = 0.0;        // over all pairs
    double death_mean = 0.0;        // over the pairs with a finite death
    double persistence_mean = 0.0;  // death - birth over the finite pairs
    double birth_variance = 0.0;    // divisor total_pairs
    double death_variance = 0.0;    // divisor: number of finite deaths
    double persistence_variance = 0.0;
    std::vector<std::uint64_t> birth_histogram;
    std::vector<std::uint64_t> death_histogram;
    std::vector<std::uint64_t> persistence_histogram;
};

/// Profile of the pairs (only birth and death are read; all dimensions are
/// pooled).  A death is finite when its magnitude is at most the largest
/// finite double.  Histograms span [0, s] with s the largest of 0, every
/// non-NaN birth and every finite death (1 when that is not positive); a
/// value's bin is trunc(x / s * num_bins) clamped to [0, num_bins - 1], NaN
/// going to the last bin.
PersistenceProfile computePersistenceProfile(const std::vector<kelvo::Pair>& pairs, std::uint64_t num_bins);

/// Drift of `current` away from `reference`: standardised mean shifts (scaled
/// by the reference's spread), a size term and a chi-squared-like distance of
/// the common leading birth-histogram bins, averaged over five terms.  0 when
/// the reference is empty.
double computeDriftScore(const PersistenceProfile& reference, const PersistenceProfile& current);

}  // namespace kelvo::anomaly
