/*
 * Computes retry delays from a fixed configuration and keeps retry counters. calculateBackoff
 * takes a base delay from the table, may double it per attempt and add jitter, then scales it by
 * the operation's recorded retry count. Only updateRetryStats raises that count, and resetStats
 * clears it. The three totals are atomics. The per-operation map is guarded by a shared mutex: it
 * is read under shared locks and written under exclusive ones, so getStats can copy it while
 * retries are being counted.
 */
#include "runtime/error/retry_backoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace kelvo::error {

namespace {

// The result of one double step as a delay: NaN keeps `previous`, anything
// else is clamped to [0, 2^64 - 1] before the truncating conversion.
std::uint64_t clampStep(double result, std::uint64_t previous) {
    if (std::isnan(result)) {
        return previous;
    }
    if (result <= 0.0) {
        return 0;
    }
    // This is 2^64 as a double. The test comes before the cast because converting a value at or
    // above it to uint64_t is undefined.
    if (result >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(result);
}

}  // namespace

RetryBackoffManager::RetryBackoffManager(const RetryConfig& config) : config_(config) {}

std::uint64_t RetryBackoffManager::addJitter(std::uint64_t delay_ms) const {
    // With r = 0.5 and jitter_factor 0.1, a 200 ms delay becomes 200 + 0.5 * 20 = 210.
    const double r = static_cast<double>(std::rand()) / 2147483647.0;
    const double d = static_cast<double>(delay_ms);
    return clampStep(d + r * (d * config_.jitter_factor), delay_ms);
}

std::uint64_t RetryBackoffManager::calculateBackoff(std::uint64_t attempt, const std::string& operation_name) const {
    if (attempt == 0 || config_.backoff_ms.empty()) {
        return 0;
    }
    const std::size_t last = config_.backoff_ms.size() - 1;
    // Attempt 1 takes backoff_ms[0], and attempts past the end of the table reuse its last entry,
    // e.g. attempt 5 with {50, 200} takes 200.
    std::uint64_t delay = config_.backoff_ms[std::min<std::uint64_t>(attempt - 1, last)];
    if (config_.enable_exponential_backoff) {
        // 2^(attempt - 1) is exact up to 2^1023 and +inf beyond.
        const double factor = std::pow(2.0, static_cast<double>(attempt - 1));
        // With the defaults, attempt 3 gives 200 * 4 = 800. A huge attempt makes the factor +inf,
        // so the delay clamps to the maximum; with a base of 0 the product is NaN, and the delay
        // keeps 0.
        delay = clampStep(static_cast<double>(delay) * factor, delay);
    }
    if (config_.enable_jitter) {
        delay = addJitter(delay);
    }
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = operation_retry_counts_.find(operation_name);
    if (it != operation_retry_counts_.end() && it->second != 0) {
        // Each recorded retry adds 1%, counting at most 100 retries: 30 retries give a factor of
        // 1.3, so 800 becomes 1040.
        const double load = 1.0 + static_cast<double>(std::min<std::uint64_t>(it->second, 100)) * 0.01;
        delay = clampStep(static_cast<double>(delay) * load, delay);
    }
    return delay;
}

bool RetryBackoffManager::isTransientError(optimization::ErrorCode code) const {
    return std::find(config_.transient_errors.begin(), config_.transient_errors.end(), code) !=
           config_.transient_errors.end();
}

bool RetryBackoffManager::isPermanentError(optimization::ErrorCode code) const {
    return code != optimization::ErrorCode::SUCCESS && !isTransientError(code);
}

RetryBackoffManager::RetryStats RetryBackoffManager::getStats() const {
    RetryStats stats;
    stats.total_retries = total_retries_.load();
    stats.successful_retries = successful_retries_.load();
    stats.failed_retries = failed_retries_.load();
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        // The map is copied while the lock is held, but the atomics were read before, so the
        // totals and the map may reflect slightly different moments.
        stats.operation_retry_counts = operation_retry_counts_;
    }
    if (stats.total_retries != 0 && !config_.backoff_ms.empty()) {
        double sum = 0.0;
        for (const std::uint64_t b : config_.backoff_ms) {
            sum += static_cast<double>(b);
        }
        stats.average_backoff_ms = sum / static_cast<double>(config_.backoff_ms.size());
    }
    return stats;
}

void RetryBackoffManager::resetStats() {
    // Counters and map are cleared in two steps, so a concurrent updateRetryStats can land between
    // them.
    total_retries_.exchange(0);
    successful_retries_.exchange(0);
    failed_retries_.exchange(0);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    operation_retry_counts_.clear();
}

void RetryBackoffManager::updateRetryStats(const std::string& operation_name, optimization::ErrorCode /*code*/,
                                           bool success) {
    total_retries_.fetch_add(1);
    (success ? successful_retries_ : failed_retries_).fetch_add(1);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // For a new name, operator[] inserts a zero count before the increment.
    ++operation_retry_counts_[operation_name];
}

}  // namespace kelvo::error
