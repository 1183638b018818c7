// Error handling manager: fresh state, first configuration call, component
// replacement, logging, health texts and statistics.  Each test builds a
// private manager so that the process-wide one stays untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error_test_support.hpp"
#include "runtime/error/error_handling_manager.hpp"

using kelvo::error::CircuitBreaker;
using kelvo::error::ErrorHandlingManager;
using kelvo::error::ErrorObservability;
using kelvo::error::RetryBackoffManager;
using kelvo::optimization::CallContract;
using kelvo::optimization::ErrorCode;

using Peer = kelvo::error::ErrorHandlingManagerTestPeer;

TEST(ErrorHandlingManager, FreshManagerHasNoComponents) {
    auto m = Peer::make();
    // A manager from the peer starts with no components; they appear only after a set call.
    EXPECT_EQ(m->getCircuitBreaker(), nullptr);
    EXPECT_EQ(m->getRetryManager(), nullptr);
    EXPECT_EQ(m->getObservability(), nullptr);
    EXPECT_TRUE(m->isHealthy());
    EXPECT_TRUE(m->getHealthIssues().empty());
    // Logging and resetting with no components must do nothing and must not fail.
    m->logError("load", ErrorCode::GPU_OOM, CallContract{}, "nobody listens");
    m->resetStats();
    // Without components, getStats returns zeroed defaults, and the breaker part reports CLOSED.
    const auto s = m->getStats();
    EXPECT_EQ(s.circuit_breaker_stats.total_operations, 0u);
    EXPECT_EQ(s.circuit_breaker_stats.current_state, CircuitBreaker::State::CLOSED);
    EXPECT_EQ(s.retry_stats.total_retries, 0u);
    EXPECT_EQ(s.observability_stats.total_error_events, 0u);
    EXPECT_TRUE(s.observability_stats.error_code_counts.empty());
}

TEST(ErrorHandlingManager, AnyFirstSetCallCreatesAllThree) {
    // Baseline before any manager exists, so only the threads the managers start are counted.
    const std::size_t threads_before = error_test::threadCount();
    // Each value of which tries a different setter on a new manager, showing that any one of them
    // creates all three components.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        auto m = Peer::make();
        if (which == 0) m->setCircuitBreakerConfig({});
        if (which == 1) m->setRetryConfig({});
        if (which == 2) m->setObservabilityConfig({});
        const auto breaker = m->getCircuitBreaker();
        ASSERT_NE(breaker, nullptr);
        ASSERT_NE(m->getRetryManager(), nullptr);
        ASSERT_NE(m->getObservability(), nullptr);
        EXPECT_EQ(breaker->getState(), CircuitBreaker::State::CLOSED);
        // Default configuration: automatic recovery runs one thread.
        EXPECT_TRUE(error_test::threadCountSettlesAt(threads_before + 1));
    }
    // Each manager is destroyed at the end of its iteration, so the count must fall back to the
    // baseline; this also lets the next iteration expect exactly one extra thread.
    EXPECT_TRUE(error_test::threadCountSettlesAt(threads_before));
}

TEST(ErrorHandlingManager, SetCallsReplaceOnlyTheirKind) {
    auto m = Peer::make();
    // This one call creates all three components, which are kept here to compare identities later.
    m->setObservabilityConfig({});
    const auto breaker = m->getCircuitBreaker();
    const auto retry = m->getRetryManager();
    const auto obs = m->getObservability();
    obs->logErrorEvent("load", ErrorCode::GPU_OOM, CallContract{}, "");
    for (int i = 0; i < 5; ++i) {
        // Five failures with the default configuration trip the breaker, so the manager reports
        // itself unhealthy.
        breaker->recordFailure("fetch", ErrorCode::IO_TIMEOUT);
    }
    EXPECT_FALSE(m->isHealthy());

    // Replacing the retry manager must leave the breaker and observability objects in place; the
    // one logged event is still counted.
    m->setRetryConfig({});
    EXPECT_EQ(m->getCircuitBreaker(), breaker);
    EXPECT_EQ(m->getObservability(), obs);
    EXPECT_NE(m->getRetryManager(), retry);
    EXPECT_EQ(m->getStats().observability_stats.total_error_events, 1u);

    kelvo::optimization::CircuitBreakerConfig manual;
    manual.enable_automatic_recovery = false;
    manual.max_consecutive_failures = 1;
    // Manual settings: no recovery thread, and the first failure opens the breaker.
    m->setCircuitBreakerConfig(manual);
    const auto replacement = m->getCircuitBreaker();
    EXPECT_NE(replacement, breaker);
    // The old breaker keeps its state and counts for its holder; the manager
    // no longer sees it.
    EXPECT_EQ(breaker->getState(), CircuitBreaker::State::OPEN);
    // The five earlier failures stay counted in the old breaker.
    EXPECT_EQ(breaker->getStats().total_operations, 5u);
    EXPECT_EQ(replacement->getState(), CircuitBreaker::State::CLOSED);
    EXPECT_EQ(replacement->getStats().total_operations, 0u);
    // Health depends only on the current breaker, which is new and CLOSED, so the tripped old one
    // no longer counts.
    EXPECT_TRUE(m->isHealthy());
    replacement->recordFailure("x", ErrorCode::NUM_NAN);  // max 1: opens at once
    EXPECT_FALSE(m->isHealthy());
    EXPECT_EQ(m->getObservability(), obs);

    // The new observability starts empty, while the old object, still held here, keeps its one
    // event.
    m->setObservabilityConfig({});
    EXPECT_NE(m->getObservability(), obs);
    EXPECT_EQ(m->getStats().observability_stats.total_error_events, 0u);
    EXPECT_EQ(obs->getStats().total_error_events, 1u);
}

TEST(ErrorHandlingManager, HealthTextsAndReset) {
    auto m = Peer::make();
    m->setCircuitBreakerConfig({});
    const auto breaker = m->getCircuitBreaker();
    for (int i = 0; i < 5; ++i) {
        breaker->recordFailure("fetch", ErrorCode::IO_TIMEOUT);
    }
    EXPECT_FALSE(m->isHealthy());
    // With only the breaker tripped, exactly one issue text is reported.
    EXPECT_EQ(m->getHealthIssues(), std::vector<std::string>{"Circuit breaker is tripped"});
    EXPECT_EQ(m->getStats().circuit_breaker_stats.current_state, CircuitBreaker::State::OPEN);

    // Retries are counted only by direct calls; more failed than successful
    // ones and more than ten in all add the second text.
    const auto retry = m->getRetryManager();
    // 11 failed retries against 0 successful ones: failed exceeds successful and the total is more
    // than ten, so the retry text follows the breaker text.
    for (int i = 0; i < 11; ++i) {
        retry->updateRetryStats("fetch", ErrorCode::IO_TIMEOUT, false);
    }
    EXPECT_EQ(m->getHealthIssues(),
              (std::vector<std::string>{"Circuit breaker is tripped", "High retry failure rate"}));

    // resetStats works in place on the current components: the same breaker object drops to zero
    // operations and is no longer tripped.
    m->resetStats();
    EXPECT_TRUE(m->isHealthy());
    EXPECT_TRUE(m->getHealthIssues().empty());
    EXPECT_EQ(breaker->getStats().total_operations, 0u);

    // A half-open breaker counts as healthy.
    kelvo::optimization::CircuitBreakerConfig quick;
    quick.cooldown_ms = 0;
    quick.max_consecutive_failures = 1;
    // Cooldown 0 and a threshold of one: the next failure opens the breaker, and the default
    // automatic recovery then moves it to HALF_OPEN.
    m->setCircuitBreakerConfig(quick);
    m->getCircuitBreaker()->recordFailure("fetch", ErrorCode::IO_TIMEOUT);
    // Recovery runs on its own thread and period, so the state is polled for up to 5 s instead of
    // checked once.
    ASSERT_TRUE(
        error_test::waitFor([&] { return m->getCircuitBreaker()->getState() == CircuitBreaker::State::HALF_OPEN; },
                            std::chrono::milliseconds(5000)));
    // HALF_OPEN does not count as tripped, so the manager reports itself healthy.
    EXPECT_TRUE(m->isHealthy());
}

TEST(ErrorHandlingManager, LogErrorReachesObservability) {
    auto m = Peer::make();
    // Setting only the retry configuration still creates the observability that logError writes
    // to.
    m->setRetryConfig({});
    CallContract contract;
    // The parameter hash is not reflected in any of the stats checked below.
    contract.params_hash = 99;
    m->logError("load", ErrorCode::GPU_OOM, contract, "any message");
    const auto s = m->getStats().observability_stats;
    EXPECT_EQ(s.total_error_events, 1u);
    EXPECT_EQ(s.error_code_counts.at(ErrorCode::GPU_OOM), 1u);
    EXPECT_EQ(s.operation_error_counts.at("load"), 1u);
    // This logging path records a duration of 0.0 in the operation's histogram.
    EXPECT_EQ(s.duration_histograms.at("load"), std::vector<double>{0.0});
}
