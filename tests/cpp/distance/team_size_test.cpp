// Team sizes of the parallel loops: one thread per share of estimated work,
// bounded by the loop's iterations, the OpenMP team and the free cores, and
// the full team for tests while a FullTeams object lives.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <thread>

#include "core/parallel/team_size.hpp"

namespace {

using kelvo::core::free_cores;
using kelvo::core::FullTeams;
using kelvo::core::kTeamShareNs;
using kelvo::core::omp_team_for;
using kelvo::core::work_team;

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

// The load lowers a team, never raises it: the free cores are at least one
// and at most the team asked for, whatever else runs on the machine.
TEST(TeamSize, FreeCoresNeverExceedTheTeamAskedFor) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(free_cores(0), 1u);
    EXPECT_EQ(free_cores(1), 1u);
    for (unsigned wanted : {2u, 4u, cores, 4 * cores}) {
        const unsigned got = free_cores(wanted);
        EXPECT_GE(got, 1u);
        EXPECT_LE(got, std::min(wanted, kelvo::core::usable_cores())) << wanted;
    }
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    EXPECT_EQ(omp_team_for(0.5 * kTeamShareNs, 100), 1);
    const int team = omp_team_for(1e6 * kTeamShareNs, 100);
    EXPECT_GE(team, 1);
    EXPECT_LE(team, 4);
    omp_set_num_threads(1);
    EXPECT_EQ(omp_team_for(1e6 * kTeamShareNs, 100), 1);
    omp_set_num_threads(saved);
}

TEST(TeamSize, FullTeamsGiveEveryLoopTheWholeTeamWhileOneLives) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    {
        const FullTeams outer;
        EXPECT_EQ(omp_team_for(0.0, 100), 4);
        EXPECT_EQ(omp_team_for(0.0, 3), 3);
        EXPECT_EQ(omp_team_for(0.0, 1), 1);
        std::optional<FullTeams> inner(std::in_place);
        inner.reset();
        EXPECT_EQ(omp_team_for(0.0, 100), 4) << "the outer object still lives";
    }
    EXPECT_EQ(omp_team_for(0.0, 100), 1);
    omp_set_num_threads(saved);
}

}  // namespace
