#pragma once
// Error observability: counts error events per code and per operation, keeps
// per-operation lists of durations and codes, and renders the counts as a
// JSON error report or as Prometheus text.  Text exists only as the result
// of a call; nothing is written to any stream or file.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/error/error_codes.hpp"
#include "runtime/error/error_event.hpp"

namespace kelvo::error {

class ErrorObservability {
public:
    struct ObservabilityConfig {
        /// logErrorEvent also forms the event's text (and drops it).
        bool enable_structured_logging = true;
        /// incrementMetric forms the metric name (and drops it).
        bool enable_metric_increment = true;
        /// Exactly "json" selects toJson, anything else toStructuredLog.
        std::string log_format = "json";
        /// First part of every metric name, used as it stands.
        std::string metric_prefix = "kelvo.tda";
        /// correlatePerformanceWithErrors records its sample.
        bool enable_performance_correlation = true;
    };

    /// Snapshot returned by getStats, detached from the object.
    struct ObservabilityStats {
        std::uint64_t total_error_events = 0;
        std::unordered_map<optimization::ErrorCode, std::uint64_t> error_code_counts;
        std::unordered_map<std::string, std::uint64_t> operation_error_counts;
        /// Per operation, every duration or performance sample in order.
        std::unordered_map<std::string, std::vector<double>> duration_histograms;
        /// Always returned empty.
        std::unordered_map<std::string, double> performance_correlations;
    };

    explicit ErrorObservability(const ObservabilityConfig& config);

    ErrorObservability(const ErrorObservability&) = delete;
    ErrorObservability& operator=(const ErrorObservability&) = delete;

    /// Counts the event (total, its code, its operation) and appends its
    /// duration and code to the operation's lists.
    void logErrorEvent(const ErrorEvent& event);
    /// Logs an event built from the arguments: the contract's hash and window,
    /// duration 0, the steady clock's current time, no metadata.
    void logErrorEvent(const std::string& operation_name, optimization::ErrorCode code,
                       const optimization::CallContract& contract, const std::string& error_message);
    /// Forms the metric's full name and drops it: no visible effect.
    void incrementMetric(const std::string& metric_name, const std::unordered_map<std::string, std::string>& labels);
    /// Appends a duration and a code to the operation's lists; counts nothing.
    void updateErrorHistogram(const std::string& operation_name, optimization::ErrorCode code, double duration_ms);
    /// As updateErrorHistogram with the metric, when enabled.
    void correlatePerformanceWithErrors(const std::string& operation_name, double performance_metric,
                                        optimization::ErrorCode code);
    /// {"total_error_events":N,"error_code_counts":{"C":N,...},
    /// "operation_error_counts":{"name":N,...}}; the time range is not read.
    std::string exportErrorReport(const std::string& time_range) const;
    /// Prometheus text for the format "prometheus" (exactly), else the JSON
    /// error report.
    std::string exportMetrics(const std::string& format) const;
    ObservabilityStats getStats() const;
    void resetStats();

private:
    void writeStructuredLog(const ErrorEvent& event) const;
    void writeMetricIncrement(const std::string& metric_name,
                              const std::unordered_map<std::string, std::string>& labels) const;
    std::string formatMetricName(const std::string& metric_name,
                                 const std::unordered_map<std::string, std::string>& labels) const;
    void updatePerformanceCorrelation(const std::string& operation_name, double value, optimization::ErrorCode code);

    ObservabilityConfig config_;
    std::unordered_map<std::string, std::vector<double>> operation_durations_;
    std::unordered_map<std::string, std::vector<optimization::ErrorCode>> operation_error_codes_;  // never read
    mutable std::shared_mutex mutex_;
    std::atomic<std::uint64_t> total_error_events_{0};
    std::unordered_map<optimization::ErrorCode, std::atomic<std::uint64_t>> error_code_counts_;
    std::unordered_map<std::string, std::atomic<std::uint64_t>> operation_error_counts_;
};

}  // namespace kelvo::error
