// The thread gate: the team of every parallel region.  Its pure rules as
// tables (work shares, cgroup quotas, OpenMP stack sizes, threads that fit in
// the address space, the free cores), then the gate itself: teams capped by
// the usable cores and kMaxTeam, narrowed by the affinity mask, stopped by an
// address-space limit, and the calling thread's OpenMP pool as the gate
// records it.  Nothing here depends on the machine's load beyond bounds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "common/child_process.hpp"
#include "core/parallel/fork_guard.hpp"
#include "core/parallel/team_size.hpp"

// Address-space limits do not mix with sanitizer shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVO_GATE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVO_GATE_UNDER_SANITIZER 1
#endif
#endif

// A test that sets address-space limits starts with this: they do not mix
// with sanitizer shadow memory, nor with a hard limit of the runner's own.
#ifdef KELVO_GATE_UNDER_SANITIZER
#define SKIP_UNLESS_ADDRESS_SPACE_LIMITS_WORK() \
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory"
#else
#define SKIP_UNLESS_ADDRESS_SPACE_LIMITS_WORK()                                                              \
    do {                                                                                                     \
        rlimit current{};                                                                                    \
        ASSERT_EQ(getrlimit(RLIMIT_AS, &current), 0);                                                        \
        if (current.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the runner sets a hard address-space limit"; \
    } while (0)
#endif

namespace {

namespace gate = kelvo::core::gate_detail;
using kelvo::core::free_cores;
using kelvo::core::FullTeams;
using kelvo::core::kMaxTeam;
using kelvo::core::kTeamShareNs;
using kelvo::core::omp_team_for;
using kelvo::core::omp_team_unsized;
using kelvo::core::OmpRegion;
using kelvo::core::plain_team;
using kelvo::core::startable_threads;
using kelvo::core::team_limit;
using kelvo::core::thread_reservation;
using kelvo::core::ThreadRoom;
using kelvo::core::usable_cores;
using kelvo::core::work_team;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

/// Restores omp_set_num_threads on scope exit.
struct OmpThreads {
    int saved = omp_get_max_threads();
    explicit OmpThreads(int n) { omp_set_num_threads(n); }
    ~OmpThreads() { omp_set_num_threads(saved); }
};

using kelvo::test::wait_for;

/// VmSize of this process, read without allocating.
std::uint64_t vm_size() {
    char buf[128] = {};
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    const std::size_t got = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[got] = '\0';
    return std::strtoull(buf, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------- the rules

TEST(TeamSize, OneThreadPerShareOfWorkWithinTheLimitAndTheIterations) {
    struct Case {
        double shares;
        std::size_t items;
        int limit, team;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{0.0, 100, 4, 1}, {1.99, 100, 4, 1}, {2.0, 100, 4, 2}, {3.5, 100, 4, 3}, {4.0, 100, 4, 4},
                          {1e6, 100, 4, 4}, {1e6, 3, 4, 3},    {1e6, 1, 4, 1},   {1e6, 0, 4, 1},   {-5.0, 100, 4, 1},
                          {nan, 100, 4, 1}, {inf, 100, 4, 4},  {1e6, 100, 1, 1}, {1e6, 100, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(work_team(c.shares * kTeamShareNs, c.items, c.limit), c.team)
            << c.shares << " shares, " << c.items << " items, limit " << c.limit;
    }
}

TEST(ThreadGateRules, CgroupQuotaRoundsUpToWholeCores) {
    struct Case {
        std::int64_t quota, period;
        unsigned cores;
    };
    const Case cases[] = {
        {200000, 100000, 2}, {150000, 100000, 2}, {100001, 100000, 2}, {100000, 100000, 1},
        {50000, 100000, 1},  {1, 100000, 1},      {400000, 50000, 8},  {-1, 100000, 0},
        {0, 100000, 0},      {100000, 0, 0},      {100000, -5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::quota_cores(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
    }
    // A quota far beyond any machine neither wraps around nor reads as none.
    EXPECT_GE(gate::quota_cores(INT64_MAX, 1), 1024u);
}

TEST(ThreadGateRules, CpuMaxFileText) {
    struct Case {
        const char* text;
        unsigned cores;
    };
    const Case cases[] = {
        {"max 100000", 0},
        {"max 100000\n", 0},
        {"200000 100000", 2},
        {"200000 100000\n", 2},
        {"150000 100000", 2},
        {"50000 100000\n", 1},
        {"800000 100000", 8},
        {"", 0},
        {"\n", 0},
        {"garbage", 0},
        {"200000", 0},
        {"200000 ", 0},
        {"200000 x", 0},
        {"x 100000", 0},
        {"-1 100000", 0},
        {"200000 0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::parse_cpu_max(c.text), c.cores) << '"' << c.text << '"';
    }
    EXPECT_EQ(gate::parse_cpu_max(nullptr), 0u);
}

TEST(ThreadGateRules, OpenMpStackSizeText) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"512K", 512 * 1024},
        {"512k", 512 * 1024},
        {"8M", 8 * kMiB},
        {"8m", 8 * kMiB},
        {"1G", 1024 * kMiB},
        {"4096B", 4096},
        {"4096b", 4096},
        {"64", 64 * 1024},  // a bare number is in kilobytes
        {" 8 M ", 8 * kMiB},
        {"17179869183G", ((std::uint64_t{1} << 34) - 1) << 30},  // the largest whole count of GiB
        // Malformed: no number, a sign, a fraction, an unknown or a second
        // unit, trailing text, zero.
        {"", 0},
        {"M", 0},
        {"-1", 0},
        {"+8M", 0},
        {"1.5M", 0},
        {"8X", 0},
        {"8MB", 0},
        {"8M8", 0},
        {"0", 0},
        {"0K", 0},
        // Past 2^64 bytes: saturated, so that no thread ever fits it.
        {"17179869184G", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999999K", UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::parse_stack_size(c.text), c.bytes) << '"' << c.text << '"';
    }
    EXPECT_EQ(gate::parse_stack_size(nullptr), 0u);
    // No address space a process can have (2^47 bytes on x86-64) holds one.
    EXPECT_EQ(gate::threads_that_fit(std::uint64_t{1} << 47, gate::parse_stack_size("99999999999999999999999K"), 0, 8),
              0u);
}

TEST(ThreadGateRules, ThreadsThatFitInTheAddressSpaceLeft) {
    struct Case {
        std::uint64_t room, per_thread, reserve;
        unsigned wanted, fit;
    };
    const Case cases[] = {
        // Threads may take half of what is left beyond the reserve.
        {0, 10, 64, 8, 0},   // no room at all
        {50, 10, 64, 8, 0},  // room below the reserve
        {64, 10, 64, 8, 0},  // exactly the reserve
        {83, 10, 64, 8, 0},  // half the rest is less than one thread
        {84, 10, 64, 8, 1},  // one thread exactly
        {123, 10, 64, 8, 2},
        {124, 10, 64, 8, 3},   // three exactly
        {224, 10, 64, 8, 8},   // eight exactly
        {1000, 10, 64, 8, 8},  // capped at the threads wanted
        {1000, 10, 64, 0, 0},
        {65, 0, 64, 8, 8},  // threads that take nothing: all of them
        {64, 0, 64, 8, 0},  // but never without room beyond the reserve
        {UINT64_MAX, 1, 0, UINT_MAX, UINT_MAX},
        {UINT64_MAX, UINT64_MAX, 0, 8, 0},
        {UINT64_MAX, UINT64_MAX / 2, 0, 8, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::threads_that_fit(c.room, c.per_thread, c.reserve, c.wanted), c.fit)
            << "room " << c.room << ", per thread " << c.per_thread << ", reserve " << c.reserve << ", wanted "
            << c.wanted;
    }
}

TEST(ThreadGateRules, FreeCoresFromTheOthersRunning) {
    struct Case {
        unsigned usable;
        long others;
        bool shared;
        unsigned wanted, free;
    };
    const Case cases[] = {
        // Nobody else: the usable cores, within the team wanted.
        {8, 0, false, 4, 4},
        {8, 0, false, 8, 8},
        {8, 0, false, 16, 8},
        {2, 0, false, 2, 2},
        {1, 0, false, 4, 1},
        {8, -3, false, 4, 4},  // a count below our own threads reads as nobody else
        // A passing thread of others takes its core only.
        {8, 1, false, 8, 7},
        // Others that keep cores busy: their cores and two more (one more of
        // fewer than four).
        {8, 0, true, 8, 6},
        {8, 1, true, 8, 5},
        {8, 3, true, 8, 3},
        {8, 3, true, 2, 2},
        {4, 1, true, 2, 1},
        {3, 1, true, 2, 1},
        {3, 0, true, 3, 2},
        {8, 5, true, 8, 1},
        {8, 7, true, 8, 1},  // at least one
        {8, 100, true, 8, 1},
        {2, 1, true, 2, 1},
        {2, 0, true, 2, 1},
        {8, 0, false, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::free_of(c.usable, c.others, c.shared, c.wanted), c.free)
            << c.usable << " usable, " << c.others << " others, shared " << c.shared << ", " << c.wanted << " wanted";
    }
}

TEST(ThreadGateRules, BusyMachineGivesLargeLoopsATeamThatPays) {
    constexpr double ms = 1e6;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double work_ns;
        unsigned team, usable;
        long others;
        bool shared;
        unsigned expected;
        bool saturated = false;
    };
    const Case cases[] = {
        // A quiet machine, or others that only pass: the free cores, whatever the work.
        {200 * ms, 8, 8, 0, false, 8},
        {200 * ms, 8, 8, 1, false, 7},
        {3 * ms, 6, 8, 0, false, 6},
        // Busy, but under two shares of kBusyShareNs: the free cores less the margin.
        {7.9 * ms, 8, 8, 6, true, 1},
        {7.9 * ms, 8, 8, 3, true, 3},
        {nan, 8, 8, 6, true, 1},
        {-50 * ms, 8, 8, 6, true, 1},
        // Large: the free cores without the margin, or half the usable ones.
        {8 * ms, 8, 8, 6, true, 2},
        {12 * ms, 8, 8, 6, true, 3},
        {200 * ms, 8, 8, 6, true, 4},        // spin2 on eight cores: half of them
        {200 * ms, 8, 8, 8, true, 4},        // every core busy
        {200 * ms, 8, 8, 9, true, 4},        // more others than cores at an instant only
        {200 * ms, 8, 8, 9, true, 1, true},  // saturated: every member would wait
        {200 * ms, 8, 8, 100, true, 1, true},
        {200 * ms, 8, 8, 2, true, 6},  // the free cores are more than half
        {200 * ms, 8, 8, 1, true, 7},
        {200 * ms, 3, 8, 6, true, 3},  // never above the quiet-machine team
        {200 * ms, 1, 8, 6, true, 1},
        {1e300, 8, 8, 6, true, 4},
        // Few cores: half of two is one.
        {200 * ms, 2, 2, 2, true, 1},
        {200 * ms, 3, 3, 3, true, 2},
        {200 * ms, 4, 4, 4, true, 2},
        {200 * ms, 16, 16, 16, true, 8},
        {200 * ms, 16, 16, 17, true, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::busy_team(c.work_ns, c.team, c.usable, c.others, c.shared, c.saturated), c.expected)
            << c.work_ns / ms << " ms, team " << c.team << ", " << c.usable << " usable, " << c.others
            << " others, shared " << c.shared << ", saturated " << c.saturated;
    }
    // The margin team is never lowered: busy_team >= free_of for every input.
    for (unsigned usable : {1u, 2u, 4u, 8u}) {
        for (long others = 0; others <= 10; ++others) {
            for (unsigned team = 1; team <= usable; ++team) {
                for (double work : {0.0, 5 * ms, 9 * ms, 40 * ms, 500 * ms}) {
                    for (const bool saturated : {false, true}) {
                        const unsigned got = gate::busy_team(work, team, usable, others, true, saturated);
                        EXPECT_GE(got, gate::free_of(usable, others, true, team));
                        EXPECT_LE(got, team);
                    }
                }
            }
        }
    }
}

TEST(ThreadGateRules, OthersFillTheMachineWhenEveryCoreWasBusyAndManyMoreRun) {
    struct Case {
        unsigned usable;
        long instant;
        double others_busy, machine_busy;
        bool expected;
    };
    const Case cases[] = {
        // Three times the cores of spinning processes beside a process that
        // computes most of the time: others' own busy time is well below
        // the cores (this process took its share), the machine's is not.
        {8, 24, 5.0, 8.0, true},
        {8, 12, 4.0, 7.6, true},  // half as many again as the cores
        {8, 11, 4.0, 7.6, false},
        {8, 60, 7.9, 8.0, true},  // a machine at load 60
        // More than the cores at an instant: saturated only when others
        // alone kept every core busy.
        {8, 9, 7.6, 7.9, true},
        {8, 9, 7.0, 7.9, false},
        {8, 8, 7.9, 8.0, false},
        // Spinning and sleeping others pass the cores for a moment while
        // leaving cores idle over the window.
        {8, 16, 5.0, 6.0, false},
        {8, 40, 7.0, 7.4, false},
        // Few cores: half as many again, rounded up.
        {1, 2, 0.2, 1.0, true},
        {2, 3, 0.5, 2.0, true},
        {2, 2, 0.5, 2.0, false},
        {3, 5, 1.0, 3.0, true},
        {3, 4, 1.0, 3.0, false},
        // No reading.
        {8, 24, 0.0, std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate::saturated(c.usable, c.instant, c.others_busy, c.machine_busy), c.expected)
            << c.usable << " usable, " << c.instant << " running, others busy " << c.others_busy << ", machine "
            << c.machine_busy;
    }
}

TEST(ThreadGateRules, OnlyResultsBeyondTheMappingThresholdCountAsFresh) {
    EXPECT_EQ(gate::fresh_result_ns(0.0), 0.0);
    EXPECT_EQ(gate::fresh_result_ns(2000.0 * 2000 * 8), 0.0);  // 32 MB, under 32 MiB
    EXPECT_EQ(gate::fresh_result_ns(32.0 * 1024 * 1024), 0.0);
    EXPECT_DOUBLE_EQ(gate::fresh_result_ns(4000.0 * 4000 * 8), 4000.0 * 4000 * 8 * kelvo::core::kFreshByteNs);
}

// ----------------------------------------------------------------- the gate

/// Processors in the calling thread's affinity mask, counted here; 0 when
/// the mask does not fit a cpu_set_t.
unsigned mask_cores(cpu_set_t* mask) {
    CPU_ZERO(mask);
    if (sched_getaffinity(0, sizeof(cpu_set_t), mask) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(mask));
}

TEST(ThreadGate, TeamsNeverExceedTheUsableCoresNorTheMaximum) {
    cpu_set_t mask;
    const unsigned in_mask = mask_cores(&mask);
    const unsigned usable = usable_cores();
    EXPECT_GE(usable, 1u);
    if (in_mask > 0) {
        EXPECT_LE(usable, in_mask);
    }

    const OmpThreads threads(100000);
    const int thread_limit = omp_get_thread_limit() > 0 ? omp_get_thread_limit() : INT_MAX;
    const int cap = std::min({static_cast<int>(usable), kMaxTeam, thread_limit});
    EXPECT_EQ(team_limit(), cap);
    EXPECT_EQ(team_limit(100000), cap);
    EXPECT_EQ(team_limit(INT_MAX), cap);
    EXPECT_EQ(team_limit(1), 1);
    EXPECT_EQ(team_limit(2), std::min(2, cap));
    for (const int team :
         {omp_team_unsized().team(), omp_team_unsized(100000).team(), omp_team_for(1e15, 1000000).team()}) {
        EXPECT_GE(team, 1);
        EXPECT_LE(team, cap);
    }
    // Inside a region, regions of the library run on the thread that meets them.
    int nested_limit = -1, nested_team = -1;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        {
            nested_limit = team_limit(8);
            nested_team = OmpRegion(8).team();
        }
    }
    EXPECT_EQ(nested_limit, 1);
    EXPECT_EQ(nested_team, 1);
}

/// Restores the calling thread's affinity mask on scope exit.
struct AffinityGuard {
    cpu_set_t saved;
    bool ok;
    AffinityGuard() { ok = mask_cores(&saved) > 0; }
    ~AffinityGuard() {
        if (ok) sched_setaffinity(0, sizeof(cpu_set_t), &saved);
        kelvo::core::gate_detail::forget_usable_cores();
    }
};

TEST(ThreadGate, TheAffinityMaskBoundsTheTeams) {
    const AffinityGuard guard;
    if (!guard.ok) GTEST_SKIP() << "the affinity mask does not fit a cpu_set_t";
    const unsigned usable = usable_cores();
    const OmpThreads threads(8);
    int cpus[2] = {-1, -1};
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (CPU_ISSET(cpu, &guard.saved)) cpus[found++] = cpu;
    }

    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    gate::forget_usable_cores();
    EXPECT_EQ(usable_cores(), 1u);
    EXPECT_EQ(team_limit(), 1);
    EXPECT_EQ(team_limit(8), 1);
    EXPECT_EQ(free_cores(8), 1u);
    EXPECT_EQ(omp_team_unsized(8).team(), 1);
    EXPECT_EQ(omp_team_for(1e15, 1000000).team(), 1);

    if (cpus[1] >= 0) {
        // Two processors: two cores, unless a cgroup quota allows fewer, which
        // then bounds the whole mask as well.
        cpu_set_t two = one;
        CPU_SET(cpus[1], &two);
        ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
        gate::forget_usable_cores();
        EXPECT_EQ(usable_cores(), std::min(2u, usable));
        EXPECT_EQ(team_limit(8), static_cast<int>(std::min(2u, usable)));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(guard.saved), &guard.saved), 0);
    gate::forget_usable_cores();
    EXPECT_EQ(usable_cores(), usable);
}

/// Opens a region planned by `region` and returns the pool the gate then
/// records.
int open_region(const OmpRegion& region) {
#pragma omp parallel num_threads(region.team())
    { region.enter(); }
    return gate::pool_size();
}

TEST(ThreadGate, RegionRecordsTheCallingThreadsPoolOnceStarted) {
    rlimit as{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
    if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "the runner limits the address space";
    gate::reset_pool();
    EXPECT_EQ(gate::pool_size(), 1);
    // libgomp ends the workers a smaller team of two or more leaves out: the
    // pool follows every such team, larger or smaller; a team of one starts
    // and ends none.
    int before = 1;
    for (const auto& [wanted, pool] : {std::pair{4, 4}, {2, 2}, {6, 6}, {0, 6}, {1, 6}, {5, 5}}) {
        SCOPED_TRACE(wanted);
        const OmpRegion region(wanted);
        EXPECT_EQ(region.team(), std::max(1, wanted));
        EXPECT_EQ(gate::pool_size(), before) << "a plan alone records nothing";
        before = open_region(region);
        EXPECT_EQ(before, pool);
    }
    // A plan whose region never opens (an allocation in between failed)
    // leaves the record as it was.
    { const OmpRegion abandoned(8); }
    EXPECT_EQ(gate::pool_size(), 5);
    // Each thread that opens regions has a pool of its own.
    int other_before = 0, other_after = 0;
    std::thread([&] {
        other_before = gate::pool_size();
        other_after = open_region(OmpRegion(3));
    }).join();
    EXPECT_EQ(other_before, 1);
    EXPECT_EQ(other_after, 3);
    EXPECT_EQ(gate::pool_size(), 5);
    gate::reset_pool();
    EXPECT_EQ(gate::pool_size(), 1);
}

/// Threads of this process now.
int task_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// What the gate records follows what libgomp keeps: regions of one thread
// between large ones leave the pool, so the next large region starts no
// thread and maps no spare; a smaller team of two ends workers, and the
// next large region grows the pool again.
TEST(ThreadGate, RegionsOfOneThreadLeaveThePoolAndMapNoSpare) {
    rlimit as{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
    if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "the runner limits the address space";
    std::thread([] {  // a thread of its own: a pool libgomp has not made yet
        EXPECT_EQ(gate::pool_size(), 1);
        const std::uint64_t maps = gate::spare_mappings();
        const int threads = task_count();
        EXPECT_EQ(open_region(OmpRegion(4)), 4);
        EXPECT_EQ(gate::spare_mappings(), maps + 1) << "the first large region grows the pool";
        EXPECT_EQ(task_count(), threads + 3);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(open_region(OmpRegion(1)), 4);
            EXPECT_EQ(open_region(OmpRegion(4)), 4);
        }
        EXPECT_EQ(gate::spare_mappings(), maps + 1) << "the pool never had to grow again";
        EXPECT_EQ(task_count(), threads + 3) << "libgomp kept its workers";
        EXPECT_EQ(open_region(OmpRegion(2)), 2);
        EXPECT_EQ(open_region(OmpRegion(4)), 4);
        EXPECT_EQ(gate::spare_mappings(), maps + 2) << "a team of two ended two workers";
    })
        .join();
}

// A forked child waits for nothing the parent's other threads held at the
// fork: here a thread of the parent plans a region whose pool grows (it
// holds the process-wide growth lock and a promise of room, and has spare
// slices mapped) and has not opened it yet.  The child then runs regions,
// takes room and enters as a native caller, and the parent's promise is
// not counted there.
TEST(ThreadGate, ForkedChildWaitsForNothingTheParentsThreadsHeld) {
    rlimit as{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
    if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "the runner limits the address space";
    std::atomic<int> phase{0};
    std::thread holder([&] {
        const OmpRegion growing(4);  // this thread has no pool yet: it grows
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
    });
    while (phase.load() != 1) std::this_thread::yield();
    ASSERT_GT(gate::promised_bytes(), 0u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!kelvo::core::in_forked_child()) _exit(10);
        if (gate::promised_bytes() != 0) _exit(11);
        for (const OmpRegion& region : {omp_team_for(1e6 * kTeamShareNs, 1000), omp_team_unsized(4)}) {
            if (region.team() != 1) _exit(12);
            if (open_region(region) < 1) _exit(13);
        }
        if (team_limit(8) != 1 || free_cores(8) < 1) _exit(14);
        {
            ThreadRoom room;
            if (room.take(2, false) != 2) _exit(15);
        }
        if (!kelvo::core::enter_native_call()) _exit(16);
        _exit(0);
    }
    const int child = wait_for(pid, 30);
    phase = 2;
    holder.join();
    EXPECT_EQ(gate::promised_bytes(), 0u);
    EXPECT_EQ(child, 0) << "-1: the child hung; 10: not marked; 11: the parent's promise counted; 12-13: regions; "
                           "14: limits; 15: room; 16: native entry";
}

// In a forked child (which opens no region: it only asks the gate), an
// address-space limit of what the process maps now plus a little: no new
// thread fits, so teams are those of the threads that exist.  With room for
// a few threads, no more than fit are allowed.  The gate reads the limit on
// every call, so lifting it restores full teams.
TEST(ThreadGate, AddressSpaceLimitStopsNewThreads) {
    SKIP_UNLESS_ADDRESS_SPACE_LIMITS_WORK();
    // Without a limit every thread asked for may start.
    EXPECT_EQ(startable_threads(8), 8u);
    EXPECT_EQ(plain_team(8), 8u);
    EXPECT_EQ(plain_team(1), 1u);
    EXPECT_EQ(plain_team(0), 1u);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint64_t plain = thread_reservation(false), worker = thread_reservation(true);
        const auto limit_to = [](std::uint64_t bytes) {
            const rlimit lim{static_cast<rlim_t>(bytes), RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
        };
        const auto lift = [] {
            const rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
        };
        if (plain < kMiB || worker < kMiB) _exit(12);
        gate::set_pool(4);  // as after a region of four, with no limit

        limit_to(vm_size() + 16 * kMiB);
        if (startable_threads(8) != 0) _exit(20);
        if (plain_team(8) != 1) _exit(21);
        if (OmpRegion(4).team() != 4) _exit(22);  // the existing workers suffice
        if (OmpRegion(8).team() != 4) _exit(23);  // no room to grow: the existing ones
        if (gate::pool_size() != 4) _exit(24);
        gate::set_pool(2);
        if (OmpRegion(4).team() != 2) _exit(26);  // the two left out are gone
        gate::reset_pool();
        if (OmpRegion(8).team() != 1) _exit(27);
        if (gate::pool_size() != 1) _exit(28);

        // Room for eight and a half plain threads beyond what is mapped:
        // some start, never more than fit.
        lift();
        limit_to(vm_size() + 8 * plain + plain / 2);
        const unsigned some = startable_threads(16);
        if (some < 1 || some > 8) _exit(30);
        const unsigned team = plain_team(16);
        if (team < 2 || team > 9) _exit(31);
        {
            // Room promised to one caller is not there for the next, until
            // it is given back.
            ThreadRoom first;
            if (first.take(16, false) != some) _exit(33);
            if (gate::promised_bytes() != some * plain) _exit(34);
            const unsigned next = startable_threads(16);
            if (next >= some && some > 1) _exit(35);
            ThreadRoom second;
            if (second.take(16, false) != next) _exit(36);
            first.release();
            if (gate::promised_bytes() != next * plain) _exit(37);
        }
        if (gate::promised_bytes() != 0) _exit(38);
        lift();
        limit_to(vm_size() + 8 * worker + worker / 2);
        gate::reset_pool();
        const int region = OmpRegion(16).team();
        if (region < 2 || region > 9) _exit(32);

        lift();
        if (startable_threads(8) != 8) _exit(40);
        if (OmpRegion(16).team() != 16) _exit(41);
        if (gate::promised_bytes() != 0) _exit(42);  // every promise given back
        _exit(0);
    }
    EXPECT_EQ(wait_for(pid, 60), 0) << "-1: the child hung; 10-13: setup; 20-28: no room; 30-38: some room; "
                                       "40-42: the limit lifted";
}

// Eight callers at once under a limit with room for about eight plain
// threads: each checks and promises in one step, so together they are never
// granted more threads than the room holds.
TEST(ThreadGate, ConcurrentCallersNeverTogetherTakeMoreThanTheRoom) {
    SKIP_UNLESS_ADDRESS_SPACE_LIMITS_WORK();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr int kCallers = 8;
        std::atomic<int> phase{0}, taken{0};
        std::atomic<unsigned> granted{0};
        std::thread callers[kCallers];
        for (std::thread& c : callers) {
            c = std::thread([&] {
                while (phase.load() == 0) {
                }
                ThreadRoom room;
                granted += room.take(64, false);
                ++taken;
                while (taken.load() < kCallers) {  // every room held at once
                }
            });
        }
        const std::uint64_t plain = thread_reservation(false);
        const rlimit lim{static_cast<rlim_t>(vm_size() + 8 * plain + plain / 2), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
        const unsigned alone = startable_threads(64);
        if (alone < 1 || alone > 8) _exit(11);
        phase = 1;
        for (std::thread& c : callers) c.join();
        // The first caller gets what it would alone; all of them together
        // no more threads than the room holds (each check counts the others'
        // promises; without that, eight times as many).
        if (granted.load() < alone || granted.load() > 8) _exit(20);
        if (kelvo::core::gate_detail::promised_bytes() != 0) _exit(21);
        _exit(0);
    }
    EXPECT_EQ(wait_for(pid, 60), 0) << "-1: the child hung; 10-11: setup; 20: too many granted; 21: room kept";
}

// A stack that no mapping can hold (OMP_STACKSIZE=999999999999K) starts no
// worker, limit or not; an ordinary one does.
TEST(ThreadGateRules, StacksThatNoMappingHoldsAreRefused) {
    EXPECT_TRUE(gate::stack_mappable(8 * kMiB));
    EXPECT_FALSE(gate::stack_mappable(gate::parse_stack_size("999999999999K")));
    EXPECT_FALSE(gate::stack_mappable(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_FALSE(gate::stack_mappable(0));
}

// The load lowers a team, never raises it: the free cores are at least one
// and at most the team asked for, whatever else runs on the machine.
TEST(TeamSize, FreeCoresNeverExceedTheTeamAskedFor) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(free_cores(0), 1u);
    EXPECT_EQ(free_cores(1), 1u);
    for (unsigned wanted : {2u, 4u, cores, 4 * cores}) {
        const unsigned got = free_cores(wanted);
        EXPECT_GE(got, 1u);
        EXPECT_LE(got, std::min(wanted, usable_cores())) << wanted;
    }
    const OmpThreads threads(4);
    EXPECT_EQ(omp_team_for(0.5 * kTeamShareNs, 100).team(), 1);
    const int team = omp_team_for(1e6 * kTeamShareNs, 100).team();
    EXPECT_GE(team, 1);
    EXPECT_LE(team, 4);
    omp_set_num_threads(1);
    EXPECT_EQ(omp_team_for(1e6 * kTeamShareNs, 100).team(), 1);
}

TEST(TeamSize, FullTeamsGiveEveryLoopTheWholeTeamWhileOneLives) {
    const OmpThreads threads(4);
    {
        const FullTeams outer;
        EXPECT_EQ(omp_team_for(0.0, 100).team(), 4);
        EXPECT_EQ(omp_team_for(0.0, 3).team(), 3);
        EXPECT_EQ(omp_team_for(0.0, 1).team(), 1);
        EXPECT_EQ(omp_team_unsized().team(), 4);
        EXPECT_EQ(omp_team_unsized(3).team(), 3);
        // The helper teams of the persistence engine and the sheaf builder:
        // whatever the load and the usable cores.
        EXPECT_EQ(free_cores(4), 4u);
        EXPECT_EQ(free_cores(1000), static_cast<unsigned>(kMaxTeam));
        EXPECT_EQ(team_limit(), 4);
        EXPECT_EQ(team_limit(kMaxTeam), std::min(kMaxTeam, omp_get_thread_limit()));
        std::optional<FullTeams> inner(std::in_place);
        inner.reset();
        EXPECT_EQ(omp_team_for(0.0, 100).team(), 4) << "the outer object still lives";
        // Beyond the usable cores, but never beyond the maximum.
        omp_set_num_threads(100000);
        EXPECT_EQ(omp_team_for(0.0, 1000000).team(), kMaxTeam);
        EXPECT_EQ(omp_team_unsized().team(), kMaxTeam);
        omp_set_num_threads(4);
    }
    EXPECT_EQ(omp_team_for(0.0, 100).team(), 1);
    kelvo::core::gate_detail::reset_pool();
}

}  // namespace
