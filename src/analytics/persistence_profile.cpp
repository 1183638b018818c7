/*
 * Builds a profile in three passes over the pairs: the first finds the histogram scale, the second
 * fills the histograms and the sums, and the third sums squared deviations from the means the
 * second pass produced. Births count for every pair, while deaths and persistences count only
 * where the death is finite, so they have their own divisor. computeDriftScore only reads two
 * finished profiles and shares no state with the builder.
 */
#include "analytics/persistence_profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::anomaly {

namespace {

// NaN fails the comparison, so a NaN death counts as not finite, just like an infinite one.
bool finiteDeath(double death) { return std::fabs(death) <= std::numeric_limits<double>::max(); }

// The position is computed in double and clamped there, so no value (NaN,
// infinities, huge quotients) reaches an integer conversion out of range.
std::size_t binOf(double x, double scale, std::uint64_t num_bins) {
    // Precondition num_bins > 0, since the clamps use num_bins - 1. Example: x = 2.5, scale = 10,
    // num_bins = 4 gives q = 1.0 and bin 1.
    const double q = x / scale * static_cast<double>(num_bins);
    if (std::isnan(q)) return static_cast<std::size_t>(num_bins - 1);
    // Catches negatives, -infinity and any q in [0, 1), all of which land in bin 0.
    if (!(q >= 1.0)) return 0;
    if (q >= static_cast<double>(num_bins)) return static_cast<std::size_t>(num_bins - 1);
    const auto b = static_cast<std::uint64_t>(q);
    return static_cast<std::size_t>(b < num_bins ? b : num_bins - 1);
}

}  // namespace

PersistenceProfile computePersistenceProfile(const std::vector<kelvo::Pair>& pairs, std::uint64_t num_bins) {
    PersistenceProfile p;
    p.num_bins = num_bins;
    p.total_pairs = pairs.size();
    if (num_bins > 0) {
        p.birth_histogram.assign(num_bins, 0);
        p.death_histogram.assign(num_bins, 0);
        p.persistence_histogram.assign(num_bins, 0);
    }
    if (pairs.empty()) return p;

    double scale = 0.0;
    for (const auto& pr : pairs) {
        if (pr.birth > scale) scale = pr.birth;  // NaN births never pass the test
        if (finiteDeath(pr.death) && pr.death > scale) scale = pr.death;
    }
    // When every value is non-positive, or every birth is NaN, scale stays 0; replacing it with 1
    // keeps the division in binOf finite.
    if (!(scale > 0.0)) scale = 1.0;

    double birth_sum = 0.0, death_sum = 0.0, pers_sum = 0.0;
    std::uint64_t finite = 0;
    for (const auto& pr : pairs) {
        if (num_bins > 0) ++p.birth_histogram[binOf(pr.birth, scale, num_bins)];
        birth_sum += pr.birth;
        if (finiteDeath(pr.death)) {
            const double pers = pr.death - pr.birth;
            if (num_bins > 0) {
                ++p.death_histogram[binOf(pr.death, scale, num_bins)];
                ++p.persistence_histogram[binOf(pers, scale, num_bins)];
            }
            death_sum += pr.death;
            pers_sum += pers;
            ++finite;
        }
    }
    // total is at least 1 here, because empty input returned above.
    const double total = static_cast<double>(p.total_pairs);
    p.birth_mean = birth_sum / total;
    // With no finite deaths, the death and persistence means and variances stay at 0.
    if (finite > 0) {
        p.death_mean = death_sum / static_cast<double>(finite);
        p.persistence_mean = pers_sum / static_cast<double>(finite);
    }

    double birth_sq = 0.0, death_sq = 0.0, pers_sq = 0.0;
    for (const auto& pr : pairs) {
        const double db = pr.birth - p.birth_mean;
        birth_sq += db * db;
        if (finiteDeath(pr.death)) {
            const double dd = pr.death - p.death_mean;
            const double dp = (pr.death - pr.birth) - p.persistence_mean;
            death_sq += dd * dd;
            pers_sq += dp * dp;
        }
    }
    p.birth_variance = birth_sq / total;
    if (finite > 0) {
        p.death_variance = death_sq / static_cast<double>(finite);
        p.persistence_variance = pers_sq / static_cast<double>(finite);
    }
    return p;
}

double computeDriftScore(const PersistenceProfile& a, const PersistenceProfile& b) {
    if (a.total_pairs == 0) return 0.0;
    // The 1e-10 term keeps a zero reference spread from dividing by zero; any mean shift then
    // scores about 1e10 times its size.
    const double z_birth = std::fabs(a.birth_mean - b.birth_mean) / (std::sqrt(a.birth_variance) + 1e-10);
    const double z_death = std::fabs(a.death_mean - b.death_mean) / (std::sqrt(a.death_variance) + 1e-10);
    const double z_pers =
        std::fabs(a.persistence_mean - b.persistence_mean) / (std::sqrt(a.persistence_variance) + 1e-10);
    const double size_term =
        2.0 * std::fabs(1.0 - static_cast<double>(b.total_pairs) / static_cast<double>(a.total_pairs));
    double h = 0.0;
    const std::size_t common = std::min(a.birth_histogram.size(), b.birth_histogram.size());
    for (std::size_t k = 0; k < common; ++k) {
        const double ak = static_cast<double>(a.birth_histogram[k]);
        const double bk = static_cast<double>(b.birth_histogram[k]);
        // Bins that are empty in both profiles add nothing; ak = 3, bk = 1 adds 4 / 4 = 1.
        if (ak + bk > 0.0) h += (ak - bk) * (ak - bk) / (ak + bk);
    }
    return (z_birth + z_death + z_pers + size_term + 0.5 * h) / 5.0;
}

}  // namespace kelvo::anomaly
