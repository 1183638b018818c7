#pragma once
// Retry back-off: waiting times before a retry from a table of base delays
// with optional exponential growth and random jitter, classification of
// error codes as transient or permanent, and retry statistics.  It never
// sleeps and never retries anything itself.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/error/error_codes.hpp"

namespace kelvo::error {

class RetryBackoffManager {
public:
    struct RetryConfig {
        /// Stored with the configuration; no operation reads it.
        std::uint64_t max_retries = 2;
        /// Base delay per attempt in milliseconds; later attempts use the last.
        std::vector<std::uint64_t> backoff_ms{50, 200};
        /// Double the delay with each attempt.
        bool enable_exponential_backoff = true;
        /// Add a random share of up to `jitter_factor` of the delay.
        bool enable_jitter = true;
        double jitter_factor = 0.1;
        /// Codes that count as transient, in this order.
        std::vector<optimization::ErrorCode> transient_errors{
            optimization::ErrorCode::GPU_OOM, optimization::ErrorCode::GPU_TIMEOUT, optimization::ErrorCode::IO_TIMEOUT,
            optimization::ErrorCode::CPU_OVERLOAD};
    };

    /// Snapshot returned by getStats, detached from the manager.
    struct RetryStats {
        std::uint64_t total_retries = 0;
        std::uint64_t successful_retries = 0;
        std::uint64_t failed_retries = 0;
        /// Always returned empty.
        std::unordered_map<optimization::ErrorCode, std::uint64_t> error_counts;
        std::unordered_map<std::string, std::uint64_t> operation_retry_counts;
        /// 0 while no retry is recorded, else the mean of `backoff_ms`.
        double average_backoff_ms = 0.0;
    };

    explicit RetryBackoffManager(const RetryConfig& config);

    RetryBackoffManager(const RetryBackoffManager&) = delete;
    RetryBackoffManager& operator=(const RetryBackoffManager&) = delete;

    /// Milliseconds to wait before retry `attempt` of `operation_name`: 0 for
    /// attempt 0 or an empty `backoff_ms`; otherwise the base delay, doubled
    /// per attempt, jittered and raised by up to 100% for an operation with
    /// recorded retries.  Each step is computed in double and clamped to
    /// [0, 2^64 - 1]; a step whose result is NaN keeps its input delay.
    std::uint64_t calculateBackoff(std::uint64_t attempt, const std::string& operation_name) const;
    bool isTransientError(optimization::ErrorCode code) const;
    /// Neither SUCCESS nor transient.
    bool isPermanentError(optimization::ErrorCode code) const;
    RetryStats getStats() const;
    void resetStats();
    /// Counts one retry of `operation_name` (nothing in the system calls it).
    void updateRetryStats(const std::string& operation_name, optimization::ErrorCode code, bool success);

private:
    std::uint64_t addJitter(std::uint64_t delay_ms) const;

    RetryConfig config_;
    std::unordered_map<std::string, std::uint64_t> operation_retry_counts_;
    mutable std::shared_mutex mutex_;
    std::atomic<std::uint64_t> total_retries_{0};
    std::atomic<std::uint64_t> successful_retries_{0};
    std::atomic<std::uint64_t> failed_retries_{0};
    std::unordered_map<optimization::ErrorCode, std::uint64_t> error_retry_counts_;  // never filled
};

}  // namespace kelvo::error
