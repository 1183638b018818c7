/*
 * Holds one detector per kind behind a single shared_mutex. Each setter builds a new detector from
 * the given configuration and swaps it into its slot. Each getter builds its detector from a
 * default configuration on first access and returns the shared pointer. detectAllAnomalies takes
 * four detectors once, checks the parallel list sizes, runs each detector and averages every
 * entry's score into one overall score. generateAlerts and generateSummaryReport then turn the
 * report into text, and sendAlerts writes that text to stderr.
 */
#include "analytics/anomaly/anomaly_manager.hpp"

#include <iostream>
#include <mutex>

namespace kelvo::anomaly {

namespace {

// The new detector is built while the exclusive lock is held. A pointer a getter handed out
// earlier keeps the old detector alive, so a replacement only affects later getter calls.
template <typename T, typename Config>
void replace(std::shared_mutex& mutex, std::shared_ptr<T>& slot, const Config& config) {
    std::unique_lock lock(mutex);
    slot = std::make_shared<T>(config);
}

}  // namespace

// A function-local static is initialised once, even under concurrent first calls. The constructor
// is private and copying is deleted, so this is the only instance.
AnomalyDetectionManager& AnomalyDetectionManager::instance() {
    static AnomalyDetectionManager manager;
    return manager;
}

void AnomalyDetectionManager::setBettiDetectorConfig(const BettiChangeDetector::ChangeConfig& config) {
    replace(mutex_, betti_detector_, config);
}
void AnomalyDetectionManager::setDriftDetectorConfig(const LifetimeDriftDetector::DriftConfig& config) {
    replace(mutex_, drift_detector_, config);
}
void AnomalyDetectionManager::setMarketDetectorConfig(const MarketAnomalyDetector::MarketConfig& config) {
    replace(mutex_, market_detector_, config);
}
void AnomalyDetectionManager::setPvalueConfig(const OnlinePValueCalculator::PValueConfig& config) {
    replace(mutex_, pvalue_calculator_, config);
}
void AnomalyDetectionManager::setRegimeConfig(const RegimeChangeDetector::RegimeConfig& config) {
    replace(mutex_, regime_detector_, config);
}

namespace {

// Getter: the detector, built first from a default-constructed configuration.
template <typename T, typename Config>
std::shared_ptr<T> obtain(std::shared_mutex& mutex, std::shared_ptr<T>& slot) {
    // An exclusive lock, not a shared one, because the first access writes the slot. As a result,
    // every getter call serialises with every setter and every other getter.
    std::unique_lock lock(mutex);
    if (!slot) slot = std::make_shared<T>(Config{});
    return slot;
}

}  // namespace

std::shared_ptr<BettiChangeDetector> AnomalyDetectionManager::getBettiDetector() {
    return obtain<BettiChangeDetector, BettiChangeDetector::ChangeConfig>(mutex_, betti_detector_);
}
std::shared_ptr<LifetimeDriftDetector> AnomalyDetectionManager::getDriftDetector() {
    return obtain<LifetimeDriftDetector, LifetimeDriftDetector::DriftConfig>(mutex_, drift_detector_);
}
std::shared_ptr<MarketAnomalyDetector> AnomalyDetectionManager::getMarketDetector() {
    return obtain<MarketAnomalyDetector, MarketAnomalyDetector::MarketConfig>(mutex_, market_detector_);
}
std::shared_ptr<OnlinePValueCalculator> AnomalyDetectionManager::getPvalueCalculator() {
    return obtain<OnlinePValueCalculator, OnlinePValueCalculator::PValueConfig>(mutex_, pvalue_calculator_);
}
std::shared_ptr<RegimeChangeDetector> AnomalyDetectionManager::getRegimeDetector() {
    return obtain<RegimeChangeDetector, RegimeChangeDetector::RegimeConfig>(mutex_, regime_detector_);
}

AnomalyDetectionManager::AnomalyReport AnomalyDetectionManager::detectAllAnomalies(
    const std::vector<std::int64_t>& timestamps, const std::vector<double>& prices, const std::vector<float>& volumes,
    const std::vector<std::vector<double>>& betti_sequences, const std::vector<std::vector<float>>& lifetime_sequences,
    const std::vector<std::vector<float>>& topological_features) {
    AnomalyReport report;
    // The detectors are fetched once here, so a setter running concurrently does not change this
    // run. The p-value calculator is not used by this method.
    const auto betti = getBettiDetector();
    const auto drift = getDriftDetector();
    const auto market = getMarketDetector();
    const auto regime = getRegimeDetector();
    // Both size checks run before any detector does, so a mismatch throws before any partial
    // report exists.
    MarketAnomalyDetector::checkParallelLists(timestamps.size(), prices.size(), volumes.size(),
                                              topological_features.size());
    regime->checkParallelLists(topological_features.size(), timestamps.size());

    report.betti_changes = betti->detectChanges(betti_sequences, timestamps);
    report.drift_points = drift->detectDrift(lifetime_sequences, timestamps);
    report.market_anomalies = market->detectAnomalies(timestamps, prices, volumes, topological_features);
    report.regime_changes = regime->detectRegimeChanges(topological_features, timestamps);

    // Mean of all entry scores across the four lists. For example, Betti magnitudes 0.4 and 0.6
    // plus one market score of 0.2 give 1.2 / 3 = 0.4. No entries at all gives 0.
    double total = 0.0;
    for (const auto& c : report.betti_changes) total += c.change_magnitude;
    for (const auto& d : report.drift_points) total += d.drift_score;
    for (const auto& e : report.market_anomalies) total += e.anomaly_score;
    for (const auto& r : report.regime_changes) total += r.change_confidence;
    const std::size_t count = report.betti_changes.size() + report.drift_points.size() +
                              report.market_anomalies.size() + report.regime_changes.size();
    report.overall_anomaly_score = count > 0 ? total / static_cast<double>(count) : 0.0;
    // Built last so the summary includes the overall score.
    report.summary_report = generateSummaryReport(report);
    return report;
}

std::vector<std::string> AnomalyDetectionManager::generateAlerts(const AnomalyReport& report) const {
    std::vector<std::string> alerts;
    const double score = report.overall_anomaly_score;
    // A score above 0.5 gives HIGH and a score above 0.2 gives MEDIUM, so exactly 0.5 is MEDIUM
    // and 0.2 or lower adds no score line. The count lines below are added independently of the
    // score.
    if (score > 0.5) {
        alerts.push_back("HIGH: Overall anomaly score " + std::to_string(score));
    } else if (score > 0.2) {
        alerts.push_back("MEDIUM: Overall anomaly score " + std::to_string(score));
    }
    if (!report.betti_changes.empty()) {
        alerts.push_back("Betti changes detected: " + std::to_string(report.betti_changes.size()));
    }
    if (!report.drift_points.empty()) {
        alerts.push_back("Lifetime drift detected: " + std::to_string(report.drift_points.size()));
    }
    if (!report.market_anomalies.empty()) {
        alerts.push_back("Market anomalies detected: " + std::to_string(report.market_anomalies.size()));
    }
    if (!report.regime_changes.empty()) {
        alerts.push_back("Regime changes detected: " + std::to_string(report.regime_changes.size()));
    }
    return alerts;
}

std::string AnomalyDetectionManager::generateSummaryReport(const AnomalyReport& report) const {
    std::string s = "Anomaly Report\n";
    s += "  Betti changes: " + std::to_string(report.betti_changes.size()) + "\n";
    s += "  Drift points: " + std::to_string(report.drift_points.size()) + "\n";
    s += "  Market anomalies: " + std::to_string(report.market_anomalies.size()) + "\n";
    s += "  Regime changes: " + std::to_string(report.regime_changes.size()) + "\n";
    // The last line has no trailing newline.
    s += "  Overall score: " + std::to_string(report.overall_anomaly_score);
    return s;
}

bool AnomalyDetectionManager::sendAlerts(const std::vector<std::string>& alerts) const {
    // An empty list writes nothing and returns false.
    if (alerts.empty()) return false;
    for (const std::string& a : alerts) {
        std::string line = "[kelvo::anomaly] ";
        line += a;
        line += '\n';
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        // Flushed after each alert, not once at the end.
        std::cerr.flush();
    }
    return true;
}

}  // namespace kelvo::anomaly
