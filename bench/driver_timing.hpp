#pragma once
// Timing shared by the C++ benchmark drivers.
#include <algorithm>
#include <chrono>

/// Best wall time in milliseconds of `repeat` calls of fn, after one warm-up
/// call (page faults, thread-pool start).
template <typename F>
double best_ms(F&& fn, int repeat = 5) {
    fn();
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}
