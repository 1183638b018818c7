/*
 * Defines the process-wide accumulator as a function-local static, so the language runs its
 * construction once, thread-safely, on the first call. Every recordGlobalMetric call updates it
 * under its mutex.
 */
#include "persistence/runtime/performance_metrics.hpp"

#include <cmath>

namespace kelvo::persistence::accelerated::detail {

GlobalPerformanceState& globalPerformanceState() {
    static GlobalPerformanceState state;
    return state;
}

void recordGlobalMetric(const kelvo::common::PerformanceMetrics& m, double value, bool first_flag, bool second_flag) {
    GlobalPerformanceState& s = globalPerformanceState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record_count += 1;
    s.total_wall_time_ms += m.wall_time_ms;
    s.total_cpu_time_ms += m.cpu_time_ms;
    s.total_memory_mb += m.memory_mb;
    s.any_first_flag = s.any_first_flag || first_flag;
    s.any_second_flag = s.any_second_flag || second_flag;
    if (value > s.max_value) s.max_value = value;  // NaN compares false
    // Both maxima start at 0.0, so a value at or below zero never raises them.
    if (value > s.max_value_again) s.max_value_again = value;
    s.history.push_back(m);
}

}  // namespace kelvo::persistence::accelerated::detail
