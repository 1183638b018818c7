// ThreadPool and NumaAwareThreadPool: worker CPUs on given machines, task
// order, failing tasks, destruction and fork.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/threading/thread_pool.hpp"
#include "threading_test_support.hpp"

namespace {

using kelvo::core::CpuTopology;
using kelvo::core::detectCpuTopology;
using kelvo::core::NumaAwareThreadPool;
using kelvo::core::ThreadPool;
using threading_test::Gate;

std::vector<std::int32_t> worker_cpus(const ThreadPool& pool) {
    std::vector<std::int32_t> cpus;
    for (std::int32_t i = 0; i < pool.threadCount(); ++i) cpus.push_back(pool.threadToCpu(i));
    return cpus;
}

/// 8 CPUs on two nodes: node 0 holds 0, 1, 4, 5 and node 1 holds 2, 3, 6, 7.
CpuTopology two_node_topology() {
    CpuTopology t = detectCpuTopology(8);
    t.numa_nodes = 2;
    t.cpu_to_numa = {0, 0, 1, 1, 0, 0, 1, 1};
    return t;
}

TEST(ThreadingPool, WorkerCountAndCpusOnEightProcessors) {
    const CpuTopology eight = detectCpuTopology(8);
    {
        ThreadPool pool(0, false, false, eight, 8);
        EXPECT_EQ(pool.threadCount(), 8);
        EXPECT_EQ(pool.threadToCpu(3), 3);
        EXPECT_EQ(pool.threadToCpu(8), 8);
        EXPECT_EQ(pool.threadToCpu(-1), -1);
    }
    {
        ThreadPool pool(10, false, false, eight, 8);
        EXPECT_EQ(worker_cpus(pool), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
    }
}

struct SpreadCase {
    const char* name;
    CpuTopology topology;
    std::int32_t workers;
    std::vector<std::int32_t> cpus;
};

TEST(ThreadingPool, NumaFlagSpreadsWorkersOverNodesAndCpus) {
    CpuTopology empty_node = detectCpuTopology(4);
    empty_node.numa_nodes = 3;
    empty_node.cpu_to_numa = {0, 1, 0, 1};  // node 2 has no CPU
    const std::vector<SpreadCase> cases = {
        // One node: worker i gets CPU i mod n.
        {"one node", detectCpuTopology(8), 10, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1}},
        {"one node, 4 workers", detectCpuTopology(8), 4, {0, 1, 2, 3}},
        // Node i mod 2, then that node's CPUs in turn.
        {"two nodes", two_node_topology(), 10, {0, 2, 1, 3, 4, 6, 5, 7, 0, 2}},
        {"node without CPUs", empty_node, 6, {0, 1, 0, 2, 3, 0}},
        {"no CPUs at all", detectCpuTopology(0), 3, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool pool(c.workers, false, true, c.topology, 8);
        EXPECT_EQ(worker_cpus(pool), c.cpus);
    }
}

TEST(ThreadingPool, NoReportedProcessors) {
    // hardware_concurrency() may report 0: the pool still gets one worker.
    ThreadPool pool(0, false, false, detectCpuTopology(0), 0);
    EXPECT_EQ(pool.threadCount(), 1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) pool.enqueue([&ran](std::int32_t) { ran.fetch_add(1); });
    pool.wait();
    EXPECT_EQ(ran.load(), 5);
    // An explicit count on a topology without CPUs: worker i gets CPU i.
    ThreadPool explicit_count(3, false, false, detectCpuTopology(0), 0);
    EXPECT_EQ(worker_cpus(explicit_count), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(ThreadingPool, PinnedWorkersRunAndReportTheirIndex) {
    // Workers whose CPU lies outside the process's set simply stay unpinned.
    ThreadPool pool(3, true, false);
    std::vector<std::atomic<int>> by_worker(3);
    for (int i = 0; i < 60; ++i)
        pool.enqueue([&by_worker](std::int32_t w) { by_worker.at(static_cast<std::size_t>(w)).fetch_add(1); });
    pool.wait();
    int total = 0;
    for (auto& n : by_worker) total += n.load();
    EXPECT_EQ(total, 60);
}

TEST(ThreadingPool, BusyWorkerRunsNewestFirst) {
    ThreadPool pool(1, false, false);
    Gate started, release;
    std::vector<char> order;  // written by the single worker only
    pool.enqueue([&](std::int32_t) {
        started.open();
        release.pass();
    });
    started.pass();
    for (char name : {'A', 'B', 'C'}) pool.enqueue([&order, name](std::int32_t) { order.push_back(name); });
    release.open();
    pool.wait();
    EXPECT_EQ(order, (std::vector<char>{'C', 'B', 'A'}));
}

TEST(ThreadingPool, DestructorRunsQueuedTasks) {
    std::atomic<int> ran{0};
    Gate started, release;
    std::thread opener;
    {
        ThreadPool pool(1, false, false);
        pool.enqueue([&](std::int32_t) {
            started.open();
            release.pass();
        });
        started.pass();
        for (int i = 0; i < 50; ++i) pool.enqueue([&ran](std::int32_t) { ran.fetch_add(1); });
        // The worker is still blocked when the destructor starts.
        opener = std::thread([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.open();
        });
    }
    EXPECT_EQ(ran.load(), 50);
    opener.join();
}

TEST(ThreadingPool, FailingTasksLeaveWorkersRunning) {
    ThreadPool pool(2, false, false);
    std::atomic<int> ran{0};
    for (int round = 0; round < 3; ++round) {
        pool.enqueue([](std::int32_t) { throw std::runtime_error("task failed"); });
        pool.enqueue([](std::int32_t) { throw 42; });
        pool.enqueue(ThreadPool::Task{});  // empty callable
        pool.enqueue([&ran](std::int32_t) { ran.fetch_add(1); });
        pool.wait();  // returns: the active count dropped on every path
        EXPECT_EQ(ran.load(), round + 1);
    }
    // Both workers are still alive: two tasks that need each other finish.
    Gate a, b;
    pool.enqueue([&](std::int32_t) {
        a.open();
        b.pass();
    });
    pool.enqueue([&](std::int32_t) {
        b.open();
        a.pass();
    });
    pool.wait();
}

TEST(ThreadingPool, TasksEnqueueTasks) {
    ThreadPool pool(2, false, false);
    std::atomic<int> ran{0};
    std::function<void(int)> spawn = [&](int depth) {
        ran.fetch_add(1);
        if (depth == 0) return;
        for (int k = 0; k < 2; ++k) pool.enqueue([&spawn, depth](std::int32_t) { spawn(depth - 1); });
    };
    pool.enqueue([&spawn](std::int32_t) { spawn(6); });
    pool.wait();
    EXPECT_EQ(ran.load(), 127);  // a full binary tree of depth 6
}

TEST(ThreadingPool, NumaPoolRoutesToKnownNodesOnly) {
    struct RouteCase {
        const char* name;
        CpuTopology topology;
        std::vector<std::int32_t> nodes;
        int expected_runs;
        std::int32_t node_count;
    };
    const std::vector<RouteCase> cases = {
        {"one node", detectCpuTopology(4), {0, 1, -1, 0}, 2, 1},
        {"two nodes", two_node_topology(), {0, 1, 2, -1, 1}, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NumaAwareThreadPool pool(2, c.topology, 8);
        EXPECT_EQ(pool.nodeCount(), c.node_count);
        std::atomic<int> ran{0};
        for (std::int32_t node : c.nodes) pool.enqueueOnNode(node, [&ran] { ran.fetch_add(1); });
        pool.enqueueOnNode(0, std::function<void()>{});  // empty: dropped by the worker
        pool.waitAll();
        EXPECT_EQ(ran.load(), c.expected_runs);
    }
    // Threads per node below 1: num_threads / numa_nodes per node.
    NumaAwareThreadPool detected(0);
    EXPECT_EQ(detected.nodeCount(), 1);
    std::atomic<int> ran{0};
    detected.enqueueOnNode(0, [&ran] { ran.fetch_add(1); });
    detected.waitAll();
    EXPECT_EQ(ran.load(), 1);
}

// --- processes -----------------------------------------------------------

TEST(ThreadingPool, ForkedChildDestroysInheritedPoolsPromptly) {
    auto pool = std::make_unique<ThreadPool>(2, false, false);
    auto numa = std::make_unique<NumaAwareThreadPool>(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) pool->enqueue([&ran](std::int32_t) { ran.fetch_add(1); });
    pool->wait();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child has no workers; destruction must neither join nor wait.
        pool.reset();
        numa.reset();
        _exit(0);
    }
    EXPECT_EQ(threading_test::wait_for_child(pid, std::chrono::seconds(20)), 0);
    // The parent's pools are untouched.
    pool->enqueue([&ran](std::int32_t) { ran.fetch_add(1); });
    pool->wait();
    EXPECT_EQ(ran.load(), 5);
}

TEST(ThreadingPool, ThreadCreationFailingPartwayIsReported) {
#ifdef KELVO_UNDER_SANITIZER
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 256 MB stacks and room for about two of them: the third worker fails.
        const rlimit limit = threading_test::limit_leaving_room_for_two_big_stacks();
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
        try {
            ThreadPool pool(16, false, false, detectCpuTopology(16), 16);
            _exit(12);  // every thread started: the limit did not bite
        } catch (const std::system_error&) {
            _exit(0);  // the started workers were stopped and joined
        } catch (...) {
            _exit(13);
        }
    }
    EXPECT_EQ(threading_test::wait_for_child(pid, std::chrono::seconds(20)), 0);
#endif
}

}  // namespace
