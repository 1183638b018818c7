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
// The first call registers a pthread_atfork child handler (once per copy of
// this code in the process); a process that never called it has never run a
// parallel region of the library, so its children need no mark.
namespace kelvo::core {

/// The thread count for a parallel region: 1 in a forked child, else
/// omp_get_max_threads().
int omp_team() noexcept;

/// True in a process forked (directly or not) from one that called
/// omp_team().
bool in_forked_child() noexcept;

}  // namespace kelvo::core
