/*
 * Tests the process-wide accumulator behind recordGlobalMetric, and the determinism switches. Each
 * accumulator test first clears the shared state under its mutex, because the global persists
 * across tests. Each record adds to the wall, CPU and memory totals, keeps a running maximum of
 * the value argument, ORs in the two flags and appends to history. The threads test checks that no
 * update is lost under concurrent calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "persistence/runtime/performance_metrics.hpp"
#include "persistence/runtime/reproducibility.hpp"

using namespace kelvo::persistence::accelerated::detail;
using kelvo::common::PerformanceMetrics;

namespace {
// Clears totals, maxima, count, flags and history under the state's own mutex; each test calls it
// first so results do not depend on test order.
void resetState() {
    auto& s = globalPerformanceState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.total_wall_time_ms = s.total_cpu_time_ms = s.total_memory_mb = 0.0;
    s.max_value = s.max_value_again = 0.0;
    s.record_count = 0;
    s.any_first_flag = s.any_second_flag = false;
    s.history.clear();
}
}  // namespace

TEST(PerformanceMetrics, AccumulatesInCallOrder) {
    resetState();
    PerformanceMetrics a, b;
    a.wall_time_ms = 1.0;
    a.cpu_time_ms = 2.0;
    a.memory_mb = 3.0;
    a.note = "first";
    b.wall_time_ms = 10.0;
    b.note = "second";
    recordGlobalMetric(a, 2.0, true, false);
    recordGlobalMetric(b, 1.5, false, false);
    // A NaN value still counts as a record and adds its times, but it leaves both maxima at 2.0.
    recordGlobalMetric(b, std::nan(""), false, false);
    auto& s = globalPerformanceState();
    EXPECT_EQ(s.record_count, 3u);
    EXPECT_EQ(s.max_value, 2.0);
    EXPECT_EQ(s.max_value_again, 2.0);
    EXPECT_TRUE(s.any_first_flag);
    EXPECT_FALSE(s.any_second_flag);
    EXPECT_EQ(s.total_wall_time_ms, 21.0);
    EXPECT_EQ(s.total_cpu_time_ms, 2.0);
    EXPECT_EQ(s.total_memory_mb, 3.0);
    ASSERT_EQ(s.history.size(), 3u);
    EXPECT_EQ(s.history[0].note, "first");
    EXPECT_EQ(s.history[1].note, "second");
    EXPECT_EQ(s.scale, 1.0);
}

TEST(PerformanceMetrics, ConcurrentRecording) {
    resetState();
    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t] {
            PerformanceMetrics m;
            m.wall_time_ms = 1.0;
            for (int i = 0; i < kPerThread; ++i) recordGlobalMetric(m, t * 1000.0 + i, false, t == 3);
        });
    for (auto& th : pool) th.join();
    auto& s = globalPerformanceState();
    EXPECT_EQ(s.record_count, static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(s.history.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(s.total_wall_time_ms, kThreads * kPerThread * 1.0);
    // The largest value is the last one recorded by the last thread: 7*1000+499 = 7499.
    EXPECT_EQ(s.max_value, (kThreads - 1) * 1000.0 + kPerThread - 1);
    EXPECT_TRUE(s.any_second_flag);
}

TEST(PerformanceMetrics, ReproducibilitySwitches) {
    kelvo::determinism::set_cross_count_reproducible(true);
    EXPECT_TRUE(kelvo::determinism::cross_count_reproducible());
    kelvo::determinism::set_cross_count_reproducible(false);
    kelvo::determinism::set_thread_seed(99);
    std::uint64_t other = 1;
    // A new thread reads 0, not the 99 set here, so the seed is per thread.
    std::thread([&] { other = kelvo::determinism::thread_seed(); }).join();
    EXPECT_EQ(kelvo::determinism::thread_seed(), 99u);
    EXPECT_EQ(other, 0u);
}
