#pragma once
// The thread gate: how many threads a piece of parallel work gets.
//
// Every parallel region of the library, the OpenMP loops and the plain
// helper threads of the persistence engine and the sheaf builder alike,
// asks here for its team, so that one set of rules decides it:
//
//  1. The limit.  The OpenMP thread count (OMP_NUM_THREADS, or every core;
//     1 in a forked child and inside a parallel region) or the call's own
//     thread count, lowered to the processors this process may run on (its
//     affinity mask and a cgroup CPU quota) and to kMaxTeam.
//  2. The work.  A team member costs its wake-up, its share of the hand-out
//     and its wait at the closing barrier: tens of microseconds on a quiet
//     machine, a scheduler time slice when it has to wait for a core.  A
//     loop gets one thread per kTeamShareNs of its estimated one-thread
//     work.
//  3. The load.  Other work that keeps cores busy takes them away; a busy
//     machine has two more left aside (free_cores()).
//  4. The address space.  Before a region needs threads that do not exist
//     yet, half the room left under RLIMIT_AS (after a fixed reserve) must
//     hold their stacks and their malloc arenas, the other half staying for
//     the work itself; otherwise the region runs on the threads that exist, or
//     on the calling thread.  libgomp ends the process when it cannot start
//     a thread, and glibc when a new thread cannot get its thread-local
//     memory, so this is checked before, never discovered after.
//
// Results never depend on the team, so these rules decide speed only.
#include <cstddef>
#include <cstdint>

namespace kelvo::core {

/// Most threads any team gets, whatever OMP_NUM_THREADS or a call asks for.
inline constexpr int kMaxTeam = 256;

/// Least estimated one-thread work, in nanoseconds, that pays for one member
/// of a team.  Inputs of 10^3 points (well under a millisecond of distance
/// or neighbour work) stay on the calling thread.
inline constexpr double kTeamShareNs = 500000.0;

/// Processors this process may run on: its affinity mask, lowered to a
/// cgroup CPU quota (rounded up) where one is set; at least 1.
unsigned usable_cores() noexcept;

/// The limit of a region opened by the calling thread: `requested` when
/// positive, else omp_team(); lowered to usable_cores() and kMaxTeam; 1
/// inside a parallel region and in a forked child.
int team_limit(int requested = 0) noexcept;

/// Cores free for a team of `wanted` threads started by the calling thread
/// now, at most `wanted` and at least 1: the usable cores less those that
/// other work keeps busy, and less two more (one of fewer than four) when
/// other work keeps half a core or more busy over time (a member that has to wait for a core
/// holds the whole team up at the closing barrier).  Other work is the larger of two readings of
/// /proc/stat, which is read at most once per 5 ms for every thread of the
/// process: the threads of others running at that instant (procs_running
/// less this thread and its workers), and the usable processors' busy time
/// over the last 0.25-2 s less this process's own processor time (so work
/// that sleeps and wakes every few milliseconds counts too).
unsigned free_cores(unsigned wanted) noexcept;

/// The rule before the load is looked at: one thread per kTeamShareNs of
/// work (none for a NaN or negative estimate), at most `items` and `limit`,
/// at least 1.
int work_team(double work_ns, std::size_t items, int limit) noexcept;

/// The team of an OpenMP region about to be opened by the calling thread
/// with up to `wanted` threads: lowered to what the address space lets the
/// calling thread's libgomp pool grow to.  The region must then be opened
/// with exactly this num_threads (libgomp keeps one pool of workers per
/// thread that opens regions, and ends the workers a smaller team leaves
/// out; the gate follows that).
int omp_region_team(int wanted) noexcept;

/// The team of a parallel loop of `items` iterations that take about
/// `work_ns` nanoseconds on one thread in all, opened right after by the
/// calling thread: work_team() under team_limit(), lowered to free_cores()
/// and passed through omp_region_team().
int omp_team_for(double work_ns, std::size_t items) noexcept;

/// The team of an OpenMP region without a work estimate, opened right after
/// by the calling thread: team_limit(requested) lowered to free_cores()
/// (min(omp_team(), kMaxTeam) under FullTeams), through omp_region_team().
int omp_team_unsized(int requested = 0) noexcept;

/// The number of threads, the calling one included, of a group of plain
/// threads started now and joined before the work returns: at most `wanted`,
/// as many as the address space has room for (at least 1).
unsigned plain_team(unsigned wanted) noexcept;

/// Threads that could be started now with room left for each one's stack
/// and malloc arena, at most `wanted`: `wanted` without an address-space
/// limit.
unsigned startable_threads(unsigned wanted) noexcept;

/// Bytes of address space one new thread takes: its stack (OMP_STACKSIZE or
/// GOMP_STACKSIZE for OpenMP workers, else the default thread stack) and a
/// malloc arena reservation.
std::uint64_t thread_reservation(bool openmp_worker) noexcept;

/// For tests: while an object of this class exists (in any thread), loops
/// of at least two items get min(items, omp_team(), kMaxTeam) threads,
/// whatever their work, the load and the usable cores, so that small inputs
/// run the paths of large teams (the address-space rule still applies).
class FullTeams {
public:
    FullTeams() noexcept;
    ~FullTeams();
    FullTeams(const FullTeams&) = delete;
    FullTeams& operator=(const FullTeams&) = delete;
};

/// True while a FullTeams object exists, and in a process started with
/// KELVO_TEST_FULL_TEAMS=1 in its environment (the same switch for tests
/// that drive the library from Python).
bool full_teams() noexcept;

namespace gate_detail {

/// The rules as pure functions, for tests.

/// Cores of a cgroup CPU quota: ceil(quota / period); 0 for no quota
/// (quota < 0 or period <= 0).
unsigned quota_cores(std::int64_t quota_us, std::int64_t period_us) noexcept;

/// Parses cgroup v2 "cpu.max" ("max 100000" or "200000 100000"): the quota's
/// cores, 0 for none or malformed text.
unsigned parse_cpu_max(const char* text) noexcept;

/// New threads that fit in `room` bytes of address space when each takes
/// `per_thread`: they may take half of what is left after `reserve`, the
/// other half staying for the work they are started for; at most `wanted`.
unsigned threads_that_fit(std::uint64_t room, std::uint64_t per_thread, std::uint64_t reserve,
                          unsigned wanted) noexcept;

/// Parses an OpenMP stack size ("512K", "8M", "1G", "4096B", a bare
/// number in kilobytes); 0 when malformed.
std::uint64_t parse_stack_size(const char* text) noexcept;

/// free_cores() from its inputs: `usable` cores, `others` cores that other
/// work keeps busy, `shared` when more cores are left to it, a team of
/// `wanted`.
unsigned free_of(unsigned usable, long others, bool shared, unsigned wanted) noexcept;

/// The pool size the gate believes the calling thread's libgomp pool has
/// (1: no workers), and a way to forget it (tests).
int pool_size() noexcept;
void reset_pool() noexcept;

/// usable_cores() keeps its answer for a few milliseconds; tests that change
/// the affinity mask make it read the mask again.
void forget_usable_cores() noexcept;

}  // namespace gate_detail

}  // namespace kelvo::core
