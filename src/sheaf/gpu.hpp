#pragma once
// The GPU benchmark record.  No device is ever used: nothing fills or reads
// this record.
#include <cstdint>

namespace kelvo::sheaf::gpu {

struct SheafGPUBenchmark {
    double cpu_time_ms = 0.0;
    double gpu_time_ms = 0.0;
    double speedup = 0.0;
    std::int32_t num_stalks = 0;
    std::int32_t stalk_dim = 0;
};

}  // namespace kelvo::sheaf::gpu
