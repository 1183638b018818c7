/*
 * Detects changes in a sequence of Betti vectors by comparing the element-wise means of two
 * adjacent windows of w entries. detectChanges fixes w at min_window_size and slides the split
 * point over the whole sequence. updateAndDetect keeps a bounded deque plus an ever-growing count,
 * sets the window to half the count clamped to the configured range, and compares the two newest
 * windows. Each comparison scores the larger of a two-sample KS statistic and a chi-squared sum,
 * plus an asymptotic KS p-value, and reports a change when that score reaches
 * min_change_threshold.
 */
#include "analytics/anomaly/betti_change_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/anomaly/ordered_samples.hpp"

namespace kelvo::anomaly {

namespace {

// Element-wise sum of the window's vectors (each adds its leading elements up
// to the accumulator's length) divided by the window length w.
template <typename It>
std::vector<double> windowMean(It first, It last, std::size_t length, std::uint64_t w) {
    std::vector<double> acc(length, 0.0);
    for (It it = first; it != last; ++it) {
        // Missing trailing elements act as zeros. For example, {1,2} and {3} with length 2 and w 2
        // give {4,2} / 2 = {2,1}.
        const std::size_t k = std::min(length, it->size());
        for (std::size_t j = 0; j < k; ++j) acc[j] += (*it)[j];
    }
    const double div = static_cast<double>(w);
    for (double& v : acc) v /= div;
    return acc;
}

// Returns 0 when every vector is empty, which makes windowMean return an empty vector.
template <typename It>
std::size_t firstNonEmptyLength(It first, It last) {
    for (It it = first; it != last; ++it) {
        if (!it->empty()) return it->size();
    }
    return 0;
}

// Caps the doubling at the uint64 maximum instead of wrapping; for example, 2^63 gives UINT64_MAX.
std::uint64_t saturatingDouble(std::uint64_t v) {
    return v > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * v;
}

}  // namespace

BettiChangeDetector::BettiChangeDetector(const ChangeConfig& config)
    : config_(config), window_size_(config.min_window_size) {}

// Walks both sorted samples in one merge and consumes all copies of a tied value before comparing
// the two empirical CDFs. For example, a={1,2} and b={2,3} give gaps 0.5, 0.5 and 0, so D = 0.5.
// Either sample empty gives 0.
double BettiChangeDetector::computeKolmogorovSmirnovStatistic(const std::vector<double>& a,
                                                              const std::vector<double>& b) {
    const std::vector<double> sa = detail::sortedWithoutNaN(a);
    const std::vector<double> sb = detail::sortedWithoutNaN(b);
    const std::size_t n = sa.size(), m = sb.size();
    if (n == 0 || m == 0) return 0.0;
    const double inv_n = 1.0 / static_cast<double>(n), inv_m = 1.0 / static_cast<double>(m);
    double fa = 0.0, fb = 0.0, d = 0.0;
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        double x;
        if (i < n && j < m) {
            x = sa[i] < sb[j] ? sa[i] : sb[j];
        } else {
            x = i < n ? sa[i] : sb[j];
        }
        while (i < n && sa[i] == x) {
            fa += inv_n;
            ++i;
        }
        while (j < m && sb[j] == x) {
            fb += inv_m;
            ++j;
        }
        const double diff = std::fabs(fa - fb);
        if (diff > d) d = diff;
    }
    return d;
}

// Only positions shared by both vectors count, with b as the divisor. A position is skipped when a
// is NaN or b is not positive, which includes a NaN b. For example, a={3,1} and b={2,0} give 1/2 =
// 0.5.
double BettiChangeDetector::computeChiSquaredStatistic(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t k = std::min(a.size(), b.size());
    double chi = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        if (std::isnan(a[i]) || !(b[i] > 0.0)) continue;
        const double d = a[i] - b[i];
        chi += d * d / b[i];
    }
    return chi;
}

double BettiChangeDetector::computeStatisticalDistance(const std::vector<double>& a,
                                                       const std::vector<double>& b) const {
    const double ks = computeKolmogorovSmirnovStatistic(a, b);
    const double chi = computeChiSquaredStatistic(a, b);
    // The larger of the two statistics, even though they are on different scales.
    return ks < chi ? chi : ks;
}

double BettiChangeDetector::computePValue(const std::vector<double>& a, const std::vector<double>& b) const {
    std::uint64_t n = 0, m = 0;
    for (double v : a) n += std::isnan(v) ? 0 : 1;
    for (double v : b) m += std::isnan(v) ? 0 : 1;
    if (n == 0 || m == 0) return 1.0;
    // The 128-bit product keeps n*m from wrapping before it is converted to double.
    const double nm = static_cast<double>(static_cast<unsigned __int128>(n) * m);
    const double lambda = std::sqrt(nm / static_cast<double>(n + m)) * computeKolmogorovSmirnovStatistic(a, b);
    // Leading term of the Kolmogorov series, not clamped: D=0 gives 2.0. For example, n=m=4 and
    // D=0.5 give lambda ≈ 0.707, so p = 2e^-1 ≈ 0.736.
    return 2.0 * std::exp(-2.0 * lambda * lambda);
}

BettiChangeDetector::ChangePoint BettiChangeDetector::detectSingleChange(const std::vector<double>& before,
                                                                         const std::vector<double>& after,
                                                                         std::int64_t timestamp) const {
    ChangePoint p;
    p.timestamp_ns = timestamp;
    // Left at 0 in both detection paths; the split index is not recorded here.
    p.window_index = 0;
    p.betti_before = before;
    p.betti_after = after;
    p.change_magnitude = computeStatisticalDistance(before, after);
    p.p_value = computePValue(before, after);
    p.change_type = "statistical";
    return p;
}

std::vector<BettiChangeDetector::ChangePoint> BettiChangeDetector::detectChanges(
    const std::vector<std::vector<double>>& sequences, const std::vector<std::int64_t>& timestamps) const {
    std::vector<ChangePoint> out;
    const std::uint64_t n = sequences.size();
    const std::uint64_t w = config_.min_window_size;
    // The w > n/2 test rejects windows too large for two halves without computing 2w, which could
    // wrap. At least two timestamps are required.
    if (w > n / 2 || (n < 2 * w) || timestamps.size() < 2) return out;
    // For example, n=10 and w=3 give splits d=3..7. Each compares entries [d-3,d) with [d,d+3).
    for (std::uint64_t d = w; d + w <= n && d < n; ++d) {
        const auto first = sequences.begin();
        const std::vector<double> before =
            windowMean(first + static_cast<std::ptrdiff_t>(d - w), first + static_cast<std::ptrdiff_t>(d),
                       sequences[d - w].size(), w);
        const std::vector<double> after = windowMean(
            first + static_cast<std::ptrdiff_t>(d), first + static_cast<std::ptrdiff_t>(d + w), sequences[d].size(), w);
        // Falls back to the split index when timestamps is shorter than the sequence.
        const std::int64_t t = d < timestamps.size() ? timestamps[d] : static_cast<std::int64_t>(d);
        ChangePoint p = detectSingleChange(before, after, t);
        if (p.change_magnitude >= config_.min_change_threshold) out.push_back(std::move(p));
    }
    return out;
}

void BettiChangeDetector::updateWindowSize() {
    // Clamps count/2 into [min, max]; if min exceeds max, max wins.
    window_size_ = std::min(config_.max_window_size, std::max(config_.min_window_size, history_count_ / 2));
}

bool BettiChangeDetector::updateAndDetect(const std::vector<double>& betti, std::int64_t timestamp,
                                          ChangePoint& point) {
    history_.push_back(betti);
    ++history_count_;
    // Trimming to twice max_window_size keeps at least the two newest windows in the deque.
    if (history_.size() > saturatingDouble(config_.max_window_size)) history_.pop_front();
    updateWindowSize();
    const std::uint64_t w = window_size_;
    const std::uint64_t h = history_count_;
    // h/2 < w rejects a short history without forming 2w. For example, with min 5, h=9 gives w=5
    // and 4 < 5, so it waits; h=10 proceeds.
    if (h / 2 < w || h < 2 * w) return false;
    // The retained tail covers the last 2w entries (2w <= 2 * max_window_size).
    const auto end = history_.end();
    const auto mid = end - static_cast<std::ptrdiff_t>(w);
    const auto start = mid - static_cast<std::ptrdiff_t>(w);
    // Unlike detectChanges, mean lengths come from the first non-empty vector in each window.
    const std::vector<double> before = windowMean(start, mid, firstNonEmptyLength(start, mid), w);
    const std::vector<double> after = windowMean(mid, end, firstNonEmptyLength(mid, end), w);
    point = detectSingleChange(before, after, timestamp);
    return point.change_magnitude >= config_.min_change_threshold;
}

// Least-squares slope of y against its index centred at c, with strength |r|, the Pearson
// correlation. For example, y={1,2,4} gives slope 1.5 and r ≈ 0.98, so it is increasing.
BettiChangeDetector::TrendInfo BettiChangeDetector::analyzeTrend(const std::vector<double>& y) const {
    TrendInfo t;
    t.is_trending = false;
    t.trend_direction = "stable";
    const std::size_t n = y.size();
    if (n <= 1) return t;
    const double c = (static_cast<double>(n) - 1.0) / 2.0;
    double sum = 0.0;
    for (double v : y) sum += v;
    const double mean = sum / static_cast<double>(n);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - c;
        const double dy = y[i] - mean;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // A constant y, like n <= 1, returns stable with slope and strength left at TrendInfo's
    // defaults.
    if (sxx <= 0.0 || syy <= 0.0) return t;
    t.trend_slope = sxy / sxx;
    t.trend_strength = std::fabs(sxy / std::sqrt(sxx * syy));
    if (t.trend_strength > 0.5) {
        t.is_trending = true;
        t.trend_direction = t.trend_slope > 0.0 ? "increasing" : "decreasing";
    }
    return t;
}

}  // namespace kelvo::anomaly
