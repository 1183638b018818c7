#include "analytics/persistence_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using kelvo::Pair;
using kelvo::anomaly::computeDriftScore;
using kelvo::anomaly::computePersistenceProfile;
using kelvo::anomaly::PersistenceProfile;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Pair pr(double b, double d) {
    Pair p;
    p.birth = b;
    p.death = d;
    return p;
}

using Counts = std::vector<std::uint64_t>;

struct ProfileCase {
    const char* name;
    std::vector<Pair> pairs;
    std::uint64_t bins;
    double birth_mean, death_mean, pers_mean, birth_var, death_var, pers_var;
    Counts birth_hist, death_hist, pers_hist;
};

TEST(PersistenceProfile, WorkedExamples) {
    const std::vector<ProfileCase> cases = {
        {"empty diagram", {}, 4, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"three pairs, one infinite",
         {pr(0, 1), pr(1, 2), pr(2, kInf)},
         2,
         1.0,
         1.5,
         1.0,
         2.0 / 3.0,
         0.25,
         0.0,
         {1, 2},
         {0, 2},
         {0, 2}},
        {"all deaths infinite",
         {pr(1, kInf), pr(3, kInf)},
         2,
         2.0,
         0.0,
         0.0,
         1.0,
         0.0,
         0.0,
         {1, 1},
         {0, 0},
         {0, 0}},  // scale 3: 1 -> bin 0, 3 -> bin 1
        {"all zero: scale becomes 1", {pr(0, 0), pr(0, 0)}, 3, 0, 0, 0, 0, 0, 0, {2, 0, 0}, {2, 0, 0}, {2, 0, 0}},
        {"no bins", {pr(0, 1), pr(1, 2)}, 0, 0.5, 1.5, 1.0, 0.25, 0.25, 0.0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PersistenceProfile p = computePersistenceProfile(c.pairs, c.bins);
        EXPECT_EQ(p.num_bins, c.bins);
        EXPECT_EQ(p.total_pairs, c.pairs.size());
        EXPECT_DOUBLE_EQ(p.birth_mean, c.birth_mean);
        EXPECT_DOUBLE_EQ(p.death_mean, c.death_mean);
        EXPECT_DOUBLE_EQ(p.persistence_mean, c.pers_mean);
        EXPECT_DOUBLE_EQ(p.birth_variance, c.birth_var);
        EXPECT_DOUBLE_EQ(p.death_variance, c.death_var);
        EXPECT_DOUBLE_EQ(p.persistence_variance, c.pers_var);
        EXPECT_EQ(p.birth_histogram, c.birth_hist);
        EXPECT_EQ(p.death_histogram, c.death_hist);
        EXPECT_EQ(p.persistence_histogram, c.pers_hist);
    }
}

TEST(PersistenceProfile, BinsOfUnusualValuesAreClamped) {
    // Scale 4 (largest finite value).  A NaN birth goes to the last bin, a
    // birth at or below -scale to bin 0 (so do -inf and a negative persistence),
    // an infinite death is not finite and counts nowhere.
    const std::vector<Pair> pairs = {pr(kNaN, 2), pr(-4, 1), pr(-kInf, 4), pr(3, 1), pr(1, -kInf)};
    const PersistenceProfile p = computePersistenceProfile(pairs, 4);
    EXPECT_EQ(p.birth_histogram, (Counts{2, 1, 0, 2}));        // NaN->3, -4->0, -inf->0, 3->3, 1->1
    EXPECT_EQ(p.death_histogram, (Counts{0, 2, 1, 1}));        // 2->2, 1->1, 4->3 (capped), 1->1
    EXPECT_EQ(p.persistence_histogram, (Counts{1, 0, 0, 3}));  // NaN, 5 and +inf -> 3, -2 -> 0
    EXPECT_TRUE(std::isnan(p.birth_mean));
}

TEST(PersistenceProfile, InfiniteBirthMakesEveryScaledValueNaNOrZero) {
    // +inf birth raises the scale to +inf: finite values scale to 0 (bin 0),
    // the infinite one to inf/inf = NaN (last bin).
    const PersistenceProfile p = computePersistenceProfile({pr(kInf, kInf), pr(1, 2)}, 3);
    EXPECT_EQ(p.birth_histogram, (Counts{1, 0, 1}));
    EXPECT_EQ(p.death_histogram, (Counts{1, 0, 0}));
}

TEST(PersistenceProfile, HugeBinCountsDoNotOverflowTheConversion) {
    const PersistenceProfile p = computePersistenceProfile({pr(0, 1e308), pr(1e308, 1e308)}, 5);
    EXPECT_EQ(p.birth_histogram, (Counts{1, 0, 0, 0, 1}));
    EXPECT_EQ(p.death_histogram, (Counts{0, 0, 0, 0, 2}));
}

TEST(DriftScore, Cases) {
    const PersistenceProfile ref = computePersistenceProfile({pr(0, 1), pr(1, 2), pr(2, kInf)}, 2);
    const PersistenceProfile empty = computePersistenceProfile({}, 2);
    EXPECT_EQ(computeDriftScore(ref, ref), 0.0);
    EXPECT_EQ(computeDriftScore(empty, ref), 0.0);
    // Empty current: means 0, so z terms are |mean| / (sd + 1e-10); size term 2;
    // histogram term sum of a_k^2 / a_k = a_k = 3 pairs.
    const double expected =
        (1.0 / (std::sqrt(2.0 / 3.0) + 1e-10) + 1.5 / (0.5 + 1e-10) + 1.0 / (0.0 + 1e-10) + 2.0 + 0.5 * 3.0) / 5.0;
    EXPECT_DOUBLE_EQ(computeDriftScore(ref, empty), expected);
    // Histograms of different lengths: only the common leading bins count.
    PersistenceProfile a = ref, b = ref;
    a.birth_histogram = {1, 2, 7};
    b.birth_histogram = {3, 2};
    EXPECT_DOUBLE_EQ(computeDriftScore(a, b), 0.5 * (4.0 / 4.0) / 5.0);
    // A hand-built negative variance makes the score NaN, nothing worse.
    a.birth_variance = -1.0;
    EXPECT_TRUE(std::isnan(computeDriftScore(a, b)));
}

}  // namespace
