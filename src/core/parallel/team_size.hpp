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
//     machine has two more left aside (free_cores()).  A loop large enough
//     to give every member kBusyShareNs of estimated work (a scheduler time
//     slice and more) still takes the cores others leave free without that
//     margin, or half the usable ones unless others fill the machine
//     (gate_detail::busy_team(), gate_detail::saturated()): a member that
//     waits for a core then costs a small part of its work.
//  4. The address space.  Before a region needs threads that do not exist
//     yet, half the room left under RLIMIT_AS (after a fixed reserve, and
//     less what other callers have promised to the threads they are
//     starting) must hold their stacks and their malloc arenas, the other
//     half staying for the work itself; otherwise the region runs on the
//     threads that exist, or on the calling thread.  Without a limit, an
//     OpenMP stack size that no mapping can hold allows no new worker
//     either.  libgomp ends the process when it cannot start a thread, and
//     glibc when a thread cannot get its thread-local memory, so this is
//     checked before, never discovered after.
//
// Results never depend on the team, so these rules decide speed only.
//
// The gate's state is the process's, not a module's (gate_state.hpp): what
// it records of each thread's libgomp pool, the room promised to starting
// threads and the lock under which pools grow are shared by every module
// loaded, since they share one OpenMP runtime and one address space.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelvo::core {

/// Most threads any team gets, whatever OMP_NUM_THREADS or a call asks for.
inline constexpr int kMaxTeam = 256;

/// Address space kept, per worker of a growing pool, for the worker's
/// thread-local blocks (see OmpRegion).
inline constexpr std::size_t kSpareSliceBytes = std::size_t{1} << 20;

/// Least estimated one-thread work, in nanoseconds, that pays for one member
/// of a team.  Inputs of 10^3 points (well under a millisecond of distance
/// or neighbour work) stay on the calling thread.
inline constexpr double kTeamShareNs = 500000.0;

/// Least estimated one-thread work, in nanoseconds, of every member of a
/// team larger than the free cores on a machine that other work keeps busy.
/// A member there may wait a scheduler time slice (a few milliseconds) for
/// a core, and the team's end waits for it; with four times that much work
/// each (the estimates are lower bounds: the loops take 1.4-5 times theirs
/// on one thread), the wait is a small part.  Calls of a few milliseconds
/// (kNN of 10^4 points, dense matrices of 2000 points) stay within the free
/// cores; calls of tens of milliseconds and more get a team that pays.
inline constexpr double kBusyShareNs = 4000000.0;

/// Results larger than this come from memory the system maps afresh for
/// every call (glibc's malloc serves every block above its largest mmap
/// threshold, 32 MiB, by a mapping of its own), whose first touch a loop
/// pays for as it writes: about kFreshByteNs a byte (measured: 128 MiB of
/// fresh float64 in 32 ms on one thread), beyond the work estimate.
inline constexpr double kFreshResultBytes = 32.0 * 1024 * 1024;
inline constexpr double kFreshByteNs = 0.2;

/// Processors this process may run on: its affinity mask, lowered to a
/// cgroup CPU quota (rounded up) where one is set; at least 1.
unsigned usable_cores() noexcept;

/// The limit of a region opened by the calling thread: `requested` when
/// positive, else omp_team(); lowered to usable_cores() (not under
/// FullTeams) and kMaxTeam; 1 inside a parallel region and in a forked
/// child.
int team_limit(int requested = 0) noexcept;

/// Cores free for a team of `wanted` threads started by the calling thread
/// now, at most `wanted` and at least 1 (`wanted` itself, up to kMaxTeam,
/// under FullTeams): the usable cores less those that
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

/// Address space promised to threads that are being started, process-wide.
///
/// Every caller that means to start threads takes its room here first, and
/// the room taken stays promised until the object is destroyed, after the
/// threads exist (their stacks are then part of what the process maps) and
/// have done their work (and so taken their malloc arenas and thread-local
/// blocks).  Each check subtracts what others hold, and check and promise are
/// one step under a lock: callers on many threads at once never together
/// start more threads than the address space holds.  Without an
/// address-space limit the room is promised all the same (everything fits),
/// so that a limit set while threads are being started finds them counted.
class ThreadRoom {
public:
    ThreadRoom() noexcept = default;
    ~ThreadRoom() { release(); }
    ThreadRoom(const ThreadRoom&) = delete;
    ThreadRoom& operator=(const ThreadRoom&) = delete;

    /// Promises room for up to `wanted` more threads (OpenMP workers when
    /// `openmp_workers`, else plain threads) and returns how many fit: at
    /// most `wanted`, 0 when none does.
    unsigned take(unsigned wanted, bool openmp_workers) noexcept;

    /// Gives back everything taken.
    void release() noexcept;

private:
    std::uint64_t bytes_ = 0;
};

/// One OpenMP region opened by the calling thread right after: its team and
/// the room of the workers it starts.
///
///     core::OmpRegion region = core::omp_team_for(work_ns, items);
///     #pragma omp parallel num_threads(region.team())
///     {
///         region.enter();
///         ...
///     }
///
/// The team is what the address space lets the calling thread's libgomp pool
/// grow to (the pool as the gate recorded it, plus the new workers that fit,
/// promised through a ThreadRoom until the object is destroyed).  A growing
/// pool also maps a small inaccessible spare per worker (kSpareSliceBytes),
/// which each worker unmaps right before it makes its thread-local blocks
/// ready: an address-space limit set after the check (which the promise
/// cannot bind) counts the spare as used, so the worker's blocks find room
/// even when the workers started before it took all the rest for their
/// malloc arenas (glibc then falls back to mapping the block alone).  A pool that
/// grows does so alone in the process: from the check until the region has
/// started and its new workers have their thread-local blocks, other regions
/// wait before they start (growing or not).  The pool is recorded only by
/// enter() in the region's thread 0, so a plan whose region never opens (an
/// allocation in between failed) leaves the record as it was, and only for
/// a team of two or more: libgomp starts and ends no worker for a team of
/// one.  In a forked child a region of one thread takes no lock.
/// The region must be opened with exactly team() threads: libgomp keeps one
/// pool of workers per thread that opens regions and ends the workers a
/// smaller team leaves out, and the gate follows that.
class OmpRegion {
public:
    /// A region of up to `wanted` threads; 1 inside a parallel region.
    explicit OmpRegion(int wanted) noexcept;
    ~OmpRegion();
    OmpRegion(const OmpRegion&) = delete;
    OmpRegion& operator=(const OmpRegion&) = delete;

    int team() const noexcept { return team_; }

    /// Called first by every thread of the region: makes the thread's
    /// thread-local blocks ready (prepare_thread) and, in thread 0 of a
    /// region that is not nested, records the pool it started with.
    void enter() const noexcept;

private:
    /// Unmaps the spare slices no worker took.
    void drop_spares() const noexcept;

    int team_ = 1;
    bool records_ = false;
    mutable bool growing_ = false;              // holds the pool-growth lock (thread 0 only)
    mutable std::atomic<bool> started_{false};  // every worker exists
    mutable std::atomic<int> ready_{0};         // workers with their blocks ready
    // Spare address space of a growing pool: one slice per worker, mapped
    // (inaccessible) at the check and unmapped by each worker right before
    // it makes its thread-local blocks ready.
    char* spare_ = nullptr;
    int spare_slices_ = 0;
    mutable std::atomic<int> spare_taken_{0};
    ThreadRoom room_;
};

/// The region of a parallel loop of `items` iterations that take about
/// `work_ns` nanoseconds on one thread in all, opened right after by the
/// calling thread: work_team() under team_limit(), lowered to free_cores(),
/// or on a busy machine to gate_detail::busy_team() (which counts the first
/// touch of a fresh result of `result_bytes`), as an OmpRegion.
OmpRegion omp_team_for(double work_ns, std::size_t items, double result_bytes = 0.0) noexcept;

/// The region of an OpenMP region without a work estimate, opened right
/// after by the calling thread: team_limit(requested) lowered to
/// free_cores() (min(omp_team(), kMaxTeam) under FullTeams), as an OmpRegion.
OmpRegion omp_team_unsized(int requested = 0) noexcept;

/// The number of threads, the calling one included, that a group of plain
/// threads started now could have: at most `wanted`, as many as the address
/// space has room for (at least 1).  Only a look: a group that starts its
/// threads takes their room with a ThreadRoom.
unsigned plain_team(unsigned wanted) noexcept;

/// Threads that could be started now with room left for each one's stack
/// and malloc arena, less the room others have promised, at most `wanted`:
/// `wanted` without an address-space limit.  Only a look, like plain_team().
unsigned startable_threads(unsigned wanted) noexcept;

/// Makes the calling thread's thread-local blocks ready: the C++ runtime's
/// (exception state), this module's and that of the module whose copy of the
/// gate state the process uses.  glibc allocates them on a thread's
/// first use and ends the process ("cannot allocate memory for thread-local
/// data") when it cannot, so entry points and new threads call this before
/// anything takes memory.
void prepare_thread() noexcept;

/// For an entry point called by native threads: false when an address-space
/// limit leaves less than a few megabytes, in which case the caller reports
/// a lack of memory without touching anything; otherwise prepare_thread()
/// and true.  A thread's first entry frees a process-wide spare slice
/// (kSpareSliceBytes, mapped again after) while it makes its blocks ready,
/// so that callers entering while a limit is being set find room for them;
/// later entries of the same thread skip that step.
bool enter_native_call() noexcept;

/// Bytes of address space one new thread takes: its stack (OMP_STACKSIZE or
/// GOMP_STACKSIZE for OpenMP workers, else the default thread stack) and a
/// malloc arena reservation; UINT64_MAX when that does not fit 64 bits.
std::uint64_t thread_reservation(bool openmp_worker) noexcept;

/// For tests: while an object of this class exists (in any thread), loops
/// of at least two items get min(items, omp_team(), kMaxTeam) threads,
/// whatever their work, the load and the usable cores, and so do the teams
/// decided by team_limit() and free_cores() (the persistence engine's and
/// the sheaf builder's helpers), so that small inputs run the paths of large
/// teams (the address-space rule still applies).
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

/// The team of a loop on `usable` cores of which other work keeps `others`
/// busy (`shared`: others keep the machine busy over time, as free_cores()
/// judges), whose quiet-machine team is `team` (work_team()) and whose
/// estimated one-thread work, fresh result included, is `work_ns`:
///  * free_of(usable, others, shared, team), the free cores less the margin;
///  * on a shared machine, when that work gives at least two members
///    kBusyShareNs each, the larger of that and as many members as there are
///    such shares, at most `team` and at most the larger of the free cores
///    without the margin and, unless others fill the machine (`saturated`,
///    as gate_detail::saturated() judges), half the usable cores (rounded
///    up).
/// Measured on eight cores beside 5-6 spinning processes and beside 16 that
/// spin and sleep 2-20 ms: kNN of 10^5 points and a 4000 x 16 matrix took
/// 0.46-0.66x their one-thread time on 2-4 threads, 0.57-1.18x on eight.
unsigned busy_team(double work_ns, unsigned team, unsigned usable, long others, bool shared, bool saturated) noexcept;

/// The estimated time of first touching a result of `bytes`: kFreshByteNs a
/// byte when it is larger than kFreshResultBytes, else 0.
double fresh_result_ns(double bytes) noexcept;

/// Whether others fill a machine of `usable` cores, so that busy_team()
/// gives up half the cores: over the last window every usable core was busy
/// (`machine_busy`, this process's own work included, at least usable - 0.5
/// processors), and at this instant others run `instant` threads: half as
/// many again as the cores, or more than the cores while others alone kept
/// them busy (`others_busy`).  Where the kernel shares the cores among
/// sessions (autogroup), a team of t threads on cores each shared with n
/// others' sessions gets about t / (t n + 1) of a core more than one thread
/// would: nothing worth a team's waits.  The machine's own busy time, not
/// others' alone, since a process that computes most of the time takes its
/// share of a full machine's time from them.  Others that spin and sleep for
/// milliseconds pass the cores for a moment while leaving part of them idle
/// over time, which the window sees; three times the cores of spinning
/// processes (or a machine at load 60 on eight cores) pass both.
bool saturated(unsigned usable, long instant, double others_busy, double machine_busy) noexcept;

/// The pool size the gate believes the calling thread's libgomp pool has
/// (1: no workers); a way to forget it, and to record one as a region that
/// started with `size` threads would (tests that open no region).
int pool_size() noexcept;
void reset_pool() noexcept;
void set_pool(int size) noexcept;

/// Spare mappings made for growing pools in the process so far (a region
/// whose pool is as large as its team maps none).
std::uint64_t spare_mappings() noexcept;

/// Bytes promised to threads being started, process-wide (ThreadRoom).
std::uint64_t promised_bytes() noexcept;

/// Whether one stack of `bytes` can be mapped now, as glibc maps thread
/// stacks (an inaccessible reservation made writable but for its guard page).
bool stack_mappable(std::uint64_t bytes) noexcept;

/// usable_cores() keeps its answer for a few milliseconds; tests that change
/// the affinity mask make it read the mask again.
void forget_usable_cores() noexcept;

}  // namespace gate_detail

}  // namespace kelvo::core
