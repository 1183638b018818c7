// A process forked after the parent ran parallel regions: its regions run on
// one thread and give the parent's results, instead of waiting forever for
// the parent's OpenMP workers, which fork() does not copy.
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "core/parallel/fork_guard.hpp"
#include "core/parallel/team_size.hpp"
#include "distance/distance_matrix.hpp"
#include "distance/knn.hpp"
#include "reference.hpp"

namespace ka = kelvo::algorithms;

namespace {

struct Outputs {
    std::vector<float> knn_dist;
    std::vector<std::size_t> knn_idx;
    std::vector<float> cosine_dist;
    std::vector<std::size_t> cosine_idx;
    std::vector<std::size_t> tree_idx;
    std::vector<double> matrix;

    bool operator==(const Outputs&) const = default;
};

Outputs run_parallel_paths(const std::vector<float>& pts, std::size_t n, std::size_t dim) {
    ka::KNNComputer<float>::Config kc;
    kc.k = 6;
    const auto r = ka::KNNComputer<float>(kc).compute(std::span<const float>(pts), n, dim);  // k-d tree
    kc.metric = ka::KNNComputer<float>::Config::Metric::COSINE;                              // exhaustive
    const auto c = ka::KNNComputer<float>(kc).compute(std::span<const float>(pts), n, dim);
    // A cloud large enough for the tree to be built by parallel tasks.
    const std::vector<float> big = ref::cloud<float>(60000, 2, 4);
    kc.metric = ka::KNNComputer<float>::Config::Metric::EUCLIDEAN;
    const auto t = ka::KNNComputer<float>(kc).compute(std::span<const float>(big), 60000, 2);
    std::vector<double> wide(pts.begin(), pts.end());
    ka::DistanceMatrixComputer<double>::Config dc;
    const auto m = ka::DistanceMatrixComputer<double>(dc).compute(std::span<const double>(wide), n, dim);
    return {r.distances, r.indices, c.distances, c.indices, t.indices, m};
}

using kelvo::test::wait_for;

}  // namespace

TEST(ForkGuard, ChildOfAParallelParentRunsItsRegionsOnOneThread) {
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    omp_set_num_threads(4);
    const std::size_t n = 900, dim = 3;
    const std::vector<float> pts = ref::cloud<float>(n, dim, 21);
    const Outputs parent = run_parallel_paths(pts, n, dim);  // the thread pool now exists
    EXPECT_FALSE(kelvo::core::in_forked_child());
    EXPECT_EQ(kelvo::core::omp_team(), 4);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (!kelvo::core::in_forked_child() || kelvo::core::omp_team() != 1) code = 2;
        if (code == 0 && !(run_parallel_paths(pts, n, dim) == parent)) code = 3;
        _exit(code);
    }
    EXPECT_EQ(wait_for(pid, 120), 0) << "-1: the child hung; 2: not marked; 3: other results";
    EXPECT_EQ(kelvo::core::omp_team(), 4);  // the parent keeps its team
    omp_set_num_threads(saved);
}

// The bounded Euclidean search (dimension 64): rounds of tiles on the
// parent's four threads, one thread in the child, the same rows.
TEST(ForkGuard, ChildRunsTheBoundedSearchWithTheParentsResult) {
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    omp_set_num_threads(4);
    const std::size_t n = 700, dim = 64;
    const std::vector<double> pts = ref::cloud<double>(n, dim, 33);
    ka::KNNComputer<double>::Config kc;
    kc.k = 9;
    const ka::KNNComputer<double> knn(kc);
    const auto parent = knn.compute(std::span<const double>(pts), n, dim);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const auto child = knn.compute(std::span<const double>(pts), n, dim);
        _exit(child.indices == parent.indices && child.distances == parent.distances ? 0 : 3);
    }
    EXPECT_EQ(wait_for(pid, 120), 0) << "-1: the child hung; 3: other results";
    omp_set_num_threads(saved);
}
