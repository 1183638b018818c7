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
// read each other's state wrongly; the checks next to the holder hold the
// layout's figures, so a change that keeps the old name does not build.
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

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

// The layout ProcessGateV1 stands for.  Modules of different builds bind to
// one copy of the state by its name alone, so a layout under an old name
// would have them read each other's fields wrongly: any change below
// (a field added, removed, moved or retyped) must come with a new version
// in the holder's name.  Everywhere the number of fields and their types are
// checked; the byte figures (sizes, alignments and offsets) are those of
// x86-64 Linux with glibc (pthread_mutex_t: 40 bytes, aligned to 8) and are
// checked only there.  tests/cpp/core/gate_layout_check.cmake proves that a
// changed layout does not build.
namespace layout {

#define KELVO_GATE_RENAME                                                                                      \
    ": the layout of the shared thread gate changed, so give its holder a new version: rename ProcessGateV1 "  \
    "to ProcessGateV2 here, in cmake/module_exports.map and in tests/python/modules/test_modules_startup.py, " \
    "and write the new figures into these checks (src/core/parallel/gate_state.hpp)"
#if defined(__x86_64__) && defined(__LP64__) && defined(__linux__) && defined(__GLIBC__)
#define KELVO_GATE_BYTES(figure, expected) ((figure) == (expected))
#else
#define KELVO_GATE_BYTES(figure, expected) true
#endif
#define KELVO_GATE_STRUCT(S, fields, size, align)                                           \
    static_assert(std::is_standard_layout_v<S> && fieldCount<S>() == (fields),              \
                  "gate_state::" #S " no longer has " #fields " fields" KELVO_GATE_RENAME); \
    static_assert(KELVO_GATE_BYTES(sizeof(S), size) && KELVO_GATE_BYTES(alignof(S), align), \
                  "gate_state::" #S " is no longer " #size " bytes aligned to " #align KELVO_GATE_RENAME)
#define KELVO_GATE_FIELD(S, f, T, at)                                                        \
    static_assert(std::is_same_v<decltype(S::f), T> && KELVO_GATE_BYTES(offsetof(S, f), at), \
                  "gate_state::" #S "::" #f " is no longer of type " #T " at byte " #at KELVO_GATE_RENAME)

/// Stands for any field's value in an aggregate initialisation (never called).
struct AnyField {
    template <class T>
    operator T() const noexcept;
};

template <class S, std::size_t... I>
constexpr bool initialisableFrom(std::index_sequence<I...>) {
    return requires { S{(static_cast<void>(I), AnyField{})...}; };
}

/// The number of fields of the aggregate S: it takes up to that many
/// initialisers and no more.
template <class S, std::size_t N = 0>
constexpr std::size_t fieldCount() {
    if constexpr (initialisableFrom<S>(std::make_index_sequence<N + 1>{})) {
        return fieldCount<S, N + 1>();
    } else {
        return N;
    }
}

KELVO_GATE_STRUCT(ThreadRecord, 2, 16, 8);
KELVO_GATE_FIELD(ThreadRecord, pool, int, 0);
KELVO_GATE_FIELD(ThreadRecord, lastRegionNs, std::int64_t, 8);

KELVO_GATE_STRUCT(LoadReading, 4, 32, 8);
KELVO_GATE_FIELD(LoadReading, running, long, 0);
KELVO_GATE_FIELD(LoadReading, busy, double, 8);
KELVO_GATE_FIELD(LoadReading, machineBusy, double, 16);
KELVO_GATE_FIELD(LoadReading, busyKnown, bool, 24);

KELVO_GATE_STRUCT(GrowingSpare, 3, 24, 8);
KELVO_GATE_FIELD(GrowingSpare, base, char*, 0);
KELVO_GATE_FIELD(GrowingSpare, slices, int, 8);
KELVO_GATE_FIELD(GrowingSpare, taken, std::atomic<int>*, 16);

KELVO_GATE_STRUCT(State, 27, 408, 8);
KELVO_GATE_FIELD(State, forkHandler, std::atomic<int>, 0);
KELVO_GATE_FIELD(State, forkedChild, std::atomic<bool>, 4);
KELVO_GATE_FIELD(State, fullTeamObjects, std::atomic<int>, 8);
KELVO_GATE_FIELD(State, growthLock, pthread_mutex_t, 16);
KELVO_GATE_FIELD(State, growing, GrowingSpare, 56);
KELVO_GATE_FIELD(State, oneAtATime, pthread_mutex_t, 80);
KELVO_GATE_FIELD(State, promiseLock, pthread_mutex_t, 120);
KELVO_GATE_FIELD(State, promised, std::uint64_t, 160);
KELVO_GATE_FIELD(State, entryLock, pthread_mutex_t, 168);
KELVO_GATE_FIELD(State, entrySpare, void*, 208);
KELVO_GATE_FIELD(State, limitBytes, std::atomic<std::uint64_t>, 216);
KELVO_GATE_FIELD(State, limitStamp, std::atomic<std::int64_t>, 224);
KELVO_GATE_FIELD(State, usableCores, std::atomic<unsigned>, 232);
KELVO_GATE_FIELD(State, usableStamp, std::atomic<std::int64_t>, 240);
KELVO_GATE_FIELD(State, loadLock, pthread_mutex_t, 248);
KELVO_GATE_FIELD(State, loadStamp, std::int64_t, 288);
KELVO_GATE_FIELD(State, last, LoadReading, 296);
KELVO_GATE_FIELD(State, windowStartNs, std::int64_t, 328);
KELVO_GATE_FIELD(State, windowStartTicks, double, 336);
KELVO_GATE_FIELD(State, windowStartOwn, double, 344);
KELVO_GATE_FIELD(State, windowMask, int, 352);
KELVO_GATE_FIELD(State, loadSequence, std::atomic<std::uint64_t>, 360);
KELVO_GATE_FIELD(State, publishedRunning, std::atomic<long>, 368);
KELVO_GATE_FIELD(State, publishedBusy, std::atomic<double>, 376);
KELVO_GATE_FIELD(State, publishedMachineBusy, std::atomic<double>, 384);
KELVO_GATE_FIELD(State, publishedBusyKnown, std::atomic<bool>, 392);
KELVO_GATE_FIELD(State, spareMappings, std::atomic<std::uint64_t>, 400);

#undef KELVO_GATE_FIELD
#undef KELVO_GATE_STRUCT
#undef KELVO_GATE_BYTES
#undef KELVO_GATE_RENAME

}  // namespace layout

struct __attribute__((visibility("default"))) ProcessGateV1 {
    static constinit inline State state{};
    static constinit inline thread_local ThreadRecord thread{};
};

}  // namespace kelvo::core::gate_state
