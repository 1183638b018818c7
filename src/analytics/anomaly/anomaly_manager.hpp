#pragma once
// The process-wide front of the anomaly detectors: one shared detector of each
// kind, created on first use and replaced by a new configuration; a combined
// run of four of them with a report, alert texts and alert lines on stderr.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "analytics/anomaly/betti_change_detector.hpp"
#include "analytics/anomaly/lifetime_drift_detector.hpp"
#include "analytics/anomaly/market_anomaly_detector.hpp"
#include "analytics/anomaly/online_pvalue_calculator.hpp"
#include "analytics/anomaly/regime_change_detector.hpp"

namespace kelvo::anomaly {

class AnomalyDetectionManager {
public:
    struct AnomalyReport {
        std::vector<BettiChangeDetector::ChangePoint> betti_changes;
        std::vector<LifetimeDriftDetector::DriftPoint> drift_points;
        std::vector<MarketAnomalyDetector::AnomalyEvent> market_anomalies;
        std::vector<RegimeChangeDetector::RegimeChange> regime_changes;
        double overall_anomaly_score = 0.0;  // mean over all entries of the four lists
        std::string summary_report;
    };

    static AnomalyDetectionManager& instance();

    AnomalyDetectionManager(const AnomalyDetectionManager&) = delete;
    AnomalyDetectionManager& operator=(const AnomalyDetectionManager&) = delete;

    void setBettiDetectorConfig(const BettiChangeDetector::ChangeConfig& config);
    void setDriftDetectorConfig(const LifetimeDriftDetector::DriftConfig& config);
    void setMarketDetectorConfig(const MarketAnomalyDetector::MarketConfig& config);
    void setPvalueConfig(const OnlinePValueCalculator::PValueConfig& config);
    void setRegimeConfig(const RegimeChangeDetector::RegimeConfig& config);

    std::shared_ptr<BettiChangeDetector> getBettiDetector();
    std::shared_ptr<LifetimeDriftDetector> getDriftDetector();
    std::shared_ptr<MarketAnomalyDetector> getMarketDetector();
    std::shared_ptr<OnlinePValueCalculator> getPvalueCalculator();
    std::shared_ptr<RegimeChangeDetector> getRegimeDetector();

    /// Runs the Betti, drift, market and regime detectors over one data set.
    /// The parallel lists are checked (std::invalid_argument) before any
    /// detector runs.
    AnomalyReport detectAllAnomalies(const std::vector<std::int64_t>& timestamps, const std::vector<double>& prices,
                                     const std::vector<float>& volumes,
                                     const std::vector<std::vector<double>>& betti_sequences,
                                     const std::vector<std::vector<float>>& lifetime_sequences,
                                     const std::vector<std::vector<float>>& topological_features);
    std::vector<std::string> generateAlerts(const AnomalyReport& report) const;
    std::string generateSummaryReport(const AnomalyReport& report) const;
    /// Writes "[kelvo::anomaly] " + alert + "\n" per alert to stderr, flushing
    /// each line; false (nothing written) for an empty list.
    bool sendAlerts(const std::vector<std::string>& alerts) const;

private:
    AnomalyDetectionManager() = default;

    std::shared_ptr<BettiChangeDetector> betti_detector_;
    std::shared_ptr<LifetimeDriftDetector> drift_detector_;
    std::shared_ptr<MarketAnomalyDetector> market_detector_;
    std::shared_ptr<OnlinePValueCalculator> pvalue_calculator_;
    std::shared_ptr<RegimeChangeDetector> regime_detector_;
    std::shared_mutex mutex_;
};

}  // namespace kelvo::anomaly
