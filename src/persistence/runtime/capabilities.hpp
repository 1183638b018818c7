#pragma once
// Text report of the acceleration capabilities of this build.
#include <string>

#include "core/error_result.hpp"

namespace kelvo::persistence {

/// "Adaptive Acceleration Capabilities:\nCUDA Available: No\nCPU Cores: <n>\n",
/// always a successful result; <n> is the hardware thread count (0 when unknown).
kelvo::errors::ErrorResult<std::string> getAdaptiveAccelerationCapabilities();

}  // namespace kelvo::persistence
