/*
 * Scores drift between a reference sample of persistence lifetimes and a current one.
 * detectSingleDrift takes the larger of a rank-matched mean difference and a merged-walk CDF
 * difference as the score, derives a p-value from a 50-bin histogram KL divergence, and flags
 * drift when the score exceeds threshold_. detectDrift pools the first R observations of a batch
 * once as the reference, slides a D-wide window after them, and lets each detection move
 * threshold_ for later windows. updateAndDetect does the same over a stream, keeping only the
 * first R and last D observations and reusing reference_ until it is reset or replaced.
 */
#include "analytics/anomaly/lifetime_drift_detector.hpp"

#include <algorithm>
#include <cmath>

#include "analytics/anomaly/ordered_samples.hpp"

namespace kelvo::anomaly {

namespace {

// Pools the lists in [first, last) into one flat sample in their order; the size pass lets a
// single reserve cover the whole result.
template <typename It>
std::vector<float> concatenate(It first, It last) {
    std::size_t total = 0;
    for (It it = first; it != last; ++it) total += it->size();
    std::vector<float> out;
    out.reserve(total);
    for (It it = first; it != last; ++it) out.insert(out.end(), it->begin(), it->end());
    return out;
}

// The finite values of a sample, in their order.  A lifetime of +inf (a class
// that never dies) or -inf has no place in a distance between distributions:
// it would turn every distance into inf or NaN and drown the finite ones.
std::vector<float> finiteValues(const std::vector<float>& values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (float v : values) {
        if (std::isfinite(v)) out.push_back(v);
    }
    return out;
}

}  // namespace

LifetimeDriftDetector::LifetimeDriftDetector(const DriftConfig& config)
    : config_(config), threshold_(config.drift_threshold) {}

double LifetimeDriftDetector::computeSlicedWassersteinDistance(const std::vector<float>& a, const std::vector<float>& b,
                                                               std::uint64_t /*num_projections*/) const {
    const std::vector<float> sa = detail::sortedFinite(a);
    const std::vector<float> sb = detail::sortedFinite(b);
    if (sa.empty() || sb.empty()) return 0.0;
    // Pairs values of equal rank and ignores the extra top ranks of the longer sample: a = {1, 2,
    // 3}, b = {2, 4} gives (|1-2| + |2-4|) / 2 = 1.5.
    const std::size_t n = std::min(sa.size(), sb.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += std::fabs(static_cast<double>(sa[i]) - static_cast<double>(sb[i]));
    }
    return sum / static_cast<double>(n);
}

double LifetimeDriftDetector::computeEmdDistance(const std::vector<float>& a, const std::vector<float>& b) const {
    const std::vector<float> sa = detail::sortedFinite(a);
    const std::vector<float> sb = detail::sortedFinite(b);
    const std::size_t n = sa.size(), m = sb.size();
    if (n == 0 && m == 0) return 0.0;
    // An empty side gets step 0, so its CDF stays at 0 while the other climbs; for n = 0, m = 2
    // the walk adds 0.5 + 1.0 = 1.5, so one empty sample still yields a nonzero distance.
    const double step_a = n ? 1.0 / static_cast<double>(n) : 0.0;
    const double step_b = m ? 1.0 / static_cast<double>(m) : 0.0;
    double fa = 0.0, fb = 0.0, s = 0.0;
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        // An exhausted sample counts as larger than every value: only the
        // other one advances.
        const bool a_left = i < n, b_left = j < m;
        // A tie advances both samples in one step, so equal values add no gap. Each step adds the
        // gap once however far apart the values are: a = {1}, b = {2} and a = {1}, b = {100} both
        // give 1 + 0 = 1.
        const bool advance_a = a_left && (!b_left || sb[j] >= sa[i]);
        const bool advance_b = b_left && (!a_left || sb[j] <= sa[i]);
        if (advance_a) {
            fa += step_a;
            ++i;
        }
        if (advance_b) {
            fb += step_b;
            ++j;
        }
        s += std::fabs(fa - fb);
    }
    return s;
}

std::vector<double> LifetimeDriftDetector::computeHistogram(const std::vector<float>& values, std::size_t bins) {
    std::vector<double> hist(bins, 0.0);
    if (bins == 0) return hist;
    bool any = false;
    float lo = 0.0f, hi = 0.0f;
    for (float v : values) {
        if (std::isnan(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    if (!any) return hist;
    float range = hi - lo;
    // All-equal finite values get range 1 here, so each lands at q = 0 in bin 0 instead of
    // dividing by zero.
    if (!(range > 0.0f)) range = 1.0f;
    const float fbins = static_cast<float>(bins);
    std::vector<std::uint64_t> counts(bins, 0);
    for (float v : values) {
        if (std::isnan(v)) continue;
        // Example: lo = 0, hi = 10, bins = 5: v = 4 gives q = 2 and bin 2, while the maximum v =
        // 10 gives q = 5 and is clamped into the last bin 4.
        const double q = static_cast<double>((v - lo) / range * fbins);
        std::size_t bin;
        if (std::isnan(q) || q >= static_cast<double>(bins)) {
            bin = bins - 1;
        } else if (!(q >= 1.0)) {
            bin = 0;
        } else {
            bin = static_cast<std::size_t>(q);
            if (bin > bins - 1) bin = bins - 1;
        }
        ++counts[bin];
    }
    for (std::size_t k = 0; k < bins; ++k) hist[k] = static_cast<double>(counts[k]);
    return hist;
}

double LifetimeDriftDetector::computeKlDivergence(const std::vector<float>& a, const std::vector<float>& b) const {
    constexpr std::size_t kBins = 50;
    const std::vector<float> fa = finiteValues(a), fb = finiteValues(b);
    const std::vector<double> ha = computeHistogram(fa, kBins);
    const std::vector<double> hb = computeHistogram(fb, kBins);
    double sa = 0.0, sb = 0.0;
    for (std::size_t k = 0; k < kBins; ++k) {
        sa += ha[k];
        sb += hb[k];
    }
    // An empty finite sample gives an all-zero histogram, and a zero total would divide by zero in
    // the normalisation below.
    if (fa.empty() || fb.empty() || sa == 0.0 || sb == 0.0) return 0.0;
    double kl = 0.0;
    for (std::size_t k = 0; k < kBins; ++k) {
        // The 1e-10 added to every bin keeps the log finite where a bin of either histogram is
        // empty; since each histogram spans its own sample's range, bin k of a and of b may cover
        // different values.
        const double p = ha[k] / sa + 1e-10;
        const double q = hb[k] / sb + 1e-10;
        kl += p * std::log(p / q);
    }
    return kl;
}

LifetimeDriftDetector::DriftPoint LifetimeDriftDetector::detectSingleDrift(const std::vector<float>& reference,
                                                                           const std::vector<float>& current,
                                                                           std::int64_t timestamp) const {
    const double sw = computeSlicedWassersteinDistance(reference, current, 100);
    const double emd = computeEmdDistance(reference, current);
    const double score = sw < emd ? emd : sw;
    DriftPoint p;
    p.timestamp_ns = timestamp;
    p.reference_lifetimes = reference;
    p.current_lifetimes = current;
    p.drift_score = score;
    p.distance_value = score;
    p.p_value = 2.0 * std::exp(-computeKlDivergence(reference, current));
    // Strict comparison: a score exactly equal to the threshold is not a drift.
    p.is_drift_detected = score > threshold_;
    return p;
}

void LifetimeDriftDetector::updateAdaptiveThreshold(double score) {
    if (config_.enable_adaptive_threshold) {
        // Moves halfway toward score * drift_threshold: with drift_threshold 0.1, threshold_ 0.1
        // and score 0.4 the new threshold is 0.02 + 0.05 = 0.07.
        threshold_ = 0.5 * score * config_.drift_threshold + 0.5 * threshold_;
    }
}

std::vector<LifetimeDriftDetector::DriftPoint> LifetimeDriftDetector::detectDrift(
    const std::vector<std::vector<float>>& sequences, const std::vector<std::int64_t>& timestamps) {
    std::vector<DriftPoint> out;
    const std::uint64_t n = sequences.size();
    const std::uint64_t r = config_.reference_window_size;
    const std::uint64_t d = config_.detection_window_size;
    // Fewer observations than R leave no full reference, so no window is tested.
    if (n < r) return out;
    const auto first = sequences.begin();
    const std::vector<float> reference = concatenate(first, first + static_cast<std::ptrdiff_t>(r));
    // i <= n is checked first so n - i cannot wrap around; with n = 10, R = 5, D = 3 the windows
    // start at 5, 6 and 7.
    for (std::uint64_t i = r; i <= n && d <= n - i; ++i) {
        const std::vector<float> current =
            concatenate(first + static_cast<std::ptrdiff_t>(i), first + static_cast<std::ptrdiff_t>(i + d));
        // When timestamps is shorter than sequences, the window's start index stands in as its
        // timestamp.
        const std::int64_t t = i < timestamps.size() ? timestamps[i] : static_cast<std::int64_t>(i);
        DriftPoint p = detectSingleDrift(reference, current, t);
        if (p.is_drift_detected) {
            const double score = p.drift_score;
            out.push_back(std::move(p));
            // Updated after the detection was judged, so only later windows are tested against the
            // new threshold.
            updateAdaptiveThreshold(score);
        }
    }
    return out;
}

bool LifetimeDriftDetector::updateAndDetect(const std::vector<float>& lifetimes, std::int64_t timestamp,
                                            DriftPoint& point) {
    const std::uint64_t r = config_.reference_window_size;
    const std::uint64_t d = config_.detection_window_size;
    // Only the first R lists are kept for the reference; the deque below holds the latest D,
    // including this one.
    if (history_count_ < r) leading_.push_back(lifetimes);
    if (d > 0) {
        trailing_.push_back(lifetimes);
        if (trailing_.size() > d) trailing_.pop_front();
    }
    ++history_count_;
    // Written as a difference so R + D cannot overflow; testing starts at the (R + D)-th call,
    // e.g. the third call for R = 2, D = 1.
    if (history_count_ < r || history_count_ - r < d) return false;
    // The reference is rebuilt from the first R lists only while it is empty, so one set by
    // updateReferenceDistribution is kept, and after resetReference the next test rebuilds it.
    if (reference_.empty() && r > 0) reference_ = concatenate(leading_.begin(), leading_.end());
    point = detectSingleDrift(reference_, concatenate(trailing_.begin(), trailing_.end()), timestamp);
    return point.is_drift_detected;
}

// Replaces the sample updateAndDetect compares against; detectDrift builds its own reference and
// does not read this one.
void LifetimeDriftDetector::updateReferenceDistribution(const std::vector<float>& reference) { reference_ = reference; }

void LifetimeDriftDetector::resetReference() { reference_.clear(); }

}  // namespace kelvo::anomaly
