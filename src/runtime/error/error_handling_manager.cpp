/*
 * Keeps the process-wide error-handling components behind one shared_mutex. The configuration
 * setters take the lock exclusively, swap out the component of their kind and rebuild whatever is
 * missing. Readers take it shared and either hand out a shared_ptr copy or call into a component
 * while still holding the lock. Every component stays null until some setter runs, so each reader
 * checks for null first.
 */
#include "runtime/error/error_handling_manager.hpp"

#include <mutex>

namespace kelvo::error {

ErrorHandlingManager& ErrorHandlingManager::instance() {
    // The function-local static is built once, and its first construction is thread-safe.
    static ErrorHandlingManager manager;
    return manager;
}

// Callers must hold the exclusive lock. Only null members are rebuilt, so the components of the
// other two kinds keep their state.
void ErrorHandlingManager::initializeComponents() {
    if (!circuit_breaker_) {
        circuit_breaker_ = std::make_shared<CircuitBreaker>(circuit_breaker_config_);
    }
    if (!retry_manager_) {
        retry_manager_ = std::make_shared<RetryBackoffManager>(retry_config_);
    }
    if (!observability_) {
        observability_ = std::make_shared<ErrorObservability>(observability_config_);
    }
}

void ErrorHandlingManager::setCircuitBreakerConfig(const optimization::CircuitBreakerConfig& config) {
    // This is declared before the lock, so it is destroyed after the lock is released. The old
    // breaker's teardown, which joins its recovery thread, therefore runs outside the manager's
    // lock.
    std::shared_ptr<CircuitBreaker> replaced;  // released after the lock is dropped
    std::unique_lock<std::shared_mutex> lock(mutex_);
    circuit_breaker_config_ = config;
    // Moving out leaves the member null, which makes initializeComponents build a fresh breaker
    // from the new configuration.
    replaced = std::move(circuit_breaker_);
    initializeComponents();
}

void ErrorHandlingManager::setRetryConfig(const RetryBackoffManager::RetryConfig& config) {
    std::shared_ptr<RetryBackoffManager> replaced;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    retry_config_ = config;
    replaced = std::move(retry_manager_);
    initializeComponents();
}

void ErrorHandlingManager::setObservabilityConfig(const ErrorObservability::ObservabilityConfig& config) {
    std::shared_ptr<ErrorObservability> replaced;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    observability_config_ = config;
    replaced = std::move(observability_);
    initializeComponents();
}

std::shared_ptr<CircuitBreaker> ErrorHandlingManager::getCircuitBreaker() const {
    // The copy keeps the component alive for the caller even after a setter replaces it.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return circuit_breaker_;
}

std::shared_ptr<RetryBackoffManager> ErrorHandlingManager::getRetryManager() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return retry_manager_;
}

std::shared_ptr<ErrorObservability> ErrorHandlingManager::getObservability() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return observability_;
}

void ErrorHandlingManager::logError(const std::string& operation_name, optimization::ErrorCode code,
                                    const optimization::CallContract& contract, const std::string& error_message) {
    // The shared lock is held for the whole call, so a setter cannot swap the observability object
    // while it is logging.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (observability_) {
        observability_->logErrorEvent(operation_name, code, contract, error_message);
    }
}

bool ErrorHandlingManager::isHealthy() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // With no breaker yet, the manager counts as healthy.
    return !(circuit_breaker_ && circuit_breaker_->isTripped());
}

std::vector<std::string> ErrorHandlingManager::getHealthIssues() const {
    std::vector<std::string> issues;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (circuit_breaker_ && circuit_breaker_->isTripped()) {
        issues.emplace_back("Circuit breaker is tripped");
    }
    if (retry_manager_) {
        const RetryBackoffManager::RetryStats stats = retry_manager_->getStats();
        // Both conditions must hold. For example, 11 retries with 6 failed and 5 successful report
        // an issue, while exactly 10 retries never do.
        if (stats.failed_retries > stats.successful_retries && stats.total_retries > 10) {
            issues.emplace_back("High retry failure rate");
        }
    }
    return issues;
}

ErrorHandlingManager::ErrorHandlingStats ErrorHandlingManager::getStats() const {
    ErrorHandlingStats stats;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (circuit_breaker_) {
        stats.circuit_breaker_stats = circuit_breaker_->getStats();
    }
    if (retry_manager_) {
        stats.retry_stats = retry_manager_->getStats();
    }
    if (observability_) {
        stats.observability_stats = observability_->getStats();
    }
    return stats;
}

void ErrorHandlingManager::resetStats() {
    // The exclusive lock keeps getStats from seeing one component reset and another not yet reset.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (circuit_breaker_) {
        circuit_breaker_->resetStats();
    }
    if (retry_manager_) {
        retry_manager_->resetStats();
    }
    if (observability_) {
        observability_->resetStats();
    }
}

void ErrorHandlingManager::updateErrorStats(optimization::ErrorCode code, const std::string& operation_name) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (observability_) {
        // Only the name is set, so the event carries hash 0, a zero window and an empty message.
        optimization::CallContract contract;
        contract.operation_name = operation_name;
        observability_->logErrorEvent(operation_name, code, contract, std::string());
    }
}

}  // namespace kelvo::error
