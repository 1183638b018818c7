#include "spectral/config.hpp"

namespace kelvo::gpu {

Config::Config() {
    // Both maps get index i before index i + 1, in ascending order.
    for (std::int32_t i = 0; i <= 8; ++i) {
        kernel_enabled.emplace(i, true);
        kernel_threshold.emplace(i, min_problem_size);
    }
}

namespace detail {

HostGpuState& hostGpuState() {
    static HostGpuState state;
    return state;
}

}  // namespace detail
}  // namespace kelvo::gpu
