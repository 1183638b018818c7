/*
 * Builds a readable capability report from the CUDA probe and the hardware thread count. Nothing
 * in it can fail, so the result is always a success.
 */
#include "persistence/runtime/capabilities.hpp"

#include <thread>

#include "persistence/front/vr_front.hpp"

namespace kelvo::persistence {

kelvo::errors::ErrorResult<std::string> getAdaptiveAccelerationCapabilities() {
    std::string text = "Adaptive Acceleration Capabilities:\n";
    text += "CUDA Available: ";
    text += is_cuda_available() ? "Yes" : "No";
    text += "\n";
    text += "CPU Cores: " + std::to_string(std::thread::hardware_concurrency()) + "\n";
    return kelvo::errors::ErrorResult<std::string>::success(std::move(text));
}

}  // namespace kelvo::persistence
