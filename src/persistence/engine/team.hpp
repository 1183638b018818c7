#pragma once
// Plain helper threads for the steps of a Vietoris-Rips computation.
//
// A step starts on the calling thread; it takes helpers only when its work
// pays for them, and the helpers end with the step, so no thread waits or
// spins while the calling thread works alone.
#include "core/memory/mapped_allocator.hpp"
#include "core/parallel/team_size.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::persistence::team {

/// Most threads a call may use.
constexpr std::uint64_t kMaxThreads = static_cast<std::uint64_t>(kelvo::core::kMaxTeam);

/// Least work, in seconds, that pays for a thread: starting and joining a
/// helper costs tens of microseconds on a quiet machine and far more when
/// the scheduler has to find it a core.
constexpr double kShareSeconds = 0.004;

/// The thread limit of a call: the thread gate's limit (kelvo::core::
/// team_limit) of `requested` when positive, otherwise of the OpenMP thread
/// count of the calling context (so OMP_NUM_THREADS applies); 1 inside a
/// parallel region.
inline unsigned limit(std::uint64_t requested) {
    return static_cast<unsigned>(kelvo::core::team_limit(static_cast<int>(std::min(requested, kMaxThreads))));
}

/// Helper threads started by run() in this module since it was loaded (tests
/// read it to see that a team really had helpers).
inline std::atomic<std::uint64_t> helpersStarted{0};

/// Runs fn(t) for t = 0 .. size - 1, t = 0 on the calling thread and the
/// others on plain threads joined before returning; size is first lowered to
/// the threads the address space has room for, which stays promised to them
/// until they are joined (kelvo::core::ThreadRoom).  The first exception of
/// any thread is rethrown after all have ended; once one failed, threads
/// that have not started fn skip it.  If a helper cannot be started, fn(t)
/// is not called for it: callers hand out work through a shared counter, so
/// the others take its share.
template <class Fn>
void run(unsigned size, Fn&& fn) {
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
    auto work = [&](unsigned t) noexcept {
        try {
            if (!failed.load(std::memory_order_relaxed)) fn(t);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(errorLock);
            if (!error) error = std::current_exception();
            failed.store(true);
        }
    };
    kelvo::core::ThreadRoom room;  // released after the helpers are joined
    if (size > 1) size = 1 + room.take(size - 1, false);
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(size > 0 ? size - 1 : 0);
        for (unsigned t = 1; t < size; ++t) {
            helpers.emplace_back(
                [&work](unsigned u) {
                    kelvo::core::prepare_thread();
                    work(u);
                },
                t);
            helpersStarted.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // Fewer threads than planned: the others take the rest.
    }
    work(0);
    for (std::thread& h : helpers) h.join();
    if (error) std::rethrow_exception(error);
}

/// Where a step stands after its solo start: the first item not done yet
/// (the count when all are done), the team for the rest (1: the calling
/// thread did everything) and the measured seconds per item (0 when unknown).
struct Start {
    std::size_t next = 0;
    unsigned size = 1;
    double perItem = 0.0;
};

/// Runs item(i) for i = 0, 1, ... on the calling thread alone until the
/// measured pace shows that the items left give each of a team of at least
/// two threads about kShareSeconds of work (the team never exceeds `limit`,
/// the items left, or the cores free at that moment, kelvo::core::free_cores);
/// then it stops and returns the team for the rest.  The pace is that of the
/// latest window of at least 0.5 ms (so small steps never start a thread, and
/// a step whose later items cost more than its first ones is re-judged); a
/// window that does not pay for a team doubles the next one, up to 16 ms.  With `everyStep` (or
/// under kelvo::core::FullTeams) the full team is taken after the first item
/// (tests use it to exercise the shared path on small inputs).
template <class Item>
Start startAlone(std::size_t count, unsigned limit, bool everyStep, Item&& item) {
    using Clock = std::chrono::steady_clock;
    double window = 0.0005;  // seconds
    Clock::time_point windowStart = Clock::now();
    std::size_t windowFirst = 0;
    Start s;
    // Under the tests' full-team switch every step takes its team.
    everyStep = everyStep || kelvo::core::full_teams();
    while (s.next < count) {
        item(s.next++);
        if (limit < 2 || s.next == count) continue;
        if (everyStep) {
            s.size = static_cast<unsigned>(std::min<std::size_t>(limit, count - s.next));
            return s;
        }
        const Clock::time_point now = Clock::now();
        const double spent = std::chrono::duration<double>(now - windowStart).count();
        if (spent < window) continue;
        s.perItem = spent / static_cast<double>(s.next - windowFirst);
        const double shares = s.perItem * static_cast<double>(count - s.next) / kShareSeconds;
        double size = std::min({shares, static_cast<double>(limit), static_cast<double>(count - s.next)});
        if (size >= 2.0) size = kelvo::core::free_cores(static_cast<unsigned>(size));
        if (size >= 2.0) {
            s.size = static_cast<unsigned>(size);
            return s;
        }
        window = std::min(2.0 * window, 0.016);
        windowStart = now;
        windowFirst = s.next;
    }
    s.size = 1;
    return s;
}

/// Runs item(worker, i) for i = first .. count - 1 on `size` threads, each
/// item once, claimed in ascending order from a shared counter; worker is the
/// thread's number (0 = the calling thread).
template <class Item>
void share(std::size_t first, std::size_t count, unsigned size, Item&& item) {
    std::atomic<std::size_t> claim{first};
    run(size, [&](unsigned worker) {
        for (std::size_t i = claim.fetch_add(1, std::memory_order_relaxed); i < count;
             i = claim.fetch_add(1, std::memory_order_relaxed))
            item(worker, i);
    });
}

/// Sorts v by `less`, a strict total order (so the result is the same for
/// every thread count): parts of at least 2^16 elements, up to `limit` of
/// them (and the free cores), are sorted on their own threads and then
/// merged pairwise in place, each merge moving only its left half aside
/// (so the extra memory is about half of v, mapped on its own and returned
/// to the system at once).
template <class T, class Less>
void sort(std::vector<T>& v, unsigned limit, Less less) {
    constexpr std::size_t kLeastPart = std::size_t{1} << 16;
    unsigned parts = 1;
    if (v.size() >= 2 * kLeastPart) limit = kelvo::core::free_cores(limit);
    while (parts * 2 <= limit && v.size() / (parts * 2) >= kLeastPart) parts *= 2;
    if (parts < 2) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<std::size_t> bound(parts + 1);
    for (unsigned p = 0; p <= parts; ++p) bound[p] = v.size() * p / parts;
    // Parts and merges are handed out through share(): a helper that cannot
    // be started leaves its share to the others.
    share(0, parts, parts, [&](unsigned, std::size_t p) {
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(bound[p]),
                  v.begin() + static_cast<std::ptrdiff_t>(bound[p + 1]), less);
    });
    // Merge q of a level moves its left half to aside[offset[q] ..): the
    // left halves of one level side by side.
    std::vector<std::size_t> offset(parts / 2 + 1);
    std::size_t asideSize = 0;
    for (unsigned width = 1; width < parts; width *= 2) {
        std::size_t total = 0;
        for (unsigned q = 0; q < parts / (2 * width); ++q) total += bound[2 * width * q + width] - bound[2 * width * q];
        asideSize = std::max(asideSize, total);
    }
    std::vector<T, kelvo::core::MappedAllocator<T>> aside(asideSize);
    for (unsigned width = 1; width < parts; width *= 2) {
        const unsigned merges = parts / (2 * width);
        offset[0] = 0;
        for (unsigned q = 0; q < merges; ++q)
            offset[q + 1] = offset[q] + (bound[2 * width * q + width] - bound[2 * width * q]);
        share(0, merges, merges, [&](unsigned, std::size_t q) {
            const std::size_t lo = bound[2 * width * q], mid = bound[2 * width * q + width],
                              hi = bound[2 * width * (q + 1)];
            T* a = aside.data() + offset[q];
            T* const aEnd =
                std::move(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(mid), a);
            // The output never overtakes the right half while the left
            // one lasts; what is left of the right half is in place.
            std::size_t b = mid, out = lo;
            while (a != aEnd && b != hi) {
                if (less(v[b], *a))
                    v[out++] = std::move(v[b++]);
                else
                    v[out++] = std::move(*a++);
            }
            while (a != aEnd) v[out++] = std::move(*a++);
        });
    }
}

}  // namespace kelvo::persistence::team
