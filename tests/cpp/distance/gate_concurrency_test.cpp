// The thread gate called from many plain threads at once: its shared load
// reading and cached core counts stay consistent (run under
// ThreadSanitizer too), and each thread's record of its own OpenMP pool is
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/parallel/team_size.hpp"

namespace {

namespace core = kelvo::core;

TEST(GateConcurrency, ManyThreadsAskAtOnceAndKeepTheirOwnPools) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    const unsigned usable = core::usable_cores();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            core::gate_detail::reset_pool();
            for (int r = 0; r < kRounds; ++r) {
                const unsigned free = core::free_cores(8);
                if (free < 1 || free > 8 || free > usable) ++wrong;
                if (core::usable_cores() != usable) ++wrong;
                const int limit = core::team_limit();
                if (limit < 1 || limit > core::kMaxTeam) ++wrong;
                if (core::plain_team(4) < 1 || core::plain_team(4) > 4) ++wrong;
                // Without an address-space limit every team is granted, and
                // the pool recorded is this thread's last team, whatever the
                // other threads asked for meanwhile.  (No OpenMP region here:
                // libgomp is not instrumented for ThreadSanitizer.)
                const int wanted = 1 + (t + r) % 6;
                const core::OmpRegion region(wanted);
                if (region.team() != wanted) ++wrong;
                core::gate_detail::set_pool(wanted);  // as the region's start would
                if (core::gate_detail::pool_size() != wanted) ++wrong;
                core::ThreadRoom room;
                if (room.take(4, false) != 4) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
