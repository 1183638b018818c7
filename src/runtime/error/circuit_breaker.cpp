#include "runtime/error/circuit_breaker.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <new>

namespace kelvo::error {

namespace {

using Nanos = std::chrono::nanoseconds;

// Half-open sample size: ceil(total * ratio) clamped in double before the
// conversion (NaN and values <= 0 give 0, 2^64 or more gives 2^64 - 1), with
// 0 replaced by 1.
std::uint64_t sampleSize(std::uint64_t total, double ratio) {
    const double wanted = std::ceil(static_cast<double>(total) * ratio);
    std::uint64_t size = 0;
    if (wanted >= 18446744073709551616.0) {
        size = std::numeric_limits<std::uint64_t>::max();
    } else if (wanted > 0.0) {  // false for NaN
        size = static_cast<std::uint64_t>(wanted);
    }
    return size == 0 ? 1 : size;
}

// now + period_ms, saturating at the clock's largest time point.
CircuitBreaker::TimePoint deadlineAfter(CircuitBreaker::TimePoint now, std::uint64_t period_ms) {
    const auto max_ns = std::numeric_limits<Nanos::rep>::max();
    const auto now_ns = now.time_since_epoch().count();
    const auto room_ms = static_cast<std::uint64_t>((max_ns - now_ns) / 1'000'000);
    if (period_ms > room_ms) {
        return CircuitBreaker::TimePoint::max();
    }
    return now + Nanos(static_cast<Nanos::rep>(period_ms) * 1'000'000);
}

}  // namespace

CircuitBreaker::CircuitBreaker(const optimization::CircuitBreakerConfig& config) : config_(config) {
    if (config_.enable_automatic_recovery) {
        control_ = ::new (static_cast<void*>(control_storage_)) RecoveryControl();
        control_->owner_pid = ::getpid();
        recovery_running_.store(true);
        try {
            control_->thread = std::thread(&CircuitBreaker::recoveryWorker, this);
        } catch (...) {
            recovery_running_.store(false);
            control_->~RecoveryControl();
            control_ = nullptr;
            throw;
        }
    }
}

CircuitBreaker::~CircuitBreaker() {
    if (control_ == nullptr) {
        return;
    }
    if (::getpid() != control_->owner_pid) {
        // A copy inherited by a forked child: the thread lives only in the
        // parent, and the mutex and condition variable may be recorded as
        // held or waited on by it.  Leave all three untouched.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(control_->mutex);
        recovery_running_.store(false);
    }
    control_->wake.notify_all();
    if (control_->thread.joinable()) {
        control_->thread.join();
    }
    control_->~RecoveryControl();
    control_ = nullptr;
}

std::uint64_t CircuitBreaker::recoveryPeriodMs(std::uint64_t cooldown_ms) {
    return cooldown_ms < 1010 ? 100 : cooldown_ms / 10;
}

void CircuitBreaker::setRecoveryCheckHook(std::function<void()> hook) {
    if (control_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(control_->mutex);
    control_->hook = std::move(hook);
}

CircuitBreaker::OperationState& CircuitBreaker::findOrCreate(const std::string& operation_name) {
    auto& slot = operation_states_[operation_name];
    if (!slot) {
        slot = std::make_unique<OperationState>();
    }
    return *slot;
}

bool CircuitBreaker::shouldAllowOperation(const std::string& operation_name) const {
    const State s = state_.load();
    if (s == State::CLOSED) {
        return true;
    }
    if (s == State::OPEN) {
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = operation_states_.find(operation_name);
    if (it == operation_states_.end()) {
        return true;
    }
    const OperationState& op = *it->second;
    const std::uint64_t size = sampleSize(op.total_operations.load(), config_.recovery_sample_ratio);
    return op.successful_operations.load() + op.consecutive_failures.load() < size;
}

void CircuitBreaker::recordSuccess(const std::string& operation_name) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    OperationState& op = findOrCreate(operation_name);
    op.total_operations.fetch_add(1);
    op.successful_operations.fetch_add(1);
    op.consecutive_failures.store(0);
    op.last_success_time = Clock::now();
}

void CircuitBreaker::recordFailure(const std::string& operation_name, optimization::ErrorCode /*code*/) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    OperationState& op = findOrCreate(operation_name);
    op.total_operations.fetch_add(1);
    op.consecutive_failures.fetch_add(1);
    op.last_failure_time = Clock::now();
    checkAndUpdateState(operation_name);
}

bool CircuitBreaker::shouldTripCircuit(const std::string& operation_name) const {
    const auto it = operation_states_.find(operation_name);
    return it != operation_states_.end() && it->second->consecutive_failures.load() >= config_.max_consecutive_failures;
}

void CircuitBreaker::checkAndUpdateState(const std::string& operation_name) {
    if (shouldTripCircuit(operation_name)) {
        state_.store(State::OPEN);
    }
}

CircuitBreaker::State CircuitBreaker::getState() const { return state_.load(); }

bool CircuitBreaker::isTripped() const { return state_.load() == State::OPEN; }

void CircuitBreaker::reset() {
    state_.store(State::CLOSED);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto& entry : operation_states_) {
        entry.second->consecutive_failures.store(0);
    }
}

void CircuitBreaker::forceClose() { reset(); }

void CircuitBreaker::forceOpen() { state_.store(State::OPEN); }

void CircuitBreaker::resetStats() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    operation_states_.clear();
    state_.store(State::CLOSED);
}

CircuitBreaker::CircuitBreakerStats CircuitBreaker::getStats() const {
    CircuitBreakerStats stats;
    stats.current_state = state_.load();
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (const auto& entry : operation_states_) {
            const OperationState& op = *entry.second;
            const std::uint64_t total = op.total_operations.load();
            const std::uint64_t successes = op.successful_operations.load();
            stats.total_operations += total;
            stats.successful_operations += successes;
            stats.failed_operations += total - successes;
            const std::uint64_t run = op.consecutive_failures.load();
            if (run > stats.consecutive_failures) {
                stats.consecutive_failures = run;
            }
            if (op.last_failure_time.time_since_epoch().count() > 0) {
                if (op.last_failure_time > stats.last_failure_time) {
                    stats.last_failure_time = op.last_failure_time;
                }
                stats.failing_operations.push_back(entry.first);
            }
        }
    }
    stats.snapshot_time = Clock::now();
    return stats;
}

void CircuitBreaker::attemptRecovery(const std::function<void()>& hook) {
    const TimePoint now = Clock::now();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& entry : operation_states_) {
        const TimePoint last = entry.second->last_failure_time;
        if (last.time_since_epoch().count() == 0) {
            continue;
        }
        // A failure recorded after `now` was taken has a negative age and is
        // not old enough; a non-negative age is compared as unsigned, so a
        // cool-down of 2^63 ms or more is never mistaken for a negative one.
        const std::int64_t age_ms = std::chrono::duration_cast<Nanos>(now - last).count() / 1'000'000;
        if (age_ms < 0 || static_cast<std::uint64_t>(age_ms) < config_.cooldown_ms) {
            continue;
        }
        if (hook) {
            hook();
        }
        // Only a breaker that is still open turns half-open: a reset,
        // forceClose or resetStats that landed since the check stays.
        State expected = State::OPEN;
        state_.compare_exchange_strong(expected, State::HALF_OPEN);
        return;
    }
}

void CircuitBreaker::recoveryWorker() {
    RecoveryControl& control = *control_;
    const std::uint64_t period_ms = recoveryPeriodMs(config_.cooldown_ms);
    std::unique_lock<std::mutex> lock(control.mutex);
    while (recovery_running_.load()) {
        const TimePoint deadline = deadlineAfter(Clock::now(), period_ms);
        // Wait out the whole period unless told to stop; a spurious wake-up
        // goes on waiting.  Very long periods are waited in one-hour steps so
        // that no time point beyond the clock's range is ever formed.
        while (recovery_running_.load()) {
            const TimePoint now = Clock::now();
            if (now >= deadline) {
                break;
            }
            const TimePoint step = deadline - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : deadline;
            control.wake.wait_until(lock, step);
        }
        if (!recovery_running_.load()) {
            return;
        }
        const std::function<void()> hook = control.hook;
        lock.unlock();
        if (state_.load() == State::OPEN) {
            attemptRecovery(hook);
        }
        lock.lock();
    }
}

}  // namespace kelvo::error
