// Retry back-off: delay tables, jitter bounds, clamping of every step,
// code classification and the statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/error/retry_backoff.hpp"

using kelvo::error::RetryBackoffManager;
using kelvo::optimization::ErrorCode;
using RetryConfig = RetryBackoffManager::RetryConfig;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Starts from a default-constructed RetryConfig, so every field not set here, such as
// transient_errors, keeps its default; only the table, the two switches and the jitter share are
// replaced.
RetryConfig retryConfig(std::vector<std::uint64_t> table, bool exponential, bool jitter, double factor = 0.1) {
    RetryConfig c;
    c.backoff_ms = std::move(table);
    c.enable_exponential_backoff = exponential;
    c.enable_jitter = jitter;
    c.jitter_factor = factor;
    return c;
}

}  // namespace

// Every case fixes jitter off, a zero share or a NaN share, so each attempt has one exact delay.
// The expectations show the rule: attempt 0 gives 0; attempt n reads table[min(n - 1, size - 1)]
// and, with exponential growth, multiplies it by 2^(n - 1). For {50, 200}: attempt 1 is 50 * 1 =
// 50, attempt 2 is 200 * 2 = 400, attempt 3 is 200 * 4 = 800. Without growth, the last entry
// repeats for every later attempt.
TEST(RetryBackoff, DeterministicTables) {
    struct Case {
        const char* name;
        RetryConfig config;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> attempt_to_ms;
    };
    // Worked bound: 200 * 2^56 = 14411518807585587200 still fits, while 200 * 2^57 is about 2.9e19
    // and passes 2^64 - 1, so attempt 58 and every later one clamp.
    const std::vector<Case> cases = {
        {"defaults, jitter off", retryConfig({50, 200}, true, false), {{0, 0}, {1, 50}, {2, 400}, {3, 800}, {4, 1600}}},
        {"exponential and jitter off",
         retryConfig({50, 200}, false, false),
         {{0, 0}, {1, 50}, {2, 200}, {3, 200}, {4, 200}, {1000, 200}}},
        {"single entry", retryConfig({100}, true, false), {{1, 100}, {2, 200}, {3, 400}, {5, 1600}}},
        {"jitter factor 0 adds nothing", retryConfig({50, 200}, true, true, 0.0), {{1, 50}, {2, 400}, {3, 800}}},
        // Results beyond the unsigned 64-bit range are clamped to 2^64 - 1.
        {"growth past the range",
         retryConfig({50, 200}, true, false),
         {{57, 14411518807585587200ULL}, {58, kMax64}, {200, kMax64}, {kMax64, kMax64}}},
        {"largest base, jittered", retryConfig({kMax64}, false, true), {{1, kMax64}, {7, kMax64}}},
        // 0 * 2^(attempt - 1) is NaN once the power overflows: the step keeps
        // the delay it started from.
        {"zero base, huge attempt", retryConfig({0}, true, false), {{1, 0}, {2000, 0}, {kMax64, 0}}},
        // A NaN jitter step keeps its input.
        {"NaN jitter factor",
         retryConfig({50}, false, true, std::numeric_limits<double>::quiet_NaN()),
         {{1, 50}, {3, 50}}},
        // No table: nothing is read, the delay is 0.
        {"empty table", retryConfig({}, true, true), {{0, 0}, {1, 0}, {200, 0}, {kMax64, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case has no recorded retries, so no load factor raises the table
        // delays.
        const RetryBackoffManager m(c.config);
        for (const auto& [attempt, expected] : c.attempt_to_ms) {
            // Operation "x" is never recorded in this test, so it always gets the plain table
            // delay.
            EXPECT_EQ(m.calculateBackoff(attempt, "x"), expected) << "attempt " << attempt;
        }
    }
}

// The bounds are the exact delays of the default table (50, 400, 800) and those plus a tenth.
// Jitter may only add, up to jitter_factor times the delay. 300 rounds sample many random draws.
TEST(RetryBackoff, JitterStaysWithinItsShare) {
    const RetryBackoffManager defaults{RetryConfig{}};
    const struct {
        std::uint64_t attempt, low, high;
    } bounds[] = {{1, 50, 55}, {2, 400, 440}, {3, 800, 880}};
    for (int i = 0; i < 300; ++i) {
        for (const auto& b : bounds) {
            const std::uint64_t d = defaults.calculateBackoff(b.attempt, "x");
            EXPECT_GE(d, b.low);
            EXPECT_LE(d, b.high);
        }
    }
    // A negative share may only shorten the delay, never below 0; an infinite
    // one gives 2^64 - 1 (or keeps the delay when rand() drew 0).
    const RetryBackoffManager negative(retryConfig({50}, false, true, -20.0));
    // With an infinite share, any nonzero draw makes the step infinite, which clamps to 2^64 - 1.
    const RetryBackoffManager infinite(retryConfig({50}, false, true, std::numeric_limits<double>::infinity()));
    for (int i = 0; i < 300; ++i) {
        EXPECT_LE(negative.calculateBackoff(1, "x"), 50u);
        const std::uint64_t d = infinite.calculateBackoff(1, "x");
        EXPECT_TRUE(d == kMax64 || d == 50u) << d;
    }
}

TEST(RetryBackoff, RecordedRetriesRaiseTheDelayAndShowInStats) {
    // Exponential table with jitter off, so the only change between calls is the load factor from
    // recorded retries.
    RetryBackoffManager m(retryConfig({50, 200}, true, false));
    const auto fresh = m.getStats();
    EXPECT_EQ(fresh.total_retries, 0u);
    EXPECT_EQ(fresh.successful_retries, 0u);
    EXPECT_EQ(fresh.failed_retries, 0u);
    EXPECT_TRUE(fresh.error_counts.empty());
    EXPECT_TRUE(fresh.operation_retry_counts.empty());
    EXPECT_EQ(fresh.average_backoff_ms, 0.0);

    // Two failures, then a success, all for operation "a". Each call counts once in total_retries
    // and once in exactly one of the outcome counters.
    m.updateRetryStats("a", ErrorCode::IO_TIMEOUT, false);
    m.updateRetryStats("a", ErrorCode::IO_TIMEOUT, false);
    m.updateRetryStats("a", ErrorCode::IO_TIMEOUT, true);
    const auto s = m.getStats();
    EXPECT_EQ(s.total_retries, 3u);
    EXPECT_EQ(s.successful_retries, 1u);
    EXPECT_EQ(s.failed_retries, 2u);
    EXPECT_EQ(s.operation_retry_counts, (std::unordered_map<std::string, std::uint64_t>{{"a", 3}}));
    // The test expects the error code passed to updateRetryStats not to reach error_counts.
    EXPECT_TRUE(s.error_counts.empty());
    // (50 + 200) / 2 = 125, taken from the configured table alone.
    EXPECT_EQ(s.average_backoff_ms, 125.0);      // mean of the table, not of any delay
    // Three recorded retries of "a" scale its delay by 1 + 3 / 100 = 1.03; 50 * 1.03 = 51.5,
    // truncated to 51. Operation "b" has no retries, so it keeps 50.
    EXPECT_EQ(m.calculateBackoff(1, "a"), 51u);  // trunc(50 * 1.03)
    EXPECT_EQ(m.calculateBackoff(1, "b"), 50u);

    // The load factor stops at 100 retries: at most twice the delay.
    for (int i = 0; i < 300; ++i) {
        m.updateRetryStats("busy", ErrorCode::GPU_OOM, false);
    }
    // 300 retries cap at 100, so the factor is 1 + 100 / 100 = 2 and 50 becomes 100.
    EXPECT_EQ(m.calculateBackoff(1, "busy"), 100u);
    // At attempt 200 the delay is already clamped at 2^64 - 1, and the doubling cannot raise it
    // further.
    EXPECT_EQ(m.calculateBackoff(200, "busy"), kMax64);

    // Reset clears the per-operation counts as well, so "a" loses its 1.03 factor.
    m.resetStats();
    const auto r = m.getStats();
    EXPECT_EQ(r.total_retries, 0u);
    EXPECT_TRUE(r.operation_retry_counts.empty());
    EXPECT_EQ(r.average_backoff_ms, 0.0);
    EXPECT_EQ(m.calculateBackoff(1, "a"), 50u);

    // With an empty table the mean is 0 rather than 0 / 0.
    RetryBackoffManager empty(retryConfig({}, true, false));
    empty.updateRetryStats("a", ErrorCode::IO_TIMEOUT, true);
    EXPECT_EQ(empty.getStats().average_backoff_ms, 0.0);
}

// SUCCESS is neither transient nor permanent. The rows show that, by default, a failing code is
// permanent exactly when it is not listed as transient.
TEST(RetryBackoff, TransientAndPermanentCodes) {
    const RetryBackoffManager defaults{RetryConfig{}};
    const struct {
        ErrorCode code;
        bool transient, permanent;
    } cases[] = {{ErrorCode::GPU_OOM, true, false},       {ErrorCode::GPU_TIMEOUT, true, false},
                 {ErrorCode::IO_TIMEOUT, true, false},    {ErrorCode::CPU_OVERLOAD, true, false},
                 {ErrorCode::SUCCESS, false, false},      {ErrorCode::NUM_NAN, false, true},
                 {ErrorCode::IO_READ_ERROR, false, true}, {ErrorCode::PH_WINDOW_TOO_LARGE, false, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(defaults.isTransientError(c.code), c.transient) << static_cast<unsigned>(c.code);
        EXPECT_EQ(defaults.isPermanentError(c.code), c.permanent) << static_cast<unsigned>(c.code);
    }
    RetryConfig none;
    // With an empty transient list, GPU_OOM is no longer transient and so becomes permanent.
    // SUCCESS still stays out of both classes.
    none.transient_errors.clear();
    const RetryBackoffManager strict(none);
    EXPECT_TRUE(strict.isPermanentError(ErrorCode::GPU_OOM));
    EXPECT_FALSE(strict.isPermanentError(ErrorCode::SUCCESS));
    RetryConfig listed;
    // Listing SUCCESS makes it transient; every code left off the list, GPU_OOM included, counts
    // as permanent.
    listed.transient_errors = {ErrorCode::SUCCESS};
    const RetryBackoffManager odd(listed);
    EXPECT_TRUE(odd.isTransientError(ErrorCode::SUCCESS));
    EXPECT_FALSE(odd.isPermanentError(ErrorCode::SUCCESS));
    EXPECT_TRUE(odd.isPermanentError(ErrorCode::GPU_OOM));
}
