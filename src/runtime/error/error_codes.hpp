#pragma once
// Error codes of the runtime error-handling services and the two plain
// records that configure a circuit breaker and describe one guarded call.
#include <cstdint>
#include <string>

namespace kelvo::optimization {

/// Error code: category in the high byte (0 success, 1 IO, 2 GPU, 3 NUM,
/// 4 DET, 5 CPU, 6 PH), index within the category in the low byte.  Text
/// output writes the stored value as a plain decimal integer.
enum class ErrorCode : std::uint32_t {
    SUCCESS = 0x000,
    IO_TIMEOUT = 0x100,
    IO_READ_ERROR = 0x101,
    IO_WRITE_ERROR = 0x102,
    GPU_OOM = 0x200,
    GPU_TIMEOUT = 0x201,
    GPU_KERNEL_ERROR = 0x202,
    NUM_NAN = 0x300,
    NUM_INF = 0x301,
    NUM_CONVERGENCE_FAILURE = 0x302,
    DET_MISMATCH = 0x400,
    DET_SEED_MISMATCH = 0x401,
    DET_THREAD_ORDER_MISMATCH = 0x402,
    CPU_OVERLOAD = 0x500,
    CPU_QUEUE_SATURATION = 0x501,
    CPU_AFFINITY_ERROR = 0x502,
    PH_ABORT = 0x600,
    PH_TIME_BUDGET_EXCEEDED = 0x601,
    PH_WINDOW_TOO_LARGE = 0x602,
};

/// Configuration of a circuit breaker.
struct CircuitBreakerConfig {
    /// Consecutive failures of one operation that open the breaker.
    std::uint64_t max_consecutive_failures = 5;
    /// Age in milliseconds that an operation's last failure must reach before
    /// an open breaker turns half-open; also sets the recovery period.
    std::uint64_t cooldown_ms = 5000;
    /// Start the recovery thread.
    bool enable_automatic_recovery = true;
    /// Share of an operation's recorded outcomes admitted while half-open.
    double recovery_sample_ratio = 0.1;
};

/// One guarded call.  Only `params_hash` and the window bounds are copied
/// into error events; the other fields are carried along.
struct CallContract {
    double time_budget_ms = 0.0;
    bool strict_time_enforcement = false;
    std::string operation_name;
    std::uint64_t params_hash = 0;
    std::int64_t window_start_ns = 0;
    std::int64_t window_end_ns = 0;
};

}  // namespace kelvo::optimization
