// Circuit breaker: trip rules, half-open admission, recovery thread, reset
// versus resetStats, teardown time and breakers inherited by a forked child.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error_test_support.hpp"
#include "runtime/error/circuit_breaker.hpp"

using kelvo::error::CircuitBreaker;
using kelvo::optimization::ErrorCode;
using State = CircuitBreaker::State;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// One step of a scripted sequence: F failure, S success, R reset,
// C forceClose, O forceOpen, Z resetStats.
struct Step {
    char kind;
    const char* op;
    int times;
};

void run(CircuitBreaker& b, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        for (int i = 0; i < s.times; ++i) {
            switch (s.kind) {
                case 'F':
                    b.recordFailure(s.op, ErrorCode::IO_TIMEOUT);
                    break;
                case 'S':
                    b.recordSuccess(s.op);
                    break;
                case 'R':
                    b.reset();
                    break;
                case 'C':
                    b.forceClose();
                    break;
                case 'O':
                    b.forceOpen();
                    break;
                case 'Z':
                    b.resetStats();
                    break;
                default:
                    FAIL() << "bad step " << s.kind;
            }
        }
    }
}

// Counts of a snapshot of a CLOSED breaker.
void expectCounts(const CircuitBreaker::CircuitBreakerStats& s, std::uint64_t total, std::uint64_t successes,
                  std::uint64_t failed, std::uint64_t run, std::size_t failing) {
    EXPECT_EQ(s.total_operations, total);
    EXPECT_EQ(s.successful_operations, successes);
    EXPECT_EQ(s.failed_operations, failed);
    EXPECT_EQ(s.consecutive_failures, run);
    EXPECT_EQ(s.current_state, State::CLOSED);
    EXPECT_EQ(s.failing_operations.size(), failing);
}

bool waitForState(const CircuitBreaker& b, State s, std::chrono::milliseconds limit = 5000ms) {
    return error_test::waitFor([&] { return b.getState() == s; }, limit);
}

}  // namespace

TEST(CircuitBreakerStateMachine, ScriptedSequences) {
    struct Case {
        const char* name;
        std::uint64_t max_failures;
        std::vector<Step> steps;
        State expected;
    };
    const std::vector<Case> cases = {
        {"four failures stay closed", 5, {{'F', "fetch", 4}}, State::CLOSED},
        {"the fifth failure opens", 5, {{'F', "fetch", 5}}, State::OPEN},
        {"a success ends the run", 5, {{'F', "fetch", 4}, {'S', "fetch", 1}, {'F', "fetch", 1}}, State::CLOSED},
        {"four, success, four", 5, {{'F', "a", 4}, {'S', "a", 1}, {'F', "a", 4}}, State::CLOSED},
        {"two operations never add up", 5, {{'F', "a", 2}, {'F', "b", 4}, {'F', "a", 2}}, State::CLOSED},
        {"max 0: first failure opens", 0, {{'F', "x", 1}}, State::OPEN},
        {"max 0: a success alone never opens", 0, {{'S', "x", 3}}, State::CLOSED},
        {"forceOpen on a fresh breaker", 5, {{'O', "", 1}}, State::OPEN},
        {"a success never closes", 5, {{'F', "a", 5}, {'S', "a", 3}}, State::OPEN},
        {"an open breaker stays open", 5, {{'F', "a", 7}}, State::OPEN},
        {"forceClose restarts the run", 5, {{'F', "a", 5}, {'C', "", 1}, {'F', "a", 1}}, State::CLOSED},
        {"reset restarts the run", 5, {{'F', "a", 5}, {'R', "", 1}, {'F', "a", 4}}, State::CLOSED},
        {"after reset the fifth opens again", 5, {{'F', "a", 5}, {'R', "", 1}, {'F', "a", 5}}, State::OPEN},
        {"resetStats closes a forced breaker", 5, {{'O', "", 1}, {'Z', "", 1}}, State::CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircuitBreaker b(error_test::config(c.max_failures, 5000, false));
        run(b, c.steps);
        EXPECT_EQ(b.getState(), c.expected);
        EXPECT_EQ(b.isTripped(), c.expected == State::OPEN);
        // CLOSED admits everything, OPEN nothing, known or not.
        for (const char* name : {"fetch", "a", "never-seen"}) {
            EXPECT_EQ(b.shouldAllowOperation(name), c.expected == State::CLOSED) << name;
        }
    }
}

TEST(CircuitBreakerStateMachine, EveryErrorCodeCountsAlike) {
    const ErrorCode codes[] = {ErrorCode::SUCCESS,
                               ErrorCode::IO_TIMEOUT,
                               ErrorCode::IO_READ_ERROR,
                               ErrorCode::IO_WRITE_ERROR,
                               ErrorCode::GPU_OOM,
                               ErrorCode::GPU_TIMEOUT,
                               ErrorCode::GPU_KERNEL_ERROR,
                               ErrorCode::NUM_NAN,
                               ErrorCode::NUM_INF,
                               ErrorCode::NUM_CONVERGENCE_FAILURE,
                               ErrorCode::DET_MISMATCH,
                               ErrorCode::DET_SEED_MISMATCH,
                               ErrorCode::DET_THREAD_ORDER_MISMATCH,
                               ErrorCode::CPU_OVERLOAD,
                               ErrorCode::CPU_QUEUE_SATURATION,
                               ErrorCode::CPU_AFFINITY_ERROR,
                               ErrorCode::PH_ABORT,
                               ErrorCode::PH_TIME_BUDGET_EXCEEDED,
                               ErrorCode::PH_WINDOW_TOO_LARGE,
                               static_cast<ErrorCode>(7)};
    for (const ErrorCode code : codes) {
        CircuitBreaker b(error_test::config(5, 5000, false));
        for (int i = 0; i < 4; ++i) {
            b.recordFailure("op", code);
        }
        EXPECT_EQ(b.getState(), State::CLOSED) << static_cast<unsigned>(code);
        b.recordFailure("op", code);
        EXPECT_EQ(b.getState(), State::OPEN) << static_cast<unsigned>(code);
    }
}

TEST(CircuitBreakerStats, ResetKeepsTotalsResetStatsForgets) {
    CircuitBreaker b(error_test::config(5, 5000, false));
    const auto before = CircuitBreaker::Clock::now();
    run(b, {{'F', "a", 2}, {'S', "a", 1}, {'F', "b", 3}, {'S', "c", 2}});
    auto s = b.getStats();
    expectCounts(s, 8, 3, 5, 3, 2);  // the run is b's; a's ended with a success
    // Every operation that failed, also one whose latest outcome was a success.
    std::vector<std::string> failing = s.failing_operations;
    std::sort(failing.begin(), failing.end());
    EXPECT_EQ(failing, (std::vector<std::string>{"a", "b"}));
    EXPECT_GE(s.last_failure_time, before);
    EXPECT_GE(s.snapshot_time, s.last_failure_time);

    b.forceOpen();
    b.reset();
    expectCounts(b.getStats(), 8, 3, 5, 0, 2);

    b.forceOpen();
    b.resetStats();
    s = b.getStats();
    expectCounts(s, 0, 0, 0, 0, 0);
    EXPECT_EQ(s.last_failure_time.time_since_epoch().count(), 0);

    const CircuitBreaker::CircuitBreakerStats fresh;
    EXPECT_EQ(fresh.current_state, State::CLOSED);
    EXPECT_EQ(fresh.snapshot_time.time_since_epoch().count(), 0);
}

TEST(CircuitBreakerRecovery, Periods) {
    const struct {
        std::uint64_t cooldown;
        std::uint64_t period;
    } cases[] = {{5000, 500},
                 {1000, 100},
                 {1009, 100},
                 {1010, 101},
                 {0, 100},
                 {1, 100},
                 {1'000'000'000'000ULL, 100'000'000'000ULL},
                 {kMax64, kMax64 / 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(CircuitBreaker::recoveryPeriodMs(c.cooldown), c.period) << c.cooldown;
    }
}

TEST(CircuitBreakerRecovery, CooldownZeroTurnsOpenHalfOpenAndAFailureReopens) {
    CircuitBreaker b(error_test::config(1, 0, true));
    b.recordFailure("fetch", ErrorCode::GPU_OOM);
    // The check right after the first period finds the failure old enough.
    ASSERT_TRUE(waitForState(b, State::HALF_OPEN));
    // Successes never close a half-open breaker ...
    b.recordSuccess("fetch");
    EXPECT_EQ(b.getState(), State::HALF_OPEN);
    // ... and a failure opens it again, until the next check.
    b.recordFailure("fetch", ErrorCode::GPU_OOM);
    EXPECT_TRUE(b.getState() == State::OPEN || b.getState() == State::HALF_OPEN);
    ASSERT_TRUE(waitForState(b, State::HALF_OPEN));
    b.reset();
    EXPECT_EQ(b.getState(), State::CLOSED);
}

TEST(CircuitBreakerRecovery, WithoutFailureTimeOrWithoutRecoveryItStaysOpen) {
    // Forced open on a fresh breaker, forced open after resetStats, and
    // opened with automatic recovery off: several periods pass, no change.
    CircuitBreaker fresh(error_test::config(5, 0, true));
    fresh.forceOpen();
    CircuitBreaker forgotten(error_test::config(1, 0, true));
    forgotten.recordFailure("a", ErrorCode::IO_TIMEOUT);
    forgotten.resetStats();
    forgotten.forceOpen();
    CircuitBreaker manual(error_test::config(1, 0, false));
    manual.recordFailure("a", ErrorCode::IO_TIMEOUT);
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(fresh.getState(), State::OPEN);
    EXPECT_EQ(forgotten.getState(), State::OPEN);
    EXPECT_EQ(manual.getState(), State::OPEN);
}

TEST(CircuitBreakerRecovery, AnyOperationsOldFailureTurnsItHalfOpen) {
    // "old" failed long ago; "new" opens the breaker now.  The breaker turns
    // half-open at the next check (period 100 ms), long before the failures
    // of "new" reach the cool-down.
    constexpr auto kCooldown = 600ms;
    CircuitBreaker b(error_test::config(3, kCooldown.count(), true));
    b.recordFailure("old", ErrorCode::IO_TIMEOUT);
    std::this_thread::sleep_for(kCooldown + 50ms);
    const auto opened = std::chrono::steady_clock::now();
    run(b, {{'F', "new", 3}});
    ASSERT_TRUE(waitForState(b, State::HALF_OPEN));
    EXPECT_LT(std::chrono::steady_clock::now() - opened, kCooldown);
}

TEST(CircuitBreakerHalfOpen, SampleArithmetic) {
    // Histories (max_consecutive_failures 1000, so nothing trips):
    //   a: total 40, 1 success, run of 2;  b: total 30, no success, run of 5;
    //   c: total 50, run of 50;            d: total 1, run 0 (ended by reset).
    const std::vector<Step> history = {{'F', "d", 1},  {'F', "b", 25}, {'R', "", 1},  {'F', "b", 5},
                                       {'F', "a", 37}, {'S', "a", 1},  {'F', "a", 2}, {'F', "c", 50}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double ratio;
        bool a, b, c, d;  // expected admission; a name never recorded is always admitted
    };
    const std::vector<Case> cases = {
        {0.1, true, false, false, true},    // 3 < 4, 5 < 3, 50 < 5, 0 < 1
        {1.0, true, true, false, true},     // 3 < 40, 5 < 30, 50 < 50, 0 < 1
        {0.0, false, false, false, true},   // sample 0 becomes 1
        {-1.0, false, false, false, true},  // negative: 1
        {nan, false, false, false, true},   // NaN: 1
        {inf, true, true, true, true},      // 2^64 - 1
        {1e300, true, true, true, true},    // 2^64 - 1
    };
    std::vector<std::unique_ptr<CircuitBreaker>> breakers;
    for (const Case& c : cases) {
        breakers.push_back(std::make_unique<CircuitBreaker>(error_test::config(1000, 0, true, c.ratio)));
        run(*breakers.back(), history);
        breakers.back()->forceOpen();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        CircuitBreaker& b = *breakers[i];
        SCOPED_TRACE(c.ratio);
        ASSERT_TRUE(waitForState(b, State::HALF_OPEN));
        EXPECT_TRUE(b.shouldAllowOperation("never-seen"));
        EXPECT_EQ(b.shouldAllowOperation("a"), c.a);
        EXPECT_EQ(b.shouldAllowOperation("b"), c.b);
        EXPECT_EQ(b.shouldAllowOperation("c"), c.c);
        EXPECT_EQ(b.shouldAllowOperation("d"), c.d);
    }
}

TEST(CircuitBreakerTeardown, DestroyReturnsAtOnceAndLeavesNoThread) {
    const std::size_t threads_before = error_test::threadCount();
    for (const std::uint64_t cooldown : {std::uint64_t{5000}, std::uint64_t{1'000'000'000'000ULL}, kMax64}) {
        SCOPED_TRACE(cooldown);
        auto b = std::make_unique<CircuitBreaker>(error_test::config(5, cooldown, true));
        EXPECT_EQ(error_test::threadCount(), threads_before + 1);
        b->recordFailure("a", ErrorCode::IO_TIMEOUT);
        std::this_thread::sleep_for(20ms);  // the thread is waiting out its period
        const auto start = std::chrono::steady_clock::now();
        b.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
        EXPECT_TRUE(error_test::threadCountSettlesAt(threads_before));
    }
    // Without automatic recovery no thread is started at all.
    CircuitBreaker manual(error_test::config(5, 5000, false));
    EXPECT_EQ(error_test::threadCount(), threads_before);
}

TEST(CircuitBreakerTeardown, ForkedChildDropsInheritedBreaker) {
    // The child inherits a copy of a breaker whose recovery thread (waiting on
    // its condition variable) exists only in the parent.  Dropping the copy
    // must neither wait for that thread nor terminate; a breaker made in the
    // child is joined as usual.
    auto inherited = std::make_unique<CircuitBreaker>(error_test::config(1, 5000, true));
    inherited->recordFailure("a", ErrorCode::IO_TIMEOUT);
    std::this_thread::sleep_for(20ms);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool open = inherited->getState() == State::OPEN;
        inherited.reset();
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer refuses new threads after a fork
        { CircuitBreaker own(error_test::config(5, 5000, true)); }
#endif
        ::_exit(open ? 0 : 3);
    }
    int status = 0;
    const bool finished = error_test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 5000ms);
    if (!finished) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(finished) << "the child hung while dropping its inherited breaker";
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's breaker and its thread are unaffected.
    EXPECT_EQ(inherited->getState(), State::OPEN);
}
