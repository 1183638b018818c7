// The topology model and thread pinning.  Pinning runs only in scratch
// threads; expectations come from the process's CPU set at run time.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/threading/cpu_topology.hpp"

namespace {

using kelvo::core::CpuTopology;
using kelvo::core::detectCpuTopology;

struct TopologyCase {
    std::int32_t processors;
    std::int32_t cores;
    std::vector<std::int32_t> cpu_to_core;
};

TEST(ThreadingTopology, ModelForProcessorCounts) {
    const std::vector<TopologyCase> cases = {
        {0, 0, {}}, {1, 1, {0}}, {3, 1, {0, 0, 0}}, {5, 2, {0, 1, 0, 1, 0}}, {8, 4, {0, 1, 2, 3, 0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        const CpuTopology t = detectCpuTopology(c.processors);
        EXPECT_EQ(t.num_packages, 1);
        EXPECT_EQ(t.num_cores, c.cores);
        EXPECT_EQ(t.num_threads, c.processors);
        EXPECT_EQ(t.numa_nodes, 1);
        EXPECT_EQ(t.cpu_to_core, c.cpu_to_core);
        EXPECT_EQ(t.cpu_to_numa, std::vector<std::int32_t>(c.cpu_to_core.size(), 0));
    }
    EXPECT_EQ(detectCpuTopology(-4).num_threads, 0);
}

TEST(ThreadingTopology, QueriesOnEightCpus) {
    const CpuTopology t = detectCpuTopology(8);
    EXPECT_EQ(t.coreOf(5), 1);
    EXPECT_TRUE(t.sameCoreAs(1, 5));
    EXPECT_FALSE(t.sameCoreAs(1, 2));
    EXPECT_EQ(t.numaNodeOf(7), 0);
    EXPECT_EQ(t.packageOf(7), 0);
    // Outside the tables: node and package 0, core = the id.
    EXPECT_EQ(t.coreOf(8), 8);
    EXPECT_EQ(t.coreOf(-1), -1);
    EXPECT_EQ(t.numaNodeOf(8), 0);
    EXPECT_EQ(t.numaNodeOf(-1), 0);
}

TEST(ThreadingTopology, QueriesOnDefaultRecord) {
    const CpuTopology t;
    EXPECT_EQ(t.num_packages, 0);
    EXPECT_EQ(t.num_cores, 0);
    EXPECT_EQ(t.num_threads, 0);
    EXPECT_EQ(t.numa_nodes, 1);
    EXPECT_EQ(t.coreOf(5), 5);
    EXPECT_EQ(t.numaNodeOf(5), 0);
    EXPECT_EQ(t.packageOf(5), 0);
    EXPECT_EQ(t.coreOf(-3), -3);
    EXPECT_TRUE(t.sameCoreAs(3, 3));
    EXPECT_FALSE(t.sameCoreAs(3, 4));
    EXPECT_TRUE(t.sameNumaAs(3, 4));
}

TEST(ThreadingTopology, PackageFollowsNodeOnlyWithSeveralNodes) {
    CpuTopology t;
    t.num_threads = 4;
    t.cpu_to_numa = {0, 0, 1, 1};
    EXPECT_EQ(t.packageOf(3), 0);  // one node: every CPU in package 0
    t.numa_nodes = 2;
    EXPECT_EQ(t.packageOf(3), 1);
    EXPECT_EQ(t.packageOf(1), 0);
    EXPECT_EQ(t.packageOf(9), 0);
    EXPECT_FALSE(t.sameNumaAs(1, 2));
}

TEST(ThreadingTopology, DetectionUsesTheReportedProcessorCount) {
    const auto n = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    const CpuTopology t = detectCpuTopology();
    EXPECT_EQ(t.num_threads, n);
    EXPECT_EQ(t.cpu_to_core, detectCpuTopology(n).cpu_to_core);
    EXPECT_EQ(kelvo::core::getCurrentNumaNode(), 0);
}

// --- pinning -------------------------------------------------------------

std::set<int> cpus_in(const cpu_set_t& set) {
    std::set<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.insert(c);
    return cpus;
}

/// The affinity of one thread.
std::set<int> mask_of(pthread_t thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(thread, sizeof(set), &set), 0);
    return cpus_in(set);
}

/// The CPU set of the process (as the test runner's thread has it).
std::set<int> process_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    return cpus_in(set);
}

/// Runs `body` in a new thread (inheriting this thread's mask) and joins it.
void in_scratch_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

/// Whether the kernel lets a thread run on CPU c alone (a mask narrowed by
/// taskset does not stop a thread from widening its own).
bool kernel_accepts(int c) {
    bool accepted = false;
    in_scratch_thread([c, &accepted] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        accepted = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
    });
    return accepted;
}

TEST(ThreadingPinning, AllowedCpuGivesSingleCpuMask) {
    const std::set<int> allowed = process_cpus();
    ASSERT_FALSE(allowed.empty());
    for (int c : allowed) {
        SCOPED_TRACE(c);
        in_scratch_thread([c] {
            kelvo::core::pinCurrentThreadToCore(c);
            EXPECT_EQ(mask_of(pthread_self()), std::set<int>{c});
            EXPECT_EQ(kelvo::core::getCurrentCpu(), c);
        });
    }
}

TEST(ThreadingPinning, UnusableIdsLeaveTheMask) {
    const std::set<int> allowed = process_cpus();
    std::vector<int> ids = {-1, 1024, 5000, INT32_MIN};
    // A CPU outside the process's set that the kernel refuses (one outside a
    // container's cpuset, say; a mask narrowed by taskset is no such limit) is
    // refused too, when there is one below 1024.
    for (int c = 0; c < 1024; ++c) {
        if (!allowed.count(c) && !kernel_accepts(c)) {
            ids.push_back(c);
            break;
        }
    }
    for (int id : ids) {
        SCOPED_TRACE(id);
        in_scratch_thread([id] {
            const std::set<int> before = mask_of(pthread_self());
            kelvo::core::pinCurrentThreadToCore(id);
            EXPECT_EQ(mask_of(pthread_self()), before);
        });
    }
}

TEST(ThreadingPinning, PackageAndNodePinToFirstCpuOnly) {
    const bool cpu0_allowed = kernel_accepts(0);
    using PinFn = void (*)(std::int32_t);
    for (PinFn pin : {&kelvo::core::pinCurrentThreadToPackage, &kelvo::core::pinCurrentThreadToNumaNode}) {
        in_scratch_thread([pin, cpu0_allowed] {
            const std::set<int> before = mask_of(pthread_self());
            pin(0);
            EXPECT_EQ(mask_of(pthread_self()), cpu0_allowed ? std::set<int>{0} : before);
        });
        for (std::int32_t other : {1, -1, 7}) {
            in_scratch_thread([pin, other] {
                const std::set<int> before = mask_of(pthread_self());
                pin(other);
                EXPECT_EQ(mask_of(pthread_self()), before);
            });
        }
    }
}

TEST(ThreadingPinning, PinsAnotherThread) {
    const int c = *process_cpus().rbegin();
    bool go = false;
    std::mutex mu;
    std::condition_variable cv;
    std::set<int> seen;
    std::thread t([&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
        seen = mask_of(pthread_self());
    });
    kelvo::core::pinThreadToCore(t, c);
    {
        std::lock_guard<std::mutex> lock(mu);
        go = true;
    }
    cv.notify_one();
    t.join();
    EXPECT_EQ(seen, std::set<int>{c});
}

TEST(ThreadingPinning, NonJoinableThreadIsIgnored) {
    std::thread never_started;
    kelvo::core::pinThreadToCore(never_started, 0);
    std::thread joined([] {});
    joined.join();
    kelvo::core::pinThreadToCore(joined, 0);
    std::thread detached([] {});
    detached.detach();
    kelvo::core::pinThreadToCore(detached, 0);
    EXPECT_FALSE(never_started.joinable());
}

}  // namespace
