/*
 * Flags market anomalies by comparing one observation with recent history: price and volume by a
 * population z-score, topological feature vectors by their RMS distance from the history's mean
 * vector. detectSingleAnomaly runs each enabled test against the stored histories, keeps tests
 * with a positive score and merges them through detectCombinedAnomaly. updateAndDetect tests
 * first, then appends the observation and trims each history to lookback_window, so an observation
 * never counts in its own baseline. detectAnomalies seeds the histories from the first
 * lookback_window entries and streams the rest through updateAndDetect; updateNormalBehavior and
 * resetNormalBehavior replace or clear the same histories.
 */
#include "analytics/anomaly/market_anomaly_detector.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace kelvo::anomaly {

namespace {

struct Moments {
    double mean = 0.0;
    double variance = 0.0;
};

// Population mean and variance (divisor n); values widened to double.
template <typename Container>
Moments moments(const Container& h) {
    Moments m;
    // n = 0 would give NaN; both callers check for an empty container before calling.
    const double n = static_cast<double>(h.size());
    double sum = 0.0;
    for (auto v : h) sum += static_cast<double>(v);
    m.mean = sum / n;
    double sq = 0.0;
    for (auto v : h) {
        const double d = static_cast<double>(v) - m.mean;
        sq += d * d;
    }
    m.variance = sq / n;
    return m;
}

template <typename Container>
double zScore(double x, const Container& h) {
    if (h.empty()) return 0.0;
    const Moments m = moments(h);
    // A constant history (variance 0) gives z = 0 rather than a division by zero.
    if (m.variance <= 0.0) return 0.0;
    return (x - m.mean) / std::sqrt(m.variance);
}

template <typename Container>
double topologyScore(const std::vector<float>& x, const Container& history) {
    if (history.empty() || x.empty()) return 0.0;
    // Only the first x.size() entries of each history vector count; a shorter history vector adds
    // nothing at its missing indices yet still counts in the divisor, pulling those means toward
    // 0.
    const std::size_t n = x.size();
    std::vector<double> mean(n, 0.0);
    for (const auto& h : history) {
        const std::size_t k = std::min(n, h.size());
        for (std::size_t j = 0; j < k; ++j) mean[j] += static_cast<double>(h[j]);
    }
    const double count = static_cast<double>(history.size());
    for (double& v : mean) v /= count;
    double sq = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double d = static_cast<double>(x[j]) - mean[j];
        sq += d * d;
    }
    // RMS difference from the mean vector: x = {3, 4} against a mean of {0, 0} gives sqrt(25) /
    // sqrt(2) ≈ 3.54; n is at least 1 here, so the 1e-10 barely matters.
    return std::sqrt(sq) / std::sqrt(static_cast<double>(n) + 1e-10);
}

// Price and volume share one z-score test with their own texts.
template <typename Container>
MarketAnomalyDetector::AnomalyEvent zTest(double x, const Container& h, const char* type, const char* critical,
                                          const char* detected, const char* none) {
    MarketAnomalyDetector::AnomalyEvent e;
    e.anomaly_type = type;
    e.timestamp_ns = 0;
    // An empty or constant history counts as no evidence: score 0 and p-value 1.
    if (h.empty() || !(moments(h).variance > 0.0)) {
        e.anomaly_score = 0.0;
        e.p_value = 1.0;
        e.is_critical = false;
        e.description = none;
        return e;
    }
    const double z = zScore(x, h);
    const double a = std::fabs(z);
    // The score is 0 up to |z| = 2 and grows by 0.25 per unit of |z| beyond it: |z| = 4 gives 0.5.
    const double s = (a - 2.0) * 0.25;
    e.anomaly_score = s > 0.0 ? s : 0.0;
    // Two-sided normal tail probability of |z|: |z| = 2 gives about 0.0455.
    e.p_value = 2.0 * (1.0 - 0.5 * (1.0 + std::erf(a / std::sqrt(2.0))));
    e.is_critical = a > 3.0;
    if (e.anomaly_score > 0.0) {
        // The prefix is chosen by |z| > 3 and closed with the signed z as std::to_string prints
        // it, e.g. "Price anomaly detected (z=2.500000)".
        e.description = std::string(a > 3.0 ? critical : detected) + std::to_string(z) + ")";
        e.contributing_factors = {a};
    } else {
        e.description = none;
    }
    return e;
}

template <typename Container>
void trimFront(Container& c, std::uint64_t limit) {
    while (c.size() > limit) c.pop_front();
}

}  // namespace

MarketAnomalyDetector::MarketAnomalyDetector(const MarketConfig& config) : config_(config) {}

void MarketAnomalyDetector::resetNormalBehavior() {
    price_history_.clear();
    volume_history_.clear();
    topology_history_.clear();
}

void MarketAnomalyDetector::updateNormalBehavior(const std::vector<double>& prices, const std::vector<float>& volumes,
                                                 const std::vector<std::vector<float>>& topological_features) {
    const std::uint64_t w = config_.lookback_window;
    // Offset of the last w entries, taken per list, so lists of different lengths keep different
    // spans: prices of size 5 with w = 3 keep indices 2, 3 and 4.
    auto tail_start = [w](std::size_t size) { return size > w ? static_cast<std::ptrdiff_t>(size - w) : 0; };
    // assign replaces the stored history rather than appending to it.
    price_history_.assign(prices.begin() + tail_start(prices.size()), prices.end());
    volume_history_.assign(volumes.begin() + tail_start(volumes.size()), volumes.end());
    topology_history_.assign(topological_features.begin() + tail_start(topological_features.size()),
                             topological_features.end());
}

// These three scorers read the stored histories, unlike the detect*Anomaly methods below, which
// take their history as an argument.
double MarketAnomalyDetector::computePriceZscore(double price) const { return zScore(price, price_history_); }

double MarketAnomalyDetector::computeVolumeZscore(float volume) const {
    return zScore(static_cast<double>(volume), volume_history_);
}

double MarketAnomalyDetector::computeTopologyAnomalyScore(const std::vector<float>& features) const {
    return topologyScore(features, topology_history_);
}

std::vector<double> MarketAnomalyDetector::normalizeFeatures(const std::vector<double>& features) const {
    if (features.empty()) return {};
    double s = 0.0;
    for (double v : features) s += v;
    // A non-positive sum returns the input unchanged rather than dividing by it; {1, 3} becomes
    // {0.25, 0.75}.
    if (s <= 0.0) return features;
    std::vector<double> out(features);
    for (double& v : out) v /= s;
    return out;
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectPriceAnomaly(
    double current_price, const std::vector<double>& price_history) const {
    return zTest(current_price, price_history, "price",
                 "Critical price spike (z=", "Price anomaly detected (z=", "No price anomaly");
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectVolumeAnomaly(
    float current_volume, const std::vector<float>& volume_history) const {
    return zTest(static_cast<double>(current_volume), volume_history, "volume",
                 "Critical volume spike (z=", "Volume anomaly detected (z=", "No volume anomaly");
}

namespace {

template <typename Container>
MarketAnomalyDetector::AnomalyEvent topologyTest(const std::vector<float>& x, const Container& history, double t) {
    MarketAnomalyDetector::AnomalyEvent e;
    e.anomaly_type = "topology";
    e.timestamp_ns = 0;
    const double c = topologyScore(x, history);
    // Relative excess over threshold t: t = 0.5, c = 1 gives score 1.0 and is critical, since 1 >
    // 0.75; the 1e-10 keeps t = 0 from dividing by zero.
    const double s = (c - t) / (t + 1e-10);
    e.anomaly_score = s > 0.0 ? s : 0.0;
    e.p_value = std::exp(-c);
    e.is_critical = c > 1.5 * t;
    if (e.anomaly_score > 0.0) {
        e.description = c > 1.5 * t ? "Critical topological anomaly" : "Topological anomaly detected";
        e.contributing_factors = {c};
    } else {
        e.description = "No topology anomaly";
    }
    return e;
}

}  // namespace

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectTopologyAnomaly(
    const std::vector<float>& current_features, const std::vector<std::vector<float>>& feature_history) const {
    return topologyTest(current_features, feature_history, config_.topology_anomaly_threshold);
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectCombinedAnomaly(
    const std::vector<double>& s, const std::vector<std::string>& /*factor_names*/) const {
    AnomalyEvent e;
    e.anomaly_type = "combined";
    e.timestamp_ns = 0;
    e.is_critical = false;
    if (s.empty()) {
        e.anomaly_score = 0.0;
        e.p_value = 1.0;
        e.description = "No anomaly factors";
        return e;
    }
    // mx starts at 0, so negative scores never become the maximum. Example {0.5, 1.0}: sum 1.5,
    // max 1.0, score 1.25, p_value exp(-1.25) ≈ 0.29, critical since 1.0 > 0.8.
    double sum = 0.0, mx = 0.0;
    for (double v : s) {
        sum += v;
        if (v > mx) mx = v;
    }
    e.anomaly_score = (sum + mx) * 0.5;
    e.p_value = std::exp(-e.anomaly_score);
    e.is_critical = mx > 0.8;
    e.description = "Combined anomaly (factors: " + std::to_string(s.size()) + ")";
    e.contributing_factors = s;
    return e;
}

MarketAnomalyDetector::AnomalyEvent MarketAnomalyDetector::detectSingleAnomaly(
    std::int64_t timestamp_ns, double price, float volume, const std::vector<float>& topological_features) const {
    AnomalyEvent result;
    result.timestamp_ns = timestamp_ns;
    result.is_critical = false;
    std::vector<AnomalyEvent> kept;
    // A test runs only when it is enabled and its stored history is non-empty; a test scoring 0 is
    // dropped.
    if (config_.enable_price_analysis && !price_history_.empty()) {
        AnomalyEvent e = zTest(price, price_history_, "price",
                               "Critical price spike (z=", "Price anomaly detected (z=", "No price anomaly");
        if (e.anomaly_score > 0.0) kept.push_back(std::move(e));
    }
    if (config_.enable_volume_analysis && !volume_history_.empty()) {
        AnomalyEvent e = zTest(static_cast<double>(volume), volume_history_, "volume",
                               "Critical volume spike (z=", "Volume anomaly detected (z=", "No volume anomaly");
        if (e.anomaly_score > 0.0) kept.push_back(std::move(e));
    }
    if (config_.enable_topology_analysis && !topology_history_.empty()) {
        AnomalyEvent e = topologyTest(topological_features, topology_history_, config_.topology_anomaly_threshold);
        if (e.anomaly_score > 0.0) kept.push_back(std::move(e));
    }
    if (kept.empty()) {
        result.anomaly_type = "none";
        result.anomaly_score = 0.0;
        result.p_value = 1.0;
        result.description = "No anomaly detected";
        return result;
    }
    std::vector<double> scores;
    std::vector<std::string> types;
    for (const AnomalyEvent& e : kept) {
        scores.push_back(e.anomaly_score);
        types.push_back(e.anomaly_type);
        // Factors are appended in test order (price, volume, topology), one value per kept test.
        result.contributing_factors.insert(result.contributing_factors.end(), e.contributing_factors.begin(),
                                           e.contributing_factors.end());
    }
    // Score, p-value, type and critical flag all come from the combined rule, so even a single
    // kept test is reported as "combined", and a price test critical at |z| = 3.5 (score 0.375) is
    // not critical here.
    AnomalyEvent combined = detectCombinedAnomaly(scores, types);
    result.anomaly_score = combined.anomaly_score;
    result.p_value = combined.p_value;
    result.anomaly_type = std::move(combined.anomaly_type);
    result.description = std::move(combined.description);
    result.is_critical = combined.is_critical;
    return result;
}

bool MarketAnomalyDetector::updateAndDetect(std::int64_t timestamp_ns, double price, float volume,
                                            const std::vector<float>& topological_features, AnomalyEvent& event) {
    // Detection runs before the push so the observation is judged against a history that does not
    // contain it.
    event = detectSingleAnomaly(timestamp_ns, price, volume, topological_features);
    price_history_.push_back(price);
    volume_history_.push_back(volume);
    topology_history_.push_back(topological_features);
    // Trimming after the push leaves at most lookback_window entries in each history; with
    // lookback 0 they stay empty and no test ever runs.
    trimFront(price_history_, config_.lookback_window);
    trimFront(volume_history_, config_.lookback_window);
    trimFront(topology_history_, config_.lookback_window);
    return event.anomaly_score > 0.0;
}

void MarketAnomalyDetector::checkParallelLists(std::size_t timestamps, std::size_t prices, std::size_t volumes,
                                               std::size_t topological_features) {
    // Lists longer than timestamps are accepted; their extra entries are never read.
    if (prices < timestamps) throw std::invalid_argument("prices has fewer entries than timestamps");
    if (volumes < timestamps) throw std::invalid_argument("volumes has fewer entries than timestamps");
    if (topological_features < timestamps) {
        throw std::invalid_argument("topological_features has fewer entries than timestamps");
    }
}

std::vector<MarketAnomalyDetector::AnomalyEvent> MarketAnomalyDetector::detectAnomalies(
    const std::vector<std::int64_t>& timestamps, const std::vector<double>& prices, const std::vector<float>& volumes,
    const std::vector<std::vector<float>>& topological_features) {
    const std::size_t n = timestamps.size();
    checkParallelLists(n, prices.size(), volumes.size(), topological_features.size());
    // The first w observations only seed the histories and are never tested: lookback 3 with n = 5
    // seeds from entries 0..2 and tests 3 and 4. Any stored history is replaced.
    const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(config_.lookback_window, n));
    const auto wd = static_cast<std::ptrdiff_t>(w);
    price_history_.assign(prices.begin(), prices.begin() + wd);
    volume_history_.assign(volumes.begin(), volumes.begin() + wd);
    topology_history_.assign(topological_features.begin(), topological_features.begin() + wd);
    std::vector<AnomalyEvent> out;
    AnomalyEvent event;
    for (std::size_t i = w; i < n; ++i) {
        if (updateAndDetect(timestamps[i], prices[i], volumes[i], topological_features[i], event)) {
            out.push_back(event);
        }
    }
    return out;
}

}  // namespace kelvo::anomaly
