// Error-handling services used from several threads at once (meant for the
// ThreadSanitizer build; plain std::thread only).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error_test_support.hpp"
#include "runtime/error/circuit_breaker.hpp"
#include "runtime/error/error_handling_manager.hpp"
#include "runtime/error/error_observability.hpp"

using kelvo::error::CircuitBreaker;
using kelvo::error::ErrorHandlingManager;
using kelvo::error::ErrorObservability;
using kelvo::optimization::CallContract;
using kelvo::optimization::ErrorCode;
using State = CircuitBreaker::State;
using namespace std::chrono_literals;

namespace {

// Runs every task on its own thread until `iterations` rounds are done.
void runTogether(const std::vector<std::function<void(int)>>& tasks, int iterations) {
    std::vector<std::thread> threads;
    // The start flag holds every thread in its spin loop until all threads exist, so the tasks
    // really overlap instead of the first one finishing before the last one starts.
    std::atomic<bool> go{false};
    for (const auto& task : tasks) {
        // Each thread keeps references to the flag and to its task inside the caller's vector;
        // both stay valid because every thread is joined before this function returns.
        threads.emplace_back([&go, &task, iterations] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < iterations; ++i) {
                // Each task gets the round index, from 0 to iterations - 1, which the tasks use to
                // rotate operation names and to pick the rounds for rare calls.
                task(i);
            }
        });
    }
    go.store(true);
    // Joining all threads here is what lets tests read results and check totals right after the
    // call.
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace

TEST(CircuitBreakerConcurrency, EveryOperationWhileRecoveryRuns) {
    CircuitBreaker b(error_test::config(3, 0, true));
    std::atomic<std::uint64_t> admitted{0};
    // Five tasks race on one breaker: failures spread over four operation names, successes over
    // three, admission checks over five, administrative calls, and a reader that checks each
    // snapshot.
    runTogether({
                    [&](int i) { b.recordFailure("op" + std::to_string(i % 4), ErrorCode::IO_TIMEOUT); },
                    [&](int i) { b.recordSuccess("op" + std::to_string(i % 3)); },
                    [&](int i) { admitted += b.shouldAllowOperation("op" + std::to_string(i % 5)) ? 1 : 0; },
                    [&](int i) {
                        // Over 2000 rounds, reset runs 40 times (i = 0, 50, ..., 1950), forceOpen
                        // 29 times, forceClose 23 times and resetStats 5 times (0, 400, ...,
                        // 1600); at i = 0 all four run back to back.
                        if (i % 50 == 0) b.reset();
                        if (i % 70 == 0) b.forceOpen();
                        if (i % 90 == 0) b.forceClose();
                        if (i % 400 == 0) b.resetStats();
                    },
                    [&](int) {
                        const auto s = b.getStats();
                        // Failed, total and successful counts must come from one consistent
                        // moment; a snapshot torn between a record call and a resetStats would
                        // break this equation.
                        EXPECT_EQ(s.failed_operations, s.total_operations - s.successful_operations);
                        // Only the failure thread names op0 to op3 (i % 4), so at most four
                        // operations can be failing; success and admission calls on op4 must not
                        // add entries.
                        EXPECT_LE(s.failing_operations.size(), 4u);
                        // The result is discarded; the call exists only so that reads race with
                        // the writers under the sanitizer.
                        static_cast<void>(b.isTripped());
                    },
                },
                2000);
    // The recovery thread (period 100 ms) keeps running alongside; reset at
    // the end settles the state for good.
    b.reset();
    // The reset after all threads have joined must leave CLOSED at once, whatever the last racing
    // call was.
    EXPECT_EQ(b.getState(), State::CLOSED);
    // 150 ms is longer than the 100 ms recovery period, so at least one recovery check runs after
    // the reset and must not move the state away from CLOSED.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(b.getState(), State::CLOSED);
}

TEST(CircuitBreakerConcurrency, RecoveryCheckNeverUndoesAReset) {
    // The seam holds the recovery thread after it found an old failure and
    // before it writes HALF_OPEN.  A reset, forceClose or resetStats issued
    // meanwhile must survive the write that follows.
    const struct {
        const char* name;
        // The call under test, which should leave the breaker CLOSED even while the recovery
        // thread is paused mid-check.
        std::function<void(CircuitBreaker&)> close;
        bool closes_before_lock;  // resetStats first waits for the lock the seam holds
    } cases[] = {{"reset", [](CircuitBreaker& b) { b.reset(); }, true},
                 {"forceClose", [](CircuitBreaker& b) { b.forceClose(); }, true},
                 {"resetStats", [](CircuitBreaker& b) { b.resetStats(); }, false}};
    // Each case builds its own breaker, lock and flags, so a paused recovery thread from one case
    // cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CircuitBreaker b(error_test::config(1, 0, true));
        std::mutex m;
        std::condition_variable cv;
        bool reached = false;
        bool released = false;
        // The hook runs on the recovery thread inside its check: it reports that it got there,
        // wakes the test, then blocks until the test sets released.
        b.setRecoveryCheckHook([&] {
            std::unique_lock<std::mutex> lock(m);
            reached = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        });
        b.recordFailure("fetch", ErrorCode::GPU_OOM);  // opens the breaker
        {
            std::unique_lock<std::mutex> lock(m);
            // The 5 s limit only guards against a hang; the first recovery check normally arrives
            // within one period.
            ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return reached; }));
        }
        // Still OPEN, because the recovery thread is paused before its HALF_OPEN write.
        ASSERT_EQ(b.getState(), State::OPEN);
        // The close call runs on its own thread because resetStats blocks on the lock the paused
        // check holds; calling it here would deadlock against the hook.
        std::thread closer([&] { c.close(b); });
        // reset and forceClose show CLOSED before the release, proving the close happened first;
        // resetStats cannot finish until release, so 20 ms of sleep only gives it time to start
        // waiting.
        if (c.closes_before_lock) {
            ASSERT_TRUE(error_test::waitFor([&] { return b.getState() == State::CLOSED; }, 5000ms));
        } else {
            std::this_thread::sleep_for(20ms);
        }
        {
            // Setting released under the same mutex keeps the hook's wait predicate from missing
            // the change.
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
        // After the join, the close call has finished and the recovery thread has gone past the
        // seam.
        closer.join();
        // The HALF_OPEN write that was pending when the hook released must not have replaced
        // CLOSED.
        EXPECT_EQ(b.getState(), State::CLOSED);
        std::this_thread::sleep_for(250ms);  // two more periods: nothing stale is written
        EXPECT_EQ(b.getState(), State::CLOSED);
        // The hook captures this iteration's mutex, condition variable and flags, which are
        // destroyed before the breaker; clearing the hook keeps the recovery thread from calling
        // into them.
        b.setRecoveryCheckHook({});
    }
}

TEST(ObservabilityConcurrency, LoggingExportsAndResetsTogether) {
    ErrorObservability o{ErrorObservability::ObservabilityConfig{}};
    constexpr int kRounds = 1500;
    const CallContract contract;
    // Six tasks share one object: two event loggers, a histogram writer, a correlation writer, a
    // metric counter and a reader that exports and reads stats.
    runTogether({
                    [&](int i) { o.logErrorEvent("load", ErrorCode::GPU_OOM, contract, std::to_string(i)); },
                    [&](int i) {
                        kelvo::error::ErrorEvent e;
                        e.operation_name = "save";
                        e.error_code = ErrorCode::IO_TIMEOUT;
                        e.duration_ms = i;
                        o.logErrorEvent(e);
                    },
                    [&](int i) { o.updateErrorHistogram("load", ErrorCode::NUM_NAN, i); },
                    [&](int i) { o.correlatePerformanceWithErrors("fit", i, ErrorCode::NUM_INF); },
                    [&](int) { o.incrementMetric("requests", {{"code", "512"}}); },
                    [&](int) {
                        // Exports taken during concurrent writes must still be whole texts: the
                        // report opens with '{' and the Prometheus text ends with a newline.
                        EXPECT_EQ(o.exportErrorReport("1h").front(), '{');
                        EXPECT_EQ(o.exportMetrics("prometheus").back(), '\n');
                        static_cast<void>(o.getStats());
                    },
                },
                kRounds);
    // Without resets every event is counted exactly once.
    const auto s = o.getStats();
    // 2 * 1500 = 3000: only the two logErrorEvent threads add events; histogram, correlation and
    // metric calls add none.
    EXPECT_EQ(s.total_error_events, 2u * kRounds);
    // Only the first thread logs events for "load"; updateErrorHistogram on "load" does not raise
    // the operation count.
    EXPECT_EQ(s.operation_error_counts.at("load"), std::uint64_t{kRounds});
    EXPECT_EQ(s.error_code_counts.at(ErrorCode::IO_TIMEOUT), std::uint64_t{kRounds});
    // The "load" histogram gets 1500 durations from logged events plus 1500 from
    // updateErrorHistogram, 3000 in all.
    EXPECT_EQ(s.duration_histograms.at("load").size(), 2u * kRounds);
    // Each correlation call adds one duration to the "fit" histogram.
    EXPECT_EQ(s.duration_histograms.at("fit").size(), std::uint64_t{kRounds});

    // In the second phase resets land at arbitrary points (15 of them, at i = 0, 100, ..., 1400),
    // so no totals are checked until the final reset below.
    runTogether({[&](int) { o.logErrorEvent("load", ErrorCode::GPU_OOM, contract, ""); },
                 [&](int i) {
                     if (i % 100 == 0) o.resetStats();
                 },
                 [&](int) { static_cast<void>(o.exportMetrics("json")); }},
                kRounds);
    // With all threads joined, this last reset must leave the count at exactly zero.
    o.resetStats();
    EXPECT_EQ(o.getStats().total_error_events, 0u);
}

TEST(ErrorHandlingManagerConcurrency, SetCallsAgainstUsers) {
    auto m = kelvo::error::ErrorHandlingManagerTestPeer::make();
    // Cooldown 0 with a threshold of two lets replaced breakers trip and enter recovery quickly
    // while the other threads use them.
    kelvo::optimization::CircuitBreakerConfig quick;
    quick.cooldown_ms = 0;
    quick.max_consecutive_failures = 2;
    const CallContract contract;
    runTogether({
                    [&](int i) {
                        // The setter rotates with the round: 100 breaker, 100 retry and 100
                        // observability replacements over 300 rounds.
                        if (i % 3 == 0) m->setCircuitBreakerConfig(quick);
                        if (i % 3 == 1) m->setRetryConfig({});
                        if (i % 3 == 2) m->setObservabilityConfig({});
                    },
                    [&](int) { m->logError("load", ErrorCode::GPU_OOM, contract, "m"); },
                    [&](int) {
                        // The null check covers the rounds before the first set call, when the
                        // manager has no components yet.
                        if (const auto b = m->getCircuitBreaker()) b->recordFailure("fetch", ErrorCode::IO_TIMEOUT);
                    },
                    [&](int) {
                        static_cast<void>(m->isHealthy());
                        static_cast<void>(m->getHealthIssues());
                    },
                    [&](int i) {
                        const auto s = m->getStats();
                        // At most 300 logError calls happen in all, and replacements and resets
                        // only lower the count of the current observability, so it can never
                        // exceed 300.
                        EXPECT_LE(s.observability_stats.total_error_events, 300u);
                        if (i % 50 == 0) m->resetStats();
                    },
                },
                300);
    // The setter thread made at least one set call, so a breaker must exist at the end.
    ASSERT_NE(m->getCircuitBreaker(), nullptr);
}
