#pragma once
// The process-wide owner of one circuit breaker, one retry back-off manager
// and one error observability object, built from three stored
// configurations on the first configuration call.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/error/circuit_breaker.hpp"
#include "runtime/error/error_codes.hpp"
#include "runtime/error/error_observability.hpp"
#include "runtime/error/retry_backoff.hpp"

namespace kelvo::error {

class ErrorHandlingManager {
public:
    struct ErrorHandlingStats {
        CircuitBreaker::CircuitBreakerStats circuit_breaker_stats;
        RetryBackoffManager::RetryStats retry_stats;
        ErrorObservability::ObservabilityStats observability_stats;
    };

    /// The one manager, built on first use with the default configurations
    /// and no components; destroyed at process exit.
    static ErrorHandlingManager& instance();

    ErrorHandlingManager(const ErrorHandlingManager&) = delete;
    ErrorHandlingManager& operator=(const ErrorHandlingManager&) = delete;

    /// Each setter stores the configuration, replaces the component of its
    /// kind and creates every missing component (so the first call of any of
    /// them creates all three).  A replaced component is released after the
    /// manager's lock is dropped; holders that obtained it earlier keep it.
    void setCircuitBreakerConfig(const optimization::CircuitBreakerConfig& config);
    void setRetryConfig(const RetryBackoffManager::RetryConfig& config);
    void setObservabilityConfig(const ErrorObservability::ObservabilityConfig& config);

    /// The current components; empty until the first configuration call.
    std::shared_ptr<CircuitBreaker> getCircuitBreaker() const;
    std::shared_ptr<RetryBackoffManager> getRetryManager() const;
    std::shared_ptr<ErrorObservability> getObservability() const;

    /// Logs an event through the observability object, when there is one.
    void logError(const std::string& operation_name, optimization::ErrorCode code,
                  const optimization::CallContract& contract, const std::string& error_message);
    /// False only while a breaker exists and is open.
    bool isHealthy() const;
    /// "Circuit breaker is tripped", then "High retry failure rate".
    std::vector<std::string> getHealthIssues() const;
    ErrorHandlingStats getStats() const;
    /// Resets breaker, retry manager and observability, in that order.
    void resetStats();

private:
    friend struct ErrorHandlingManagerTestPeer;  // builds private managers in tests

    ErrorHandlingManager() = default;
    ~ErrorHandlingManager() = default;

    void initializeComponents();
    void updateErrorStats(optimization::ErrorCode code, const std::string& operation_name);

    optimization::CircuitBreakerConfig circuit_breaker_config_;
    RetryBackoffManager::RetryConfig retry_config_;
    ErrorObservability::ObservabilityConfig observability_config_;
    std::shared_ptr<CircuitBreaker> circuit_breaker_;
    std::shared_ptr<RetryBackoffManager> retry_manager_;
    std::shared_ptr<ErrorObservability> observability_;
    mutable std::shared_mutex mutex_;
};

}  // namespace kelvo::error
