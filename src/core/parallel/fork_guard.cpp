#include "core/parallel/fork_guard.hpp"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "core/parallel/gate_state.hpp"
#include "core/parallel/team_size.hpp"

namespace kelvo::core {

namespace {

using gate_state::ProcessGateV1;

// Runs in the child right after fork(), on its only thread: no other thread
// of the parent exists there, so whatever they held is released and what
// they promised or kept aside is dropped.
void after_fork_in_child() noexcept {
    gate_state::State& s = ProcessGateV1::state;
    s.forkedChild.store(true, std::memory_order_relaxed);

    // The spare slices of a pool that was growing: those no worker had
    // taken are still mapped (a worker counts its slice before it unmaps
    // it, so a slice counted but not yet unmapped stays: a leak, never a
    // second unmap of memory mapped again since).
    gate_state::GrowingSpare& g = s.growing;
    if (g.base != nullptr && g.taken != nullptr) {
        for (int i = std::max(0, g.taken->load(std::memory_order_relaxed)); i < g.slices; ++i) {
            ::munmap(g.base + static_cast<std::size_t>(i) * kSpareSliceBytes, kSpareSliceBytes);
        }
    }
    g = gate_state::GrowingSpare{};
    // The entry spare is known to be mapped only when no thread was between
    // unmapping and mapping it again.
    if (::pthread_mutex_trylock(&s.entryLock) == 0) {
        ::pthread_mutex_unlock(&s.entryLock);
    } else {
        s.entrySpare = nullptr;
    }

    s.growthLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    s.oneAtATime = PTHREAD_MUTEX_INITIALIZER;
    s.promiseLock = PTHREAD_MUTEX_INITIALIZER;
    s.promised = 0;
    s.entryLock = PTHREAD_MUTEX_INITIALIZER;
    s.loadLock = PTHREAD_MUTEX_INITIALIZER;
    s.loadStamp = INT64_MIN;  // read the load afresh
    const std::uint64_t sequence = s.loadSequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0) s.loadSequence.store(sequence + 1, std::memory_order_relaxed);
    // The child never opens a team of more than one thread.
    ProcessGateV1::thread = gate_state::ThreadRecord{};
}

// Registered as each module is loaded (the first one registers it).
[[maybe_unused]] const bool registered_at_load = (ensure_fork_handler(), true);

}  // namespace

void ensure_fork_handler() noexcept {
    std::atomic<int>& done = ProcessGateV1::state.forkHandler;
    if (done.load(std::memory_order_acquire) != 0) return;
    // No lock: a fork() while a thread waited on one would leave it held in
    // the child.  Two threads that register at once both register; the
    // handler is idempotent.
    if (::pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0) done.store(1, std::memory_order_release);
}

int omp_team() noexcept {
    ensure_fork_handler();
    if (in_forked_child()) return 1;
    return omp_get_max_threads();
}

bool in_forked_child() noexcept { return ProcessGateV1::state.forkedChild.load(std::memory_order_relaxed); }

}  // namespace kelvo::core
