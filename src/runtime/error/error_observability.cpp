/*
 * Counts error events and keeps per-operation lists of samples under one shared_mutex, with the
 * overall total held in an atomic outside it. Events enter through logErrorEvent, which counts
 * them and appends their samples. updateErrorHistogram and correlatePerformanceWithErrors append
 * samples without counting. The export and stats methods read the total first and then the maps
 * under a shared lock, so the total can be one event ahead of the per-code counts. Structured
 * logging and metric increments only build their text and drop it.
 */
#include "runtime/error/error_observability.hpp"

#include <chrono>
#include <mutex>

#include "runtime/error/error_text.hpp"

namespace kelvo::error {

ErrorObservability::ErrorObservability(const ObservabilityConfig& config) : config_(config) {}

void ErrorObservability::logErrorEvent(const ErrorEvent& event) {
    // The total is counted before the lock is taken.
    total_error_events_.fetch_add(1);
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        // operator[] creates a zeroed atomic counter the first time a code or operation appears.
        error_code_counts_[event.error_code].fetch_add(1);
        operation_error_counts_[event.operation_name].fetch_add(1);
        // Every logged event appends one sample to each of the operation's lists.
        operation_durations_[event.operation_name].push_back(event.duration_ms);
        operation_error_codes_[event.operation_name].push_back(event.error_code);
    }
    // The event's text is formed after the lock has been released.
    if (config_.enable_structured_logging) {
        writeStructuredLog(event);
    }
}

void ErrorObservability::logErrorEvent(const std::string& operation_name, optimization::ErrorCode code,
                                       const optimization::CallContract& contract, const std::string& error_message) {
    ErrorEvent event;
    event.error_code = code;
    event.operation_name = operation_name;
    event.params_hash = contract.params_hash;
    event.window_start_ns = contract.window_start_ns;
    event.window_end_ns = contract.window_end_ns;
    // Events from this overload always add a duration of 0.0 to the operation's list.
    event.duration_ms = 0.0;
    event.error_message = error_message;
    // The timestamp is in nanoseconds of the steady clock, not wall-clock time.
    event.timestamp_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    logErrorEvent(event);
}

void ErrorObservability::writeStructuredLog(const ErrorEvent& event) const {
    // The text is formed and dropped: this object writes nothing anywhere.
    const std::string line = config_.log_format == "json" ? event.toJson() : event.toStructuredLog();
    static_cast<void>(line);
}

void ErrorObservability::incrementMetric(const std::string& metric_name,
                                         const std::unordered_map<std::string, std::string>& labels) {
    if (config_.enable_metric_increment) {
        writeMetricIncrement(metric_name, labels);
    }
}

void ErrorObservability::writeMetricIncrement(const std::string& metric_name,
                                              const std::unordered_map<std::string, std::string>& labels) const {
    // No counter is kept for named metrics: the name is formed and dropped.
    const std::string full_name = formatMetricName(metric_name, labels);
    static_cast<void>(full_name);
}

std::string ErrorObservability::formatMetricName(const std::string& metric_name,
                                                 const std::unordered_map<std::string, std::string>& labels) const {
    // For example, prefix "kelvo.tda" and name "errors" with the label op=fft give
    // kelvo.tda.errors{op="fft"}. Keys are copied raw and values JSON-escaped, in the map's
    // iteration order.
    std::string name = config_.metric_prefix + "." + metric_name;
    if (!labels.empty()) {
        name.push_back('{');
        bool first = true;
        for (const auto& [key, value] : labels) {
            if (!first) {
                name.push_back(',');
            }
            first = false;
            name += key;
            name.push_back('=');
            text::appendJsonString(name, value);
        }
        name.push_back('}');
    }
    return name;
}

void ErrorObservability::updateErrorHistogram(const std::string& operation_name, optimization::ErrorCode code,
                                              double duration_ms) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // No counter is touched, so these samples appear in the lists but not in any count.
    operation_durations_[operation_name].push_back(duration_ms);
    operation_error_codes_[operation_name].push_back(code);
}

void ErrorObservability::correlatePerformanceWithErrors(const std::string& operation_name, double performance_metric,
                                                        optimization::ErrorCode code) {
    if (config_.enable_performance_correlation) {
        updatePerformanceCorrelation(operation_name, performance_metric, code);
    }
}

void ErrorObservability::updatePerformanceCorrelation(const std::string& operation_name, double value,
                                                      optimization::ErrorCode code) {
    // The performance value goes into the same list as the event durations, and nothing tells the
    // two apart.
    updateErrorHistogram(operation_name, code, value);
}

std::string ErrorObservability::exportErrorReport(const std::string& /*time_range*/) const {
    // The time-range argument is never read.
    const std::uint64_t total = total_error_events_.load();
    std::string out = "{\"total_error_events\":";
    out += std::to_string(total);
    out += ",\"error_code_counts\":{";
    std::shared_lock<std::shared_mutex> lock(mutex_);
    bool first = true;
    // Each code becomes a quoted decimal key, e.g. NUM_NAN (0x300) becomes "768". The order of
    // entries follows the unordered map and is unspecified.
    for (const auto& [code, count] : error_code_counts_) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        out.push_back('"');
        out += std::to_string(static_cast<std::uint32_t>(code));
        out += "\":";
        out += std::to_string(count.load());
    }
    out += "},\"operation_error_counts\":{";
    first = true;
    for (const auto& [operation, count] : operation_error_counts_) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        // Operation names are escaped as JSON strings.
        text::appendJsonString(out, operation);
        out.push_back(':');
        out += std::to_string(count.load());
    }
    out += "}}";
    return out;
}

std::string ErrorObservability::exportMetrics(const std::string& format) const {
    // Any other format, "json" included, returns the JSON error report.
    if (format != "prometheus") {
        return exportErrorReport("1h");
    }
    const std::string& p = config_.metric_prefix;
    std::string out;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    out += "# HELP " + p + "_total_error_events Total error events\n";
    out += "# TYPE " + p + "_total_error_events counter\n";
    out += p + "_total_error_events " + std::to_string(total_error_events_.load()) + "\n";
    for (const auto& [code, count] : error_code_counts_) {
        const std::string c = std::to_string(static_cast<std::uint32_t>(code));
        out += "# HELP " + p + "_error_code_" + c + " Error count by code\n";
        out += "# TYPE " + p + "_error_code_" + c + " counter\n";
        out += p + "_error_code_" + c + " " + std::to_string(count.load()) + "\n";
    }
    return out;
}

ErrorObservability::ObservabilityStats ErrorObservability::getStats() const {
    ObservabilityStats stats;
    stats.total_error_events = total_error_events_.load();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& [code, count] : error_code_counts_) {
        // The atomics cannot be copied as a map, so each counter is loaded into a plain map.
        stats.error_code_counts.emplace(code, count.load());
    }
    for (const auto& [operation, count] : operation_error_counts_) {
        stats.operation_error_counts.emplace(operation, count.load());
    }
    // The lists are copied whole, and they only shrink through resetStats.
    stats.duration_histograms = operation_durations_;
    return stats;
}

void ErrorObservability::resetStats() {
    // The total is zeroed before the lock is taken, and the maps are cleared under it.
    total_error_events_.exchange(0);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    error_code_counts_.clear();
    operation_error_counts_.clear();
    operation_durations_.clear();
    operation_error_codes_.clear();
}

}  // namespace kelvo::error
