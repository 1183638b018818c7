#pragma once
// Thread counts of OpenMP regions, safe across fork().
//
// The OpenMP runtime keeps a pool of worker threads that does not survive
// fork(): in a child process forked after the parent ran a parallel region, a
// region that asks for more than one thread waits forever for workers that
// no longer exist (multiprocessing's "fork" start method does exactly this).
// omp_team() is the thread count every parallel region of the library asks
// for (its num_threads clause): the runtime's default in the process that
// loaded the library, one thread in any process forked from it.  Results are
// the same for every thread count, so a forked child computes the same
// values on one thread.
//
// Nor does a lock survive fork() when another thread of the parent held it:
// the child has only the thread that forked.  One pthread_atfork child
// handler per process (registered when the first module is loaded) marks the
// child and resets the thread gate's process-wide state (gate_state.hpp):
// its locks, the room that the parent's threads had promised and the spare
// address space they had kept aside, so that nothing in the child waits for
// a thread of the parent.
namespace kelvo::core {

/// The thread count for a parallel region: 1 in a forked child, else
/// omp_get_max_threads().
int omp_team() noexcept;

/// True in a process forked (directly or not) from one that loaded the
/// library.
bool in_forked_child() noexcept;

/// Registers the child handler once per process; every entry to the gate
/// calls it, and so does each module when it is loaded.
void ensure_fork_handler() noexcept;

}  // namespace kelvo::core
