// Exhausted memory leaves the persistence entry points as std::bad_alloc,
// not as a failed result (code 0x600): each case runs in a forked child whose
// address space is limited to what it maps plus a small margin.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "persistence/events/event_stream.hpp"
#include "persistence/front/entry_points.hpp"
#include "runtime/threading_test_support.hpp"

using namespace kelvo::persistence;

namespace {

using Outcome = kelvo::errors::ErrorResult<PersistenceResult>;

// Exit statuses of the child.
constexpr int kBadAlloc = 0;
constexpr int kFailedResult = 1;
constexpr int kSucceeded = 2;
constexpr int kOtherException = 3;
constexpr int kNoLimit = 4;

/// In a forked child: limits the address space to what the process maps now
/// plus `margin` bytes, runs `call` and exits with what came of it.  Returns
/// that exit status in the parent (-1 for a crash or a child that hung).
[[maybe_unused]] int outcomeUnderLimit(std::size_t margin, const std::function<Outcome()>& call) {
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(kNoLimit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + margin;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) _exit(kNoLimit);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kNoLimit);
        int status = kSucceeded;
        try {
            if (call().failed()) status = kFailedResult;
        } catch (const std::bad_alloc&) {
            status = kBadAlloc;
        } catch (...) {
            status = kOtherException;
        }
        _exit(status);
    }
    return threading_test::wait_for_child(pid, std::chrono::seconds(120));
}

}  // namespace

TEST(ExhaustedMemory, LeavesTheEntryPointsAsBadAlloc) {
#ifdef KELVO_UNDER_SANITIZER
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    // 300 points in the unit cube, every simplex up to dimension 4: far more
    // than 16 MB, so the limit bites inside the Vietoris-Rips pipeline.
    std::vector<double> cloud(300 * 3);
    std::uint64_t state = 12345;
    for (double& x : cloud) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        x = static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    const kelvo::core::BufferView<const double> view(cloud.data(), cloud.size());
    PersistenceOptions full;
    full.max_dim = 3;
    full.max_radius = std::numeric_limits<double>::infinity();
    full.threads = 1;

    // Every simplex of up to four of 40 vertices, faces first: the replay's
    // first reservation (one slot per event) is already beyond a 64 KB margin.
    std::vector<PersistenceEvent> events;
    std::vector<int> s;
    const std::function<void(int, int)> add = [&](int from, int left) {
        for (int v = from; v < 40; ++v) {
            s.push_back(v);
            if (left == 1)
                events.push_back(PersistenceEvent{0, kelvo::algebra::Simplex(s)});
            else
                add(v + 1, left - 1);
            s.pop_back();
        }
    };
    for (int k = 1; k <= 4; ++k) add(0, k);

    struct Case {
        std::string name;
        std::size_t margin;
        std::function<Outcome()> call;
    };
    const Case cases[] = {
        {"compute", std::size_t{16} << 20, [&] { return compute(view, 3, full); }},
        {"computePersistencePh6", std::size_t{16} << 20, [&] { return computePersistencePh6(view, 3, full); }},
        {"computePersistenceCohomology", std::size_t{16} << 20,
         [&] { return computePersistenceCohomology(view, 3, full); }},
        {"updatePersistence (replay)", std::size_t{64} << 10, [&] { return updatePersistence(events, full); }},
    };
    for (const Case& c : cases) EXPECT_EQ(outcomeUnderLimit(c.margin, c.call), kBadAlloc) << c.name;
#endif
}
