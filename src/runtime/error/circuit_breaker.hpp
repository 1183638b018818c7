#pragma once
// Circuit breaker over named operations: counts successes and failures per
// name, opens as soon as one operation fails too often in a row and, with
// automatic recovery, runs a thread of its own that turns an open breaker
// half-open once some operation's last failure is old enough.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/error/error_codes.hpp"

namespace kelvo::error {

class CircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    enum class State : std::int32_t { CLOSED = 0, OPEN = 1, HALF_OPEN = 2 };

    /// Counters of one operation name, created zeroed on its first record.
    struct OperationState {
        std::atomic<std::uint64_t> consecutive_failures{0};
        std::atomic<std::uint64_t> total_operations{0};
        std::atomic<std::uint64_t> successful_operations{0};
        TimePoint last_failure_time{};  // zero when none
        TimePoint last_success_time{};  // zero when none
    };

    /// Snapshot returned by getStats, detached from the breaker.
    struct CircuitBreakerStats {
        std::uint64_t total_operations = 0;
        std::uint64_t successful_operations = 0;
        std::uint64_t failed_operations = 0;
        std::uint64_t consecutive_failures = 0;  // largest run of any operation
        State current_state = State::CLOSED;
        TimePoint last_failure_time{};
        TimePoint snapshot_time{};
        std::vector<std::string> failing_operations;  // names with a failure time
    };

    /// Copies the configuration; starts the recovery thread when
    /// `enable_automatic_recovery` is set.
    explicit CircuitBreaker(const optimization::CircuitBreakerConfig& config);
    /// Wakes and joins the recovery thread (at once, whatever the cool-down),
    /// then releases the records.  In a process other than the one that
    /// started the thread (a forked child) the thread does not exist: it is
    /// neither joined nor detached.
    ~CircuitBreaker();

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;
    CircuitBreaker(CircuitBreaker&&) = delete;
    CircuitBreaker& operator=(CircuitBreaker&&) = delete;

    /// CLOSED admits, OPEN refuses (one atomic read, no lock).  HALF_OPEN
    /// admits a name never recorded, and a known one while its successes plus
    /// its current run of failures stay below max(1, ceil(total * ratio)).
    bool shouldAllowOperation(const std::string& operation_name) const;
    /// Counts a success and ends the operation's run of failures; the state
    /// never changes.
    void recordSuccess(const std::string& operation_name);
    /// Counts a failure; opens the breaker (from any state) when this
    /// operation's run reaches `max_consecutive_failures`.  The code has no
    /// effect.
    void recordFailure(const std::string& operation_name, optimization::ErrorCode code);

    State getState() const;
    bool isTripped() const;
    /// CLOSED, then every run of failures restarts; totals and times stay.
    void reset();
    /// Exactly reset().
    void forceClose();
    /// OPEN; nothing else changes.
    void forceOpen();
    /// Forgets every operation and closes the breaker.
    void resetStats();
    CircuitBreakerStats getStats() const;

    /// Period of the recovery thread in milliseconds: 100 below a cool-down
    /// of 1010 ms, else cooldown_ms / 10.
    static std::uint64_t recoveryPeriodMs(std::uint64_t cooldown_ms);

    /// Test seam: a function that the recovery thread calls after it found an
    /// operation whose last failure is old enough and before it writes
    /// HALF_OPEN (with the records' shared lock held).  An empty function
    /// removes it.
    void setRecoveryCheckHook(std::function<void()> hook);

private:
    struct RecoveryControl {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> hook;
        std::thread thread;
        pid_t owner_pid = 0;
    };

    bool shouldTripCircuit(const std::string& operation_name) const;
    void checkAndUpdateState(const std::string& operation_name);
    void attemptRecovery(const std::function<void()>& hook);
    void recoveryWorker();
    OperationState& findOrCreate(const std::string& operation_name);

    optimization::CircuitBreakerConfig config_;
    std::atomic<State> state_{State::CLOSED};
    std::unordered_map<std::string, std::unique_ptr<OperationState>> operation_states_;
    mutable std::shared_mutex mutex_;
    std::atomic<bool> recovery_running_{false};
    // The recovery thread with its wake-up: built in place only when
    // automatic recovery is on, and destroyed by hand so that a copy of the
    // breaker inherited by a forked child never touches a thread, mutex or
    // condition variable whose other user does not exist there.
    alignas(RecoveryControl) unsigned char control_storage_[sizeof(RecoveryControl)];
    RecoveryControl* control_ = nullptr;
};

}  // namespace kelvo::error
