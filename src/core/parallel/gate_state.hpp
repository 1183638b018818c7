#pragma once
// The thread gate's state, one per process.
//
// Every module carries its own copy of the gate's code, but the process has
// one OpenMP runtime with one pool of workers per thread that opens
// regions, and one address space: what the gate records of a thread's pool,
// the room promised to threads being started, the lock under which pools
// grow, the machine load reading and the fork mark must be the same for all
// modules.  They live in the two objects below, which GCC emits as unique
// symbols (STB_GNU_UNIQUE): the dynamic loader binds every module of the
// process to the first definition it loaded, even for modules loaded with
// RTLD_LOCAL, as Python loads extension modules.  The modules' export maps
// keep the symbols global (cmake/module_exports.map), and a module holding a
// unique symbol is never unloaded, so the state outlives no code it needs.
//
// Both objects are constant-initialised and trivially destructible: no
// module runs a constructor or destructor for them, whichever loads first.
// The version in the holder's name changes with the layout, so that modules
// of different builds in one process keep gates of their own rather than
// read each other's state wrongly.
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <type_traits>

namespace kelvo::core::gate_state {

/// What the gate knows of one thread: the size of its libgomp pool (1: no
/// workers) as the last region it opened with a team of two or more left
/// it, and when that region started.
struct ThreadRecord {
    int pool = 1;
    std::int64_t lastRegionNs = 0;
};

/// A reading of the machine's load (see machine_load() in team_size.cpp).
struct LoadReading {
    long running = -1;
    double busy = 0.0;         // others' busy processors over the window
    double machineBusy = 0.0;  // every process's, this one's included
    bool busyKnown = false;
};

/// The spare slices of the region whose pool is growing (at most one in the
/// process at a time), so that a forked child can give back those no worker
/// took.
struct GrowingSpare {
    char* base = nullptr;
    int slices = 0;
    std::atomic<int>* taken = nullptr;
};

struct State {
    // Registration of the fork handler: 0 not yet, 1 done.
    std::atomic<int> forkHandler{0};
    // Set in a child process forked from this one once the handler exists.
    std::atomic<bool> forkedChild{false};

    // FullTeams objects alive now.
    std::atomic<int> fullTeamObjects{0};

    // Pools grow one at a time (OmpRegion); recursive: a thread may plan a
    // second region before opening the first.
    pthread_mutex_t growthLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    GrowingSpare growing;  // guarded by growthLock
    // New workers of a growing pool make their thread-local blocks ready
    // one at a time.
    pthread_mutex_t oneAtATime = PTHREAD_MUTEX_INITIALIZER;

    // Address space promised to threads being started (ThreadRoom).
    pthread_mutex_t promiseLock = PTHREAD_MUTEX_INITIALIZER;
    std::uint64_t promised = 0;

    // The spare slice kept for native threads' first entry.
    pthread_mutex_t entryLock = PTHREAD_MUTEX_INITIALIZER;
    void* entrySpare = nullptr;

    // The address-space limit as last read (0: none), and when.
    std::atomic<std::uint64_t> limitBytes{0};
    std::atomic<std::int64_t> limitStamp{INT64_MIN};

    // The usable cores as last read, and when.
    std::atomic<unsigned> usableCores{1};
    std::atomic<std::int64_t> usableStamp{INT64_MIN};

    // The machine load: the reading of the holder of loadLock, and the copy
    // published for threads that find the lock taken (a sequence counter,
    // odd while a reading is being written, over atomic fields).
    pthread_mutex_t loadLock = PTHREAD_MUTEX_INITIALIZER;
    std::int64_t loadStamp = INT64_MIN;
    LoadReading last;
    std::int64_t windowStartNs = INT64_MIN;
    double windowStartTicks = 0.0;
    double windowStartOwn = 0.0;
    int windowMask = -1;
    std::atomic<std::uint64_t> loadSequence{0};
    std::atomic<long> publishedRunning{-1};
    std::atomic<double> publishedBusy{0.0};
    std::atomic<double> publishedMachineBusy{0.0};
    std::atomic<bool> publishedBusyKnown{false};

    // Spare mappings made for growing pools since the process started (for
    // tests: pools that stay as they are map none).
    std::atomic<std::uint64_t> spareMappings{0};
};

static_assert(std::is_trivially_destructible_v<State>);
static_assert(std::is_trivially_destructible_v<ThreadRecord>);

struct __attribute__((visibility("default"))) ProcessGateV1 {
    static constinit inline State state{};
    static constinit inline thread_local ThreadRecord thread{};
};

}  // namespace kelvo::core::gate_state
