#include "core/parallel/fork_guard.hpp"

#include <omp.h>
#include <pthread.h>

#include <atomic>

namespace kelvo::core {

namespace {

std::atomic<bool> forked_child{false};

// Runs in the child right after fork(), on its only thread.
void mark_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

bool register_fork_handler() noexcept { return pthread_atfork(nullptr, nullptr, &mark_child) == 0; }

}  // namespace

int omp_team() noexcept {
    static const bool registered = register_fork_handler();
    (void)registered;
    if (forked_child.load(std::memory_order_relaxed)) {
        return 1;
    }
    return omp_get_max_threads();
}

bool in_forked_child() noexcept { return forked_child.load(std::memory_order_relaxed); }

}  // namespace kelvo::core
