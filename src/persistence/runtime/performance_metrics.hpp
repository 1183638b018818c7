#pragma once
// Process-wide performance accounting of the persistence engine.  Nothing on
// the road from Python reads it; it is library interface for callers that
// measure runs.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::common {

/// One measured run.  The caller fills it; recordGlobalMetric sums its first
/// three fields and copies it whole.  The other fields are fixed by the
/// interface (order, widths) and read by nothing.
struct PerformanceMetrics {
    double wall_time_ms = 0.0;
    double cpu_time_ms = 0.0;
    double memory_mb = 0.0;
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
    double throughput = 0.0;
    std::uint64_t simplex_count = 0;
    std::uint32_t thread_count = 0;
    double speedup = 0.0;
    std::uint16_t strategy = 0;
    std::uint64_t pair_count = 0;
    std::uint32_t max_dim = 0;
    std::string backend;
    double radius = 0.0;
    double tolerance = 0.0;
    bool approximate = false;
    double quality = 0.0;
    std::string note;
    std::int64_t reserved0 = 0;
    std::int64_t reserved1 = 0;
    std::int64_t reserved2 = 0;
    std::int64_t reserved3 = 0;
    std::uint64_t operations = 0;
};

}  // namespace kelvo::common

namespace kelvo::persistence::accelerated::detail {

/// Process-wide accumulator written by recordGlobalMetric under its mutex and
/// read by nothing in the library.  The reserved fields and `scale` are fixed
/// by the interface (order, widths, initial values) and touched by nothing.
struct GlobalPerformanceState {
    std::mutex mutex;
    double total_wall_time_ms = 0.0;
    double total_cpu_time_ms = 0.0;
    double total_memory_mb = 0.0;
    double max_value = 0.0;
    std::int64_t reserved0 = 0;
    double scale = 1.0;
    std::uint64_t record_count = 0;
    std::int64_t reserved1 = 0;
    double max_value_again = 0.0;
    bool any_first_flag = false;
    bool any_second_flag = false;
    std::uint64_t reserved2 = 0;
    std::vector<kelvo::common::PerformanceMetrics> history;
    std::uint64_t reserved3 = 0;
};

/// The process-wide state, built on first use.
GlobalPerformanceState& globalPerformanceState();

/// Adds one run: totals of the three leading fields, the count, the maxima of
/// `value` (NaN ignored), the OR of the two flags, and a copy in the history.
void recordGlobalMetric(const kelvo::common::PerformanceMetrics& metrics, double value, bool first_flag,
                        bool second_flag);

}  // namespace kelvo::persistence::accelerated::detail
