#pragma once
// Helpers shared by the error-handling tests: thread counting through
// /proc/self/task, polling with a deadline and breaker configurations.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/error/circuit_breaker.hpp"
#include "runtime/error/error_codes.hpp"
#include "runtime/error/error_handling_manager.hpp"

namespace error_test {

inline std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        static_cast<void>(entry);
        ++n;
    }
    return n;
}

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A joined thread may stay listed in /proc/self/task for a moment after
// join() returned (its id is cleared before the kernel releases it).
inline bool threadCountSettlesAt(std::size_t expected) {
    return waitFor([expected] { return threadCount() == expected; }, std::chrono::milliseconds(1000));
}

inline kelvo::optimization::CircuitBreakerConfig config(std::uint64_t max_failures, std::uint64_t cooldown_ms,
                                                        bool recovery, double ratio = 0.1) {
    kelvo::optimization::CircuitBreakerConfig c;
    c.max_consecutive_failures = max_failures;
    c.cooldown_ms = cooldown_ms;
    c.enable_automatic_recovery = recovery;
    c.recovery_sample_ratio = ratio;
    return c;
}

}  // namespace error_test

namespace kelvo::error {
// Builds private managers, so that tests never touch the process-wide one.
struct ErrorHandlingManagerTestPeer {
    static std::unique_ptr<ErrorHandlingManager, void (*)(ErrorHandlingManager*)> make() {
        return {new ErrorHandlingManager(), [](ErrorHandlingManager* m) { delete m; }};
    }
};
}  // namespace kelvo::error
