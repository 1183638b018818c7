#pragma once
// Waits inside OpenMP regions that spin only briefly, then sleep.
//
// libgomp's barriers spin for milliseconds before they sleep (unless
// OMP_WAIT_POLICY=passive).  A member that waits that way for a peer which
// has not got a processor yet (woken onto a busy one, or on a virtual
// machine whose host has descheduled it) keeps the peer waiting in turn:
// measured on an 8-core virtual machine, a 3 ms distance matrix on a team of
// two took twice its one-thread time in most fresh processes, and 0.43x with
// waits that sleep.  The hot loops therefore end their work-sharing loops
// with `nowait` and meet at these waits instead: std::atomic::wait spins a
// few dozen times, then sleeps in the kernel.  QuietEnd makes the region's
// calling thread reach libgomp's closing barrier last, when the others are
// already in it or about to be, so that barrier costs no wait.
#include <omp.h>

#include <atomic>

namespace kelvo::core {

/// A barrier for the members of the current team; reusable.
class QuietBarrier {
public:
    /// Every member of the team calls it; returns once all have.
    void arriveAndWait() noexcept {
        const int members = omp_get_num_threads();
        if (members <= 1) return;
        const unsigned generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
            generation_.notify_all();
            return;
        }
        for (unsigned seen = generation; seen == generation; seen = generation_.load(std::memory_order_acquire)) {
            generation_.wait(generation, std::memory_order_acquire);
        }
    }

private:
    std::atomic<int> arrived_{0};
    std::atomic<unsigned> generation_{0};
};

/// The end of a region: every member calls finish() as its last step.  The
/// others report and go on to libgomp's closing barrier; the calling thread
/// (number 0) waits for their reports first.
class QuietEnd {
public:
    void finish() noexcept {
        const int workers = omp_get_num_threads() - 1;
        if (workers <= 0) return;
        if (omp_get_thread_num() != 0) {
            done_.fetch_add(1, std::memory_order_release);
            done_.notify_one();
            return;
        }
        for (int seen = done_.load(std::memory_order_acquire); seen < workers;
             seen = done_.load(std::memory_order_acquire)) {
            done_.wait(seen, std::memory_order_acquire);
        }
    }

private:
    std::atomic<int> done_{0};
};

}  // namespace kelvo::core
