#pragma once
// Carries an exception out of an OpenMP parallel region (shared by every
// subsystem that runs OpenMP loops).
//
// An exception must not leave a parallel region (the runtime would terminate
// the process).  Loop bodies run under run(); the first exception thrown is
// stored, later iterations are skipped, and rethrow() raises it on the calling
// thread once the region has ended.
#include <atomic>
#include <exception>
#include <mutex>

namespace kelvo::core {

class ParallelTrap {
public:
    template <typename F>
    void run(F&& body) noexcept {
        if (failed_.load(std::memory_order_relaxed)) {
            return;
        }
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) {
                error_ = std::current_exception();
            }
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

    void rethrow() {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace kelvo::core
