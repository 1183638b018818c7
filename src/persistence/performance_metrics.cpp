/*
 * Keeps a process-wide performance accumulator and two determinism settings. The accumulator is
 * built on first use and changed only while its mutex is held. The settings are an atomic flag
 * shared by all threads and a seed that each thread holds separately.
 */
#include "persistence/performance_metrics.hpp"

#include <atomic>
#include <cmath>

namespace kelvo::persistence::accelerated::detail {

GlobalPerformanceState& globalPerformanceState() {
    static GlobalPerformanceState state;
    return state;
}

void recordGlobalMetric(const kelvo::common::PerformanceMetrics& m, double value, bool first_flag,
                        bool second_flag) {
    GlobalPerformanceState& s = globalPerformanceState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record_count += 1;
    s.total_wall_time_ms += m.wall_time_ms;
    s.total_cpu_time_ms += m.cpu_time_ms;
    s.total_memory_mb += m.memory_mb;
    s.any_first_flag = s.any_first_flag || first_flag;
    s.any_second_flag = s.any_second_flag || second_flag;
    if (value > s.max_value) s.max_value = value;  // NaN compares false
    if (value > s.max_value_again) s.max_value_again = value;
    s.history.push_back(m);
}

}  // namespace kelvo::persistence::accelerated::detail

namespace kelvo::determinism {

std::atomic<bool> cross_count{false};
thread_local std::uint64_t tls_seed = 0;

// Relaxed ordering makes the flag order no other memory, so a reader may see a change late
// relative to other writes.
void set_cross_count_reproducible(bool enabled) { cross_count.store(enabled, std::memory_order_relaxed); }
bool cross_count_reproducible() { return cross_count.load(std::memory_order_relaxed); }
// Each thread starts with seed 0, and setting the seed affects only the calling thread.
void set_thread_seed(std::uint64_t seed) { tls_seed = seed; }
std::uint64_t thread_seed() { return tls_seed; }

}  // namespace kelvo::determinism
