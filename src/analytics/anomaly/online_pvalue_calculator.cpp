/*
 * Computes empirical two-sided p-values against a caller's null sample, adjusts lists of p-values
 * by Bonferroni or by a rank-based running maximum, and turns adjusted values into significance
 * flags under the configured level. computePValue and computeTwoSidedPValue both forward to
 * computeEmpiricalPValue, so all three return the same value. Apart from the configuration, the
 * only state is the two bounded windows, which are written under the exclusive lock. Every other
 * method reads only its arguments and config_.
 */
#include "analytics/anomaly/online_pvalue_calculator.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "analytics/anomaly/ordered_samples.hpp"

namespace kelvo::anomaly {

OnlinePValueCalculator::OnlinePValueCalculator(const PValueConfig& config) : config_(config) {}

double OnlinePValueCalculator::computeEmpiricalPValue(double x, const std::vector<double>& null_sample) const {
    // A NaN statistic (say, a feature of an empty window) has no p-value: it
    // stays NaN, which no significance level accepts.  Infinities compare as
    // usual.
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    if (null_sample.empty()) return 1.0;
    // The test is two-sided by magnitude. For example, x = 2 against {1, -3, 2, 0.5} counts -3 and
    // 2, giving 2 / 4 = 0.5. A NaN in the sample fails the comparison, so it is never counted but
    // still adds to the denominator.
    const double ax = std::fabs(x);
    std::size_t count = 0;
    for (double v : null_sample) count += std::fabs(v) >= ax ? 1 : 0;
    return static_cast<double>(count) / static_cast<double>(null_sample.size());
}

double OnlinePValueCalculator::computeTwoSidedPValue(double x, const std::vector<double>& null_sample) const {
    return computeEmpiricalPValue(x, null_sample);
}

double OnlinePValueCalculator::computePValue(double x, const std::vector<double>& null_sample) const {
    return computeTwoSidedPValue(x, null_sample);
}

std::vector<double> OnlinePValueCalculator::bonferroniCorrection(const std::vector<double>& p) const {
    std::vector<double> out(p.size());
    // Each value is scaled by the list length m. With three p-values, 0.02 becomes 0.06 and 0.5 is
    // capped at 1.
    const double m = static_cast<double>(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double v = p[i] * m;
        out[i] = v > 1.0 ? 1.0 : v;  // NaN stays NaN
    }
    return out;
}

namespace {

template <typename Index>
void adjust(const std::vector<double>& p, std::vector<double>& out) {
    const std::size_t m = p.size();
    // items holds the total-order keys in ascending order, each paired with its input index, so
    // results can be written back into out in input order.
    const auto items = detail::rankOrder<Index>(p);
    const double md = static_cast<double>(m);
    // This is the key that totalOrderKey gives every NaN.
    constexpr std::uint64_t nan_key = ~std::uint64_t{0};
    double running = 0.0;
    std::size_t r = 0;
    while (r < m) {
        if (items[r].key == nan_key) {
            // NaN values sort last: they stay NaN and leave the running value alone.
            for (; r < m; ++r) out[items[r].index] = p[items[r].index];
            break;
        }
        // Equal values (equal keys, or -0.0 next to +0.0) share the rank of the last of them.
        const double v = detail::fromOrderKey<double>(items[r].key);
        std::size_t last = r;
        while (last + 1 < m && items[last + 1].key != nan_key &&
               detail::fromOrderKey<double>(items[last + 1].key) == v) {
            ++last;
        }
        // The rank is last + 1, counted from one. For p = {0.01, 0.04, 0.03}: 0.01 gives 0.03,
        // 0.03 gives 0.045, and 0.04 gives 0.04, but the running maximum keeps 0.045. So out =
        // {0.03, 0.045, 0.045}.
        double adj = v * md / static_cast<double>(last + 1);
        if (adj > 1.0) adj = 1.0;
        if (adj > running) running = adj;
        for (std::size_t k = r; k <= last; ++k) out[items[k].index] = running;
        r = last + 1;
    }
}

}  // namespace

std::vector<double> OnlinePValueCalculator::benjaminiHochbergFdr(const std::vector<double>& p) const {
    std::vector<double> out(p.size());
    // The index type only needs to hold every position below the list size. 32-bit indices are
    // used whenever they can.
    if (p.size() <= std::numeric_limits<std::uint32_t>::max()) {
        adjust<std::uint32_t>(p, out);
    } else {
        adjust<std::size_t>(p, out);
    }
    return out;
}

bool OnlinePValueCalculator::isSignificant(double p) const { return p < config_.significance_level; }

std::vector<bool> OnlinePValueCalculator::multipleTestingSignificance(const std::vector<double>& p) const {
    // Flags follow input order. A NaN adjusted value fails the strict test, so it is never
    // flagged.
    const std::vector<double> adj = config_.enable_fdr_control ? benjaminiHochbergFdr(p) : bonferroniCorrection(p);
    std::vector<bool> flags(adj.size());
    for (std::size_t i = 0; i < adj.size(); ++i) flags[i] = adj[i] < config_.significance_level;
    return flags;
}

double OnlinePValueCalculator::computeEffectSize(double m1, double m2, double s1, double s2) const {
    // The effect size divides by the root mean square of the two deviations. Means 3 and 1 with
    // deviations 1 and 1 give pooled 1 and an effect of 2. When both deviations are zero, it
    // returns 0.
    const double pooled = std::sqrt((s1 * s1 + s2 * s2) * 0.5);
    if (pooled <= 0.0) return 0.0;
    return (m1 - m2) / pooled;
}

double OnlinePValueCalculator::computeConfidenceInterval(const std::vector<double>& samples, double level) const {
    if (samples.empty()) return 0.0;
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (double v : samples) sum += v;
    const double mean = sum / n;
    double sq = 0.0;
    for (double v : samples) sq += (v - mean) * (v - mean);
    // se is the square root of the population variance divided by n. Samples {1, 3} give mean 2,
    // sq 2 and se = sqrt(2 / 4) ≈ 0.707, so the default 1.96 multiplier gives a half-width of
    // about 1.386.
    const double se = std::sqrt(sq / n / n);
    double z = 1.96;
    if (level > 0.98) {
        z = 2.576;
    } else if (level > 0.97) {
        z = 2.326;
    }
    return z * se;
}

void OnlinePValueCalculator::updateNullDistribution(double value) {
    std::unique_lock lock(mutex_);
    null_distribution_.push_back(value);
    // The oldest value is dropped once the window grows past kMaxDistributionSize, so it never
    // holds more than that.
    if (null_distribution_.size() > kMaxDistributionSize) null_distribution_.pop_front();
}

void OnlinePValueCalculator::updateSampleDistribution(double value) {
    std::unique_lock lock(mutex_);
    sample_distribution_.push_back(value);
    if (sample_distribution_.size() > kMaxDistributionSize) sample_distribution_.pop_front();
}

}  // namespace kelvo::anomaly
