#pragma once
// Team sizes of OpenMP loops, by the work they have.
//
// Waking the members of an OpenMP team, handing them work and waiting for
// the last of them at the closing barrier costs tens of microseconds on a
// quiet machine, and a whole scheduler time slice when a member has to wait
// for a core.  A loop that gives its threads less work than that runs
// slower on many threads than on one.  Each parallel loop therefore
// estimates the time its iterations take on one thread (a lower estimate,
// from measured costs per pair or per row) and runs on one thread per
// kTeamShareNs of it, at most omp_team().  Results never depend on the
// number of threads, so the estimate decides speed only.
#include <cstddef>

namespace kelvo::core {

/// Least work, in nanoseconds of one thread's time, that pays for one
/// member of a team: waking a sleeping team costs tens of microseconds, a
/// tenth of this or less, and inputs of 10^3 points (well under a
/// millisecond of distance or neighbour work) stay on the calling thread.
inline constexpr double kTeamShareNs = 500000.0;

/// The thread count of a parallel loop of `items` iterations that take
/// about `work_ns` nanoseconds on one thread in all: work_team(work_ns,
/// items, omp_team()) (1 in a forked child), lowered to free_cores().  The
/// first call in the process, and the first after omp_team() grows, gives
/// the whole omp_team() whatever the work, as every loop did before teams
/// followed the work: its loop starts every OpenMP worker and runs the
/// library's code on each, so that later teams reuse prepared threads.
/// libgomp ends the process when it cannot start a thread, and glibc when a
/// thread cannot get its thread-local memory, which an address-space limit
/// set after the first call would otherwise bring about.
int omp_team_for(double work_ns, std::size_t items) noexcept;

/// The rule before the load is looked at: one thread per kTeamShareNs of
/// work (none for a NaN or negative estimate), at most `items` and `limit`,
/// at least 1.
int work_team(double work_ns, std::size_t items, int limit) noexcept;

/// Cores free for a team of `wanted` threads started by the calling thread
/// right now, at most `wanted`: the online processors minus the threads of
/// other processes that are running or ready to run (at least 1, the
/// calling thread's own).  On a loaded machine a team member would queue
/// behind other work, and a parallel step waits for its slowest member.
/// Threads of this process do not count: the calling thread is one of the
/// cores, and the OpenMP workers of an earlier region keep running for a
/// few milliseconds after it while they wait for the next one.  /proc/stat
/// is read once (about 5 us) and this process's threads are looked at only
/// when the machine looks too busy for `wanted`; without /proc every core
/// counts as free.
unsigned free_cores(unsigned wanted) noexcept;

/// For tests: while an object of this class exists (in any thread),
/// omp_team_for() gives every loop of at least two items min(items,
/// omp_team()) threads, so that small inputs run the paths of large teams.
class FullTeams {
public:
    FullTeams() noexcept;
    ~FullTeams();
    FullTeams(const FullTeams&) = delete;
    FullTeams& operator=(const FullTeams&) = delete;
};

}  // namespace kelvo::core
