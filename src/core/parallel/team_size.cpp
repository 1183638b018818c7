#include "core/parallel/team_size.hpp"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "core/parallel/fork_guard.hpp"
#include "core/parallel/gate_state.hpp"

namespace kelvo::core {

namespace {

/// The process's gate state, shared by every module (gate_state.hpp).
gate_state::State& shared() noexcept { return gate_state::ProcessGateV1::state; }

/// What the gate knows of the calling thread's libgomp pool, shared by
/// every module: recorded once a region of two or more threads had started
/// (a region of one leaves the pool as it was).
gate_state::ThreadRecord& this_thread() noexcept { return gate_state::ProcessGateV1::thread; }

/// One variable of this module's own thread-local block, which
/// prepare_thread() touches.
thread_local int tl_module_block = 0;

/// Holds a process-wide lock of the gate state for a scope (taken here, or
/// already taken by the caller: std::adopt_lock).
class Locked {
public:
    explicit Locked(pthread_mutex_t& lock) noexcept : lock_(lock) { ::pthread_mutex_lock(&lock_); }
    Locked(pthread_mutex_t& lock, std::adopt_lock_t) noexcept : lock_(lock) {}
    ~Locked() { ::pthread_mutex_unlock(&lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& lock_;
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

/// A malloc arena of a new thread: glibc reserves 64 MiB of address space
/// per arena on 64-bit systems (and briefly twice that to align it, which
/// the fixed reserve below covers).
constexpr std::uint64_t kArenaBytes = 64 * kMiB;

/// Address space kept free whatever the team: the arena alignment above and
/// room for the work itself.
constexpr std::uint64_t kReserveBytes = 64 * kMiB;

/// Least room under an address-space limit for a native entry point to go
/// on: its thread-local blocks, and a first allocation of its work.
constexpr std::uint64_t kEntryRoomBytes = 4 * kMiB;

/// How long after a region its OpenMP workers may still spin, waiting for
/// the next one (libgomp's default spin count takes a few milliseconds).
constexpr std::int64_t kSpinWindowNs = 20'000'000;

/// How long one reading of the machine's running threads is shared.
constexpr std::int64_t kLoadTtlNs = 5'000'000;

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Reads at most size - 1 bytes of a file into buf (NUL-terminated); the
/// count read, -1 when the file cannot be read.
long read_small_file(const char* path, char* buf, std::size_t size) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t got = 0;
    while (got + 1 < size) {
        const ssize_t r = ::read(fd, buf + got, size - 1 - got);
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    buf[got] = '\0';
    return static_cast<long>(got);
}

/// The calling thread's affinity mask, for the load reading below.
struct CpuMask {
    cpu_set_t* set = nullptr;
    std::size_t bytes = 0;
    int count = 0;
    CpuMask() noexcept {
        for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
            set = CPU_ALLOC(cpus);
            if (set == nullptr) return;
            bytes = CPU_ALLOC_SIZE(cpus);
            CPU_ZERO_S(bytes, set);
            if (::sched_getaffinity(0, bytes, set) == 0) {
                count = CPU_COUNT_S(bytes, set);
                return;
            }
            CPU_FREE(set);
            set = nullptr;
            if (errno != EINVAL) return;
        }
    }
    ~CpuMask() {
        if (set != nullptr) CPU_FREE(set);
    }
    CpuMask(const CpuMask&) = delete;
    CpuMask& operator=(const CpuMask&) = delete;
    bool has(long cpu) const noexcept {
        return set == nullptr || (cpu >= 0 && static_cast<std::size_t>(cpu) < bytes * 8 &&
                                  CPU_ISSET_S(static_cast<std::size_t>(cpu), bytes, set));
    }
};

/// One reading of /proc/stat: procs_running (threads of every process that
/// are running or ready to run, -1 when unknown) and the busy time, in clock
/// ticks, of the processors in `mask` (-1 when unknown).
struct StatReading {
    long running = -1;
    double busyTicks = -1.0;
};

/// Reads /proc/stat a line at a time through a fixed buffer: on large
/// machines its interrupt lines run to tens of kilobytes, which are skipped
/// without being held.
StatReading read_stat(const CpuMask& mask) noexcept {
    StatReading out;
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    constexpr std::size_t kLine = 512;
    char block[4096];
    char line[kLine];
    std::size_t length = 0;
    bool overlong = false;
    double busy = 0.0;
    bool sawCpu = false;
    const auto finish = [&]() noexcept {
        line[length] = '\0';
        if (!overlong) {
            if (std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
                char* p = nullptr;
                const long cpu = std::strtol(line + 3, &p, 10);
                if (mask.has(cpu)) {
                    // user nice system idle iowait irq softirq steal ...
                    double field[8] = {};
                    for (double& f : field) f = std::strtod(p, &p);
                    busy += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
                    sawCpu = true;
                }
            } else if (std::strncmp(line, "procs_running ", 14) == 0) {
                out.running = std::strtol(line + 14, nullptr, 10);
            }
        }
        length = 0;
        overlong = false;
    };
    for (;;) {
        const ssize_t r = ::read(fd, block, sizeof(block));
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            if (block[i] == '\n') {
                finish();
            } else if (length + 1 < kLine) {
                line[length++] = block[i];
            } else {
                overlong = true;
            }
        }
        if (out.running >= 0) break;  // procs_running comes after every cpu line
    }
    if (length > 0) finish();
    ::close(fd);
    if (sawCpu) out.busyTicks = busy;
    return out;
}

/// Seconds of processor time this process has used.
double own_cpu_seconds() noexcept {
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1.0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/// What other work keeps busy, shared by every thread of the process and
/// read at most every kLoadTtlNs: a busy service calling the library from
/// many threads reads /proc/stat a few hundred times a second at most.
///  * running: procs_running at the last reading (an instant: other work
///    that sleeps and wakes every few milliseconds is caught or missed);
///  * busy: the processors of the mask that others kept busy, on average,
///    over the last window of kWindowMinNs .. kWindowMaxNs: their busy time
///    less this process's own processor time, per second.
/// A team follows the larger of the two.
/// (busyKnown: a window has ended.)
using Load = gate_state::LoadReading;

/// Publishes the last reading for the threads that find another one taking
/// the next: atomic fields behind a sequence counter (odd while the reading
/// is being written), so that no thread ever sees half of one reading and
/// half of another.  There is one writer at a time (the holder of the load
/// lock).
void publish_load(const Load& load) noexcept {
    gate_state::State& g = shared();
    const std::uint64_t s = g.loadSequence.load(std::memory_order_relaxed);
    g.loadSequence.store(s + 1, std::memory_order_relaxed);
    // Release stores (no standalone fences, which ThreadSanitizer does not
    // model): a reader that sees any new field sees the odd count.
    g.publishedRunning.store(load.running, std::memory_order_release);
    g.publishedBusy.store(load.busy, std::memory_order_release);
    g.publishedMachineBusy.store(load.machineBusy, std::memory_order_release);
    g.publishedBusyKnown.store(load.busyKnown, std::memory_order_release);
    g.loadSequence.store(s + 2, std::memory_order_release);
}

Load published_load() noexcept {
    const gate_state::State& g = shared();
    for (int tries = 0;; ++tries) {
        const std::uint64_t before = g.loadSequence.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            Load load;
            // Acquire loads keep the count's second reading after them.
            load.running = g.publishedRunning.load(std::memory_order_acquire);
            load.busy = g.publishedBusy.load(std::memory_order_acquire);
            load.machineBusy = g.publishedMachineBusy.load(std::memory_order_acquire);
            load.busyKnown = g.publishedBusyKnown.load(std::memory_order_acquire);
            if (g.loadSequence.load(std::memory_order_relaxed) == before) return load;
        }
        if (tries >= 64) std::this_thread::yield();  // the writer was preempted
    }
}

constexpr std::int64_t kWindowMinNs = 250'000'000;
constexpr std::int64_t kWindowMaxNs = 2'000'000'000;

/// Threads of every process that are running or ready to run, from the
/// fourth field of /proc/loadavg ("running/total"), -1 when unknown.  The
/// file stays open (pread costs a third of an open, read and close).
long instant_running() noexcept {
    static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[128];
    const ssize_t r = ::pread(fd, buf, sizeof(buf) - 1, 0);
    if (r <= 0) return -1;
    buf[r] = '\0';
    // "0.52 0.58 0.59 3/467 12345": skip three fields.
    const char* p = buf;
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return -1;
        ++p;
    }
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    return end != p && *end == '/' ? running : -1;
}

Load machine_load() noexcept {
    static const double ticksPerSecond = [] {
        const long hz = ::sysconf(_SC_CLK_TCK);
        return hz > 0 ? static_cast<double>(hz) : 100.0;
    }();
    gate_state::State& g = shared();
    // Written and read under the load lock only: the last reading, when it
    // was taken, and the window's start (time, busy ticks, own seconds, mask
    // size).
    std::int64_t& stamp = g.loadStamp;
    Load& last = g.last;
    std::int64_t& baseNs = g.windowStartNs;
    double& baseTicks = g.windowStartTicks;
    double& baseOwn = g.windowStartOwn;
    int& baseMask = g.windowMask;
    if (::pthread_mutex_trylock(&g.loadLock) != 0) return published_load();  // another thread is reading
    const Locked guard(g.loadLock, std::adopt_lock);
    const std::int64_t now = now_ns();
    if (stamp != INT64_MIN && now >= stamp && now - stamp < kLoadTtlNs) return last;
    stamp = now;
    last.running = instant_running();
    // /proc/stat (tens of microseconds) only when a window ends or starts.
    const bool stale = baseNs == INT64_MIN || now < baseNs || now - baseNs > kWindowMaxNs;
    if (!stale && now - baseNs < kWindowMinNs) {
        publish_load(last);
        return last;
    }
    const CpuMask mask;
    const StatReading reading = read_stat(mask);
    const double own = own_cpu_seconds();
    if (last.running < 0) last.running = reading.running;
    if (reading.busyTicks < 0.0 || own < 0.0 || mask.count != baseMask || stale) {
        // No window, or a stale one: start a new one; until it has ended,
        // the instant alone counts.
        last.busy = 0.0;
        last.machineBusy = 0.0;
        last.busyKnown = false;
    } else {
        const double seconds = 1e-9 * static_cast<double>(now - baseNs);
        const double machine = (reading.busyTicks - baseTicks) / ticksPerSecond;
        last.busy = std::max(0.0, (machine - (own - baseOwn)) / seconds);
        last.machineBusy = std::max(0.0, machine / seconds);
        last.busyKnown = true;
    }
    baseNs = now;
    baseTicks = reading.busyTicks;
    baseOwn = own;
    baseMask = mask.count;
    publish_load(last);
    return last;
}

/// Processors in the calling thread's affinity mask; 0 when unknown.
unsigned affinity_cores() noexcept { return static_cast<unsigned>(std::max(CpuMask().count, 0)); }

/// Reads a cgroup v1 quota from a directory holding cpu.cfs_quota_us and
/// cpu.cfs_period_us; 0 for none.
unsigned cgroup_v1_quota(const std::string& dir) noexcept {
    char quota[64], period[64];
    if (read_small_file((dir + "/cpu.cfs_quota_us").c_str(), quota, sizeof(quota)) <= 0 ||
        read_small_file((dir + "/cpu.cfs_period_us").c_str(), period, sizeof(period)) <= 0) {
        return 0;
    }
    return gate_detail::quota_cores(std::strtoll(quota, nullptr, 10), std::strtoll(period, nullptr, 10));
}

unsigned smaller_quota(unsigned a, unsigned b) noexcept {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

/// The cores of the CPU quota of this process's cgroup and of its parents
/// (the smallest), 0 for none.  cgroup v2 ("0::/path" in /proc/self/cgroup,
/// cpu.max) and v1 (the "cpu" controller's cpu.cfs_quota_us).  Inside a
/// cgroup namespace the path is "/" and the mount is the group itself.
unsigned cgroup_quota_cores() noexcept {
    char text[4096];
    if (read_small_file("/proc/self/cgroup", text, sizeof(text)) <= 0) {
        return 0;
    }
    unsigned best = 0;
    for (char* line = text; line != nullptr && *line != '\0';) {
        char* next = std::strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        // hierarchy-id:controllers:path
        char* c1 = std::strchr(line, ':');
        char* c2 = c1 != nullptr ? std::strchr(c1 + 1, ':') : nullptr;
        if (c2 != nullptr) {
            const std::string controllers(c1 + 1, c2);
            std::string path(c2 + 1);
            if (path.find("..") != std::string::npos) path = "/";
            const bool v2 = controllers.empty();
            bool v1cpu = false;
            std::string v1mount;
            for (std::size_t at = 0; at <= controllers.size();) {
                const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
                if (controllers.compare(at, comma - at, "cpu") == 0) v1cpu = true;
                at = comma + 1;
            }
            if (v1cpu) v1mount = "/sys/fs/cgroup/" + controllers;
            // The group and its parents up to the root of the mount.
            for (;;) {
                if (v2) {
                    char max[128];
                    const std::string file = "/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max";
                    if (read_small_file(file.c_str(), max, sizeof(max)) > 0) {
                        best = smaller_quota(best, gate_detail::parse_cpu_max(max));
                    }
                } else if (v1cpu) {
                    best = smaller_quota(best, cgroup_v1_quota(v1mount + (path == "/" ? std::string() : path)));
                    if (best == 0)
                        best = smaller_quota(
                            best, cgroup_v1_quota("/sys/fs/cgroup/cpu" + (path == "/" ? std::string() : path)));
                }
                if (path.empty() || path == "/") break;
                const std::size_t slash = path.find_last_of('/');
                path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
            }
        }
        line = next;
    }
    return best;
}

/// The quota, read once: a process's cgroup limits rarely change while it
/// runs, and the files cost tens of microseconds.
unsigned quota_cores_cached() noexcept {
    static const unsigned cores = cgroup_quota_cores();
    return cores;
}

/// Bytes of address space this process has mapped; 0 when unknown.
std::uint64_t mapped_bytes() noexcept {
    char buf[256];
    if (read_small_file("/proc/self/statm", buf, sizeof(buf)) <= 0) {
        return 0;
    }
    const unsigned long long pages = std::strtoull(buf, nullptr, 10);
    const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::uint64_t default_thread_stack() noexcept {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    return size > 0 ? size : 8 * kMiB;
}

std::uint64_t openmp_thread_stack() noexcept {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* text = std::getenv(name);
        if (text != nullptr) {
            const std::uint64_t size = gate_detail::parse_stack_size(text);
            if (size > 0) return size;
        }
    }
    return default_thread_stack();
}

/// How OpenMP workers wait between regions (OMP_WAIT_POLICY): spinning a
/// few milliseconds, then sleeping (unset); sleeping at once (passive);
/// spinning throughout (active).
enum class WaitPolicy { spin_briefly, passive, active };

WaitPolicy wait_policy() noexcept {
    static const WaitPolicy policy = [] {
        const char* text = std::getenv("OMP_WAIT_POLICY");
        if (text == nullptr) return WaitPolicy::spin_briefly;
        std::string v(text);
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "passive") return WaitPolicy::passive;
        if (v == "active") return WaitPolicy::active;
        return WaitPolicy::spin_briefly;
    }();
    return policy;
}

/// Threads of this process that procs_running may count and that do not
/// compete for cores: the calling thread and, shortly after its last
/// region, that region's workers, which spin while they wait for the next.
long own_running_threads() noexcept {
    const gate_state::ThreadRecord& record = this_thread();
    const int workers = record.pool - 1;
    if (workers <= 0) return 1;
    switch (wait_policy()) {
        case WaitPolicy::passive:
            return 1;
        case WaitPolicy::active:
            return 1 + workers;
        case WaitPolicy::spin_briefly:
            break;
    }
    return now_ns() - record.lastRegionNs < kSpinWindowNs ? 1 + workers : 1;
}

}  // namespace

namespace gate_detail {

unsigned quota_cores(std::int64_t quota_us, std::int64_t period_us) noexcept {
    if (quota_us <= 0 || period_us <= 0) return 0;
    const std::int64_t cores = quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0);
    return static_cast<unsigned>(std::clamp<std::int64_t>(cores, 1, 1 << 20));
}

unsigned parse_cpu_max(const char* text) noexcept {
    if (text == nullptr) return 0;
    while (*text == ' ') ++text;
    if (std::strncmp(text, "max", 3) == 0) return 0;
    char* end = nullptr;
    const long long quota = std::strtoll(text, &end, 10);
    if (end == text || *end != ' ') return 0;
    const char* rest = end;
    const long long period = std::strtoll(rest, &end, 10);
    if (end == rest) return 0;
    return quota_cores(quota, period);
}

unsigned threads_that_fit(std::uint64_t room, std::uint64_t per_thread, std::uint64_t reserve,
                          unsigned wanted) noexcept {
    if (room <= reserve) return 0;
    if (per_thread == 0) return wanted;
    const std::uint64_t fit = (room - reserve) / 2 / per_thread;
    return static_cast<unsigned>(std::min<std::uint64_t>(fit, wanted));
}

std::uint64_t parse_stack_size(const char* text) noexcept {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    std::uint64_t unit = 1024;  // a bare number is in kilobytes
    switch (*end) {
        case '\0':
            break;
        case 'b':
        case 'B':
            unit = 1;
            ++end;
            break;
        case 'k':
        case 'K':
            unit = 1024;
            ++end;
            break;
        case 'm':
        case 'M':
            unit = kMiB;
            ++end;
            break;
        case 'g':
        case 'G':
            unit = 1024 * kMiB;
            ++end;
            break;
        default:
            return 0;
    }
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || value == 0) return 0;
    if (value > UINT64_MAX / unit) return UINT64_MAX;
    return static_cast<std::uint64_t>(value) * unit;
}

unsigned free_of(unsigned usable, long others, bool shared, unsigned wanted) noexcept {
    long free = static_cast<long>(usable) - std::max(0L, others);
    // A member that has to wait for a core holds the team up at its closing
    // barrier: on a machine others keep busy, leave more cores to them (two
    // of four or more: measured on eight, five busy cores and a team of two
    // took 1.8x the one-thread time).
    if (shared) free -= usable >= 4 ? 2 : 1;
    free = std::clamp(free, 1L, static_cast<long>(std::max(1u, wanted)));
    return static_cast<unsigned>(free);
}

unsigned busy_team(double work_ns, unsigned team, unsigned usable, long others, bool shared, bool saturated) noexcept {
    team = std::max(1u, team);
    const unsigned margin = free_of(usable, others, shared, team);
    if (!shared) return margin;
    const double shares = std::floor(work_ns / kBusyShareNs);
    if (!(shares >= 2.0)) return margin;  // NaN and negative estimates too
    const unsigned strict = free_of(usable, others, false, team);
    // Half the cores, unless others fill the machine: then every member of
    // a team waits for a core (measured beside 15 running
    // others on eight cores, a team of four took 1.1x the one-thread time).
    const unsigned half = saturated ? 1u : std::max(1u, (usable + 1) / 2);
    const double cap = static_cast<double>(std::min(team, std::max(strict, half)));
    return std::max(margin, static_cast<unsigned>(std::min(shares, cap)));
}

double fresh_result_ns(double bytes) noexcept { return bytes > kFreshResultBytes ? bytes * kFreshByteNs : 0.0; }

bool saturated(unsigned usable, long instant, double others_busy, double machine_busy) noexcept {
    const double full = static_cast<double>(usable) - 0.5;
    if (!(machine_busy >= full)) return false;
    const long cores = static_cast<long>(usable);
    return instant >= cores + (cores + 1) / 2 || (others_busy >= full && instant > cores);
}

int pool_size() noexcept { return this_thread().pool; }

void reset_pool() noexcept { set_pool(1); }

void set_pool(int size) noexcept {
    gate_state::ThreadRecord& record = this_thread();
    record.pool = std::max(1, size);
    record.lastRegionNs = size > 1 ? now_ns() : 0;
}

std::uint64_t spare_mappings() noexcept { return shared().spareMappings.load(std::memory_order_relaxed); }

bool stack_mappable(std::uint64_t bytes) noexcept {
    // As glibc maps a thread stack: an inaccessible private mapping, made
    // readable and writable but for its guard page.  Making it writable is
    // what overcommit accounting judges (under the heuristic policy a single
    // mapping beyond RAM and swap is refused there).
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
    if (bytes == 0 || bytes > (std::uint64_t{1} << 62)) return false;
    const std::uint64_t size = (bytes + page - 1) / page * page + page;
    void* const p =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool writable =
        ::mprotect(static_cast<char*>(p) + page, static_cast<std::size_t>(size - page), PROT_READ | PROT_WRITE) == 0;
    ::munmap(p, static_cast<std::size_t>(size));
    return writable;
}

}  // namespace gate_detail

namespace {

long online_cores() noexcept {
    static const long online = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    return online;
}

unsigned read_usable_cores() noexcept {
    unsigned cores = affinity_cores();
    if (cores == 0) cores = static_cast<unsigned>(online_cores());
    const unsigned quota = quota_cores_cached();
    if (quota > 0) cores = std::min(cores, quota);
    return std::max(1u, cores);
}

}  // namespace

void gate_detail::forget_usable_cores() noexcept { shared().usableStamp.store(INT64_MIN, std::memory_order_release); }

unsigned usable_cores() noexcept {
    // Read again after kLoadTtlNs, so that a process that changes its
    // affinity sees it within milliseconds while busy callers pay one system
    // call per period.  The mask is the one of the thread that reads it.
    std::atomic<std::int64_t>& stamp = shared().usableStamp;
    std::atomic<unsigned>& cached = shared().usableCores;
    const std::int64_t now = now_ns();
    const std::int64_t seen = stamp.load(std::memory_order_acquire);
    if (seen != INT64_MIN && now >= seen && now - seen < kLoadTtlNs) {
        return cached.load(std::memory_order_relaxed);
    }
    const unsigned cores = read_usable_cores();
    cached.store(cores, std::memory_order_relaxed);
    stamp.store(now, std::memory_order_release);
    return cores;
}

int team_limit(int requested) noexcept {
    if (omp_in_parallel() || in_forked_child()) return 1;
    int limit = requested > 0 ? requested : omp_team();
    const int thread_limit = omp_get_thread_limit();
    if (thread_limit > 0) limit = std::min(limit, thread_limit);
    limit = std::min(limit, kMaxTeam);
    if (limit <= 1 || full_teams()) return std::max(1, limit);
    return std::min(limit, static_cast<int>(usable_cores()));
}

namespace {

/// Cores that other work keeps busy, and whether it keeps the machine busy
/// over time (free_cores() explains both).
struct Others {
    long cores = 0;
    bool shared = false;
    bool saturated = false;  // others fill the machine (gate_detail::saturated)
};

Others others_now(unsigned usable) noexcept {
    const Load load = machine_load();
    // Others' running threads: the instant count (taken over every online
    // processor, so scaled to the usable ones), or the average of the last
    // window, whichever is larger.  Half a processor's time or less counts
    // as free: the busy ticks are sampled, and a window of 0.25 s on eight
    // processors can be off by a third of one.  The machine counts as shared
    // when the window saw others keep at least half a processor busy (an
    // instant's passing thread does not make it so), or, before a window has
    // ended, when others ran at that instant.
    long instant = 0;
    if (load.running >= 0) {
        const long online = online_cores();
        instant = std::max(0L, load.running - own_running_threads());
        if (online > static_cast<long>(usable)) {
            instant = (instant * static_cast<long>(usable) + online - 1) / online;
        }
    }
    const long averaged = static_cast<long>(std::max(0.0, std::ceil(load.busy - 0.5)));
    Others out;
    out.cores = std::max(instant, averaged);
    out.shared = load.busyKnown ? load.busy >= 0.5 : instant > 0;
    out.saturated = load.busyKnown && gate_detail::saturated(usable, instant, load.busy, load.machineBusy);
    return out;
}

}  // namespace

unsigned free_cores(unsigned wanted) noexcept {
    if (full_teams()) return std::clamp(wanted, 1u, static_cast<unsigned>(kMaxTeam));
    const unsigned usable = usable_cores();
    wanted = std::min(wanted, usable);
    if (wanted <= 1) return 1;
    const Others others = others_now(usable);
    return gate_detail::free_of(usable, others.cores, others.shared, wanted);
}

int work_team(double work_ns, std::size_t items, int limit) noexcept {
    if (limit <= 1 || items <= 1) {
        return 1;
    }
    const double cap = static_cast<double>(std::min<std::size_t>(items, static_cast<std::size_t>(limit)));
    const double shares = std::floor(work_ns / kTeamShareNs);
    if (!(shares >= 2.0)) {
        return 1;
    }
    return static_cast<int>(std::min(shares, cap));
}

std::uint64_t thread_reservation(bool openmp_worker) noexcept {
    static const std::uint64_t omp_stack = openmp_thread_stack();
    static const std::uint64_t plain_stack = default_thread_stack();
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t extra = static_cast<std::uint64_t>(page > 0 ? page : 4096) + kArenaBytes;
    const std::uint64_t stack = openmp_worker ? omp_stack : plain_stack;
    return stack > UINT64_MAX - extra ? UINT64_MAX : stack + extra;
}

namespace {

/// Whether an OpenMP worker's stack can be mapped at all, probed once.
/// Without an address-space limit libgomp still ends the process when a
/// stack cannot be mapped (OMP_STACKSIZE beyond what the address space or
/// the overcommit policy allows); one mapping of that size, made and undone
/// as glibc would, answers the question pthread_create would face.  (A rule
/// of half the whole user address space would still admit stacks that
/// heuristic overcommit refuses, beyond RAM and swap.)  Checked before a
/// pool grows; a stack that cannot be mapped leaves every region on the
/// threads that exist.
bool openmp_stack_fits() noexcept {
    static const bool fits = gate_detail::stack_mappable(openmp_thread_stack());
    return fits;
}

/// The address-space limit, or 0 for none, read now.
std::uint64_t address_space_limit() noexcept {
    struct rlimit limit {};
    const std::uint64_t bytes = ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                                    ? 0
                                    : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(limit.rlim_cur));
    gate_state::State& g = shared();
    g.limitBytes.store(bytes, std::memory_order_relaxed);
    g.limitStamp.store(now_ns(), std::memory_order_release);
    return bytes;
}

/// The address-space limit for checks that may see a new limit late: the
/// room a native entry needs (a limit set since shows as an allocation
/// failure of the call instead, which it reports as such).  Where the last
/// reading, at most kLoadTtlNs ago, found none, that stands; a limit is read
/// again every time (the room under it is read from /proc anyway), so that
/// one lifted or raised counts at once.  Threads are never started on it.
std::uint64_t recent_address_space_limit() noexcept {
    const gate_state::State& g = shared();
    const std::int64_t seen = g.limitStamp.load(std::memory_order_acquire);
    const std::int64_t now = now_ns();
    if (seen != INT64_MIN && now >= seen && now - seen < kLoadTtlNs &&
        g.limitBytes.load(std::memory_order_relaxed) == 0)
        return 0;
    return address_space_limit();
}

/// Threads of the kind that fit now, less the room promised to others; when
/// `take` is given, the room of those that fit is promised to it, in the
/// same step.
unsigned fit_threads(unsigned wanted, bool openmp_worker, std::uint64_t* take) noexcept {
    if (wanted == 0) return 0;
    if (openmp_worker && !openmp_stack_fits()) return 0;
    const std::uint64_t per_thread = thread_reservation(openmp_worker);
    gate_state::State& g = shared();
    const Locked guard(g.promiseLock);
    std::uint64_t& promised = g.promised;
    // The limit is read under the lock: a limit set by another thread while
    // threads are being started finds their room promised.
    const std::uint64_t cap = address_space_limit();
    if (cap == 0) {
        // No limit: everything fits, but the room is promised all the same,
        // so that checks made once a limit is set count these threads too.
        if (take != nullptr) {
            const std::uint64_t bytes =
                per_thread > UINT64_MAX / wanted ? UINT64_MAX : static_cast<std::uint64_t>(wanted) * per_thread;
            const std::uint64_t add = std::min(bytes, UINT64_MAX - std::max(promised, *take));
            promised += add;
            *take += add;
        }
        return wanted;
    }
    const std::uint64_t mapped = mapped_bytes();
    if (mapped == 0) return 0;  // a limit, and no way to see the room: start nothing
    std::uint64_t room = cap > mapped ? cap - mapped : 0;
    room = room > promised ? room - promised : 0;
    const unsigned fit = gate_detail::threads_that_fit(room, per_thread, kReserveBytes, wanted);
    if (take != nullptr && fit > 0) {
        promised += fit * per_thread;  // at most half the room: no overflow
        *take += fit * per_thread;
    }
    return fit;
}

}  // namespace

std::uint64_t gate_detail::promised_bytes() noexcept {
    gate_state::State& g = shared();
    const Locked guard(g.promiseLock);
    return g.promised;
}

unsigned ThreadRoom::take(unsigned wanted, bool openmp_workers) noexcept {
    return fit_threads(wanted, openmp_workers, &bytes_);
}

void ThreadRoom::release() noexcept {
    if (bytes_ == 0) return;
    gate_state::State& g = shared();
    const Locked guard(g.promiseLock);
    g.promised -= std::min(g.promised, bytes_);
    bytes_ = 0;
}

unsigned startable_threads(unsigned wanted) noexcept { return fit_threads(wanted, false, nullptr); }

unsigned plain_team(unsigned wanted) noexcept {
    if (wanted <= 1) return 1;
    return 1 + fit_threads(wanted - 1, false, nullptr);
}

namespace {

/// Held from the check of a region whose pool grows until that region has
/// started (its thread 0, the thread that checked, is inside it): pools grow
/// one at a time across the process, so a limit set meanwhile by another
/// thread meets at most one region starting threads it did not check for.
/// Recursive: a thread may plan a second region before opening the first.
pthread_mutex_t& growth_lock() noexcept { return shared().growthLock; }

}  // namespace

OmpRegion::OmpRegion(int wanted) noexcept {
    // A nested region runs on the thread that meets it.
    if (omp_in_parallel()) return;
    // A forked child's regions have one thread (omp_team_for and
    // omp_team_unsized see to it) and nothing of the gate to wait for: the
    // fork handler has reset its locks, and a team of one there skips them.
    if (wanted <= 1 && in_forked_child()) return;
    ensure_fork_handler();
    records_ = true;
    team_ = std::max(1, wanted);
    const int pool = this_thread().pool;
    ::pthread_mutex_lock(&growth_lock());
    if (team_ > pool) {
        // The pool grows: its new workers must fit in the address space.
        growing_ = true;
        team_ = pool + static_cast<int>(room_.take(static_cast<unsigned>(team_ - pool), true));
        if (team_ > pool) {
            // A spare slice for every worker (the region cannot tell the new
            // ones from those of the pool), mapped now, so that a limit set
            // from here on counts it as used.  No room for it: no new worker.
            const std::size_t bytes = static_cast<std::size_t>(team_ - 1) * kSpareSliceBytes;
            void* const p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) {
                spare_ = static_cast<char*>(p);
                spare_slices_ = team_ - 1;
                shared().growing = gate_state::GrowingSpare{spare_, spare_slices_, &spare_taken_};
                shared().spareMappings.fetch_add(1, std::memory_order_relaxed);
            } else {
                team_ = pool;
                room_.release();
            }
        }
        if (team_ <= pool) {
            growing_ = false;
            ::pthread_mutex_unlock(&growth_lock());
        }
    } else {
        // Nothing to start; the lock was taken only to let a growing pool
        // elsewhere finish first, so that this region's work does not take
        // the room its new workers are about to use.
        ::pthread_mutex_unlock(&growth_lock());
    }
}

OmpRegion::~OmpRegion() {
    if (growing_) {  // the region never opened
        drop_spares();
        ::pthread_mutex_unlock(&growth_lock());
    }
}

void OmpRegion::drop_spares() const noexcept {
    for (int i = spare_taken_.exchange(spare_slices_, std::memory_order_acq_rel); i < spare_slices_; ++i) {
        ::munmap(spare_ + static_cast<std::size_t>(i) * kSpareSliceBytes, kSpareSliceBytes);
    }
    shared().growing = gate_state::GrowingSpare{};  // under the growth lock
}

void OmpRegion::enter() const noexcept {
    if (!records_) {
        prepare_thread();
        return;
    }
    const int members = omp_get_num_threads();
    if (omp_get_thread_num() != 0) {
        if (growing_) {
            // New workers take their thread-local blocks (and with them
            // their malloc arenas) only once every worker exists, so that
            // none takes the room the next one's stack was promised; and one
            // at a time, since glibc maps twice an arena's size while it
            // aligns one, which would leave a sibling no room for its blocks.
            while (!started_.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            {
                const Locked turn(shared().oneAtATime);
                // This worker's spare slice gives its blocks their room.
                const int slice = spare_taken_.fetch_add(1, std::memory_order_acq_rel);
                if (slice < spare_slices_) {
                    ::munmap(spare_ + static_cast<std::size_t>(slice) * kSpareSliceBytes, kSpareSliceBytes);
                }
                prepare_thread();
            }
            ready_.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        prepare_thread();
        return;
    }
    prepare_thread();
    if (members > 1) {
        // libgomp ends the workers a smaller team leaves out (a team of one
        // starts none and ends none).
        gate_state::ThreadRecord& record = this_thread();
        record.pool = members;
        record.lastRegionNs = now_ns();
    }
    if (growing_) {
        // Every worker exists; once each has its blocks, the next pool may
        // grow (and other regions' work may take memory).
        started_.store(true, std::memory_order_release);
        while (ready_.load(std::memory_order_acquire) < members - 1) {
            std::this_thread::yield();
        }
        drop_spares();  // slices of workers the region did not get
        growing_ = false;
        ::pthread_mutex_unlock(&growth_lock());
    }
}

void prepare_thread() noexcept {
    // uncaught_exceptions() is declared pure: the empty asm keeps the call.
    const int uncaught = std::uncaught_exceptions();  // the C++ runtime's block
    const int own = tl_module_block;                  // this module's block
    const int pool = this_thread().pool;              // the block of the module holding the gate state
    asm volatile("" : : "r"(uncaught), "r"(own), "r"(pool));
}

namespace {

/// Marks, without thread-local memory of its own (the first keys live in
/// the thread's control block), the threads whose blocks are ready.
struct PreparedKey {
    pthread_key_t key{};
    bool ok = ::pthread_key_create(&key, nullptr) == 0;
};

const PreparedKey& prepared_key() noexcept {
    static const PreparedKey key;
    return key;
}

/// Whether an address-space limit leaves a native entry its least room,
/// counting `spare` bytes about to be freed.  A thread's first entry reads
/// the limit now; later ones take it as read within the last few
/// milliseconds (a system call per call would cost small calls a third of
/// their time).
bool entry_room(std::uint64_t spare, bool first) noexcept {
    const std::uint64_t cap = first ? address_space_limit() : recent_address_space_limit();
    if (cap == 0) return true;
    const std::uint64_t mapped = mapped_bytes();
    return mapped != 0 && cap + spare > mapped && cap + spare - mapped >= kEntryRoomBytes;
}

}  // namespace

bool enter_native_call() noexcept {
    const PreparedKey& key = prepared_key();
    if (key.ok && ::pthread_getspecific(key.key) != nullptr)
        return entry_room(0, false);  // blocks ready since an earlier call
    ensure_fork_handler();
    gate_state::State& g = shared();
    {
        // The spare slice kept mapped for the first entry of native threads,
        // as the workers of a growing pool have theirs (OmpRegion): unmapped
        // while such a thread makes its blocks ready, mapped again after.
        const Locked guard(g.entryLock);
        void*& spare = g.entrySpare;
        if (!entry_room(spare != nullptr ? kSpareSliceBytes : 0, true)) return false;
        if (spare != nullptr) ::munmap(spare, kSpareSliceBytes);
        prepare_thread();
        void* const p =
            ::mmap(nullptr, kSpareSliceBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        spare = p != MAP_FAILED ? p : nullptr;
    }
    // Beyond the first keys this allocates; a failure only means the next
    // call of this thread takes the path above again.  The key is this
    // module's: another module's blocks are made ready by its own entry.
    static int marker = 0;
    if (key.ok) static_cast<void>(::pthread_setspecific(key.key, &marker));
    return true;
}

OmpRegion omp_team_for(double work_ns, std::size_t items, double result_bytes) noexcept {
    if (omp_in_parallel() || in_forked_child()) return OmpRegion(1);
    int team;
    if (full_teams()) {
        team = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(items, 1),
                                                      static_cast<std::size_t>(std::min(omp_team(), kMaxTeam))));
    } else {
        team = work_team(work_ns, items, team_limit());
        if (team > 1) {
            const unsigned usable = usable_cores();
            const Others others = others_now(usable);
            team = static_cast<int>(gate_detail::busy_team(work_ns + gate_detail::fresh_result_ns(result_bytes),
                                                           std::min(static_cast<unsigned>(team), usable), usable,
                                                           others.cores, others.shared, others.saturated));
        }
    }
    return OmpRegion(team);
}

OmpRegion omp_team_unsized(int requested) noexcept {
    if (omp_in_parallel() || in_forked_child()) return OmpRegion(1);
    int team;
    if (full_teams()) {
        team = std::min(requested > 0 ? requested : omp_team(), kMaxTeam);
    } else {
        team = team_limit(requested);
        if (team > 1) team = static_cast<int>(free_cores(static_cast<unsigned>(team)));
    }
    return OmpRegion(team);
}

bool full_teams() noexcept {
    // The same switch for tests run from Python, read once.
    static const bool from_environment = [] {
        const char* text = std::getenv("KELVO_TEST_FULL_TEAMS");
        return text != nullptr && std::strcmp(text, "1") == 0;
    }();
    return from_environment || shared().fullTeamObjects.load(std::memory_order_relaxed) > 0;
}

FullTeams::FullTeams() noexcept { shared().fullTeamObjects.fetch_add(1, std::memory_order_relaxed); }

FullTeams::~FullTeams() { shared().fullTeamObjects.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace kelvo::core
