#include "core/parallel/team_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/parallel/fork_guard.hpp"

namespace kelvo::core {

namespace {

/// Objects of FullTeams alive now.
std::atomic<int> full_teams{0};

/// Largest team handed out in full by omp_team_for() so far.
std::atomic<int> started_team{1};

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

/// Threads of every process that are running or ready to run (the kernel's
/// procs_running), -1 when unknown.  /proc/stat is read a block at a time:
/// on large machines its per-processor and interrupt lines run to tens of
/// kilobytes before the line sought.
long running_threads() noexcept {
    static constexpr char kKey[] = "\nprocs_running ";
    constexpr std::size_t kKeyLength = sizeof(kKey) - 1;
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Each block starts with the last bytes of the one before, so that a
    // key cut by a block boundary is still found with its number.
    constexpr std::size_t kBlock = 4096, kKeep = 64;
    char buf[kKeep + kBlock + 1];
    std::size_t kept = 0;
    long result = -1;
    for (;;) {
        const ssize_t r = ::read(fd, buf + kept, kBlock);
        const std::size_t end = kept + (r > 0 ? static_cast<std::size_t>(r) : 0);
        buf[end] = '\0';
        // The number is complete once its line ends, or the file does.
        const char* p = std::strstr(buf, kKey);
        if (p != nullptr && (r <= 0 || std::strchr(p + kKeyLength, '\n') != nullptr)) {
            result = std::strtol(p + kKeyLength, nullptr, 10);
            break;
        }
        if (r <= 0) {
            break;
        }
        kept = std::min(kKeep, end);
        std::memmove(buf, buf + end - kept, kept);
    }
    ::close(fd);
    return result;
}

/// Threads of this process that are running or ready to run (state R),
/// at least 1 (the calling thread).
long own_running_threads() noexcept {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return 1;
    }
    long count = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char path[sizeof(e->d_name) + 32];
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat", e->d_name);
        char buf[512];
        if (read_small_file(path, buf, sizeof(buf)) <= 0) {
            continue;
        }
        // The state follows the command name, which is in parentheses and
        // may itself hold them.
        const char* close = std::strrchr(buf, ')');
        if (close != nullptr && close[1] == ' ' && close[2] == 'R') {
            ++count;
        }
    }
    ::closedir(dir);
    return std::max(count, 1L);
}

}  // namespace

unsigned free_cores(unsigned wanted) noexcept {
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    const long running = running_threads();
    if (wanted <= 1 || running < 0) {
        return std::max(1u, std::min<unsigned>(wanted, static_cast<unsigned>(cores)));
    }
    // Counting every running thread but the calling one as another's is an
    // upper bound of the load; only when it leaves too few cores are this
    // process's own threads taken out.
    long others = std::max(0L, running - 1);
    if (cores - others < static_cast<long>(wanted)) {
        others = std::max(0L, running - own_running_threads());
    }
    const long free = std::max(1L, cores - others);
    return static_cast<unsigned>(std::min(free, static_cast<long>(wanted)));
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

int omp_team_for(double work_ns, std::size_t items) noexcept {
    const int limit = omp_team();
    // The first loop with a larger limit than before runs on the whole team
    // (see the header).
    int started = started_team.load(std::memory_order_relaxed);
    while (limit > started && !omp_in_parallel()) {
        if (started_team.compare_exchange_weak(started, limit, std::memory_order_relaxed)) {
            return limit;
        }
    }
    if (full_teams.load(std::memory_order_relaxed) > 0) {
        return std::max(1, static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(items, 1),
                                                                  static_cast<std::size_t>(limit))));
    }
    const int team = work_team(work_ns, items, limit);
    return team <= 1 ? 1 : static_cast<int>(free_cores(static_cast<unsigned>(team)));
}

FullTeams::FullTeams() noexcept { full_teams.fetch_add(1, std::memory_order_relaxed); }

FullTeams::~FullTeams() { full_teams.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace kelvo::core
