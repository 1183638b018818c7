// Thread pools under concurrent use; meant for ThreadSanitizer
// (./tools/run-tsan-tests), plain std::thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/threading/thread_pool.hpp"

namespace {

using kelvo::core::CpuTopology;
using kelvo::core::detectCpuTopology;
using kelvo::core::NumaAwareThreadPool;
using kelvo::core::ThreadPool;

TEST(ThreadPoolConcurrency, ProducersAndWaiters) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    // Three workers serve four outside producer threads, so enqueue and wait run from several
    // threads while the workers are busy.
    ThreadPool pool(3, false, false);
    // Plain (non-atomic) slots: each task writes its own, the test reads them
    // after wait(), which must order the writes before the reads.
    std::vector<int> slots(kProducers * kPerProducer, 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int k = 0; k < kPerProducer; ++k) {
                const int slot = p * kPerProducer + k;
                // For k in 0..499 this fires at 0, 97, 194, 291, 388 and 485, giving six throwing
                // tasks per producer; they must not stop the workers.
                if (k % 97 == 0) {
                    pool.enqueue([&failures](std::int32_t) {
                        failures.fetch_add(1);
                        throw std::runtime_error("dropped");
                    });
                }
                // Stores slot + 1 so that an unwritten slot, still 0, fails the check below, even
                // for slot 0.
                pool.enqueue([&slots, slot](std::int32_t) { slots[static_cast<std::size_t>(slot)] = slot + 1; });
                // Fires at k = 99, 199, ..., 499, five times per producer, while the other
                // producers keep enqueuing.
                if (k % 100 == 99) pool.wait();  // several waiters at once
            }
        });
    }
    for (auto& t : producers) t.join();
    pool.wait();
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(slots[static_cast<std::size_t>(i)], i + 1);
    // (500 + 96) / 97 rounds 500 / 97 up to 6, so 4 producers give 24 counted failures.
    EXPECT_EQ(failures.load(), kProducers * ((kPerProducer + 96) / 97));
}

TEST(ThreadPoolConcurrency, TasksEnqueueTasks) {
    ThreadPool pool(4, false, false);
    std::atomic<int> ran{0};
    // Heap numbering: the root is 1 and the children are 2*id and 2*id+1, so depths 0..8 fill ids
    // 1..511 and index 0 stays unused.
    std::vector<int> depth_seen(1 << 9, 0);  // one slot per tree node
    std::function<void(int, int)> node = [&](int id, int depth) {
        depth_seen[static_cast<std::size_t>(id)] = depth;
        ran.fetch_add(1);
        if (depth == 8) return;
        // Children are enqueued from worker threads, so the wait below must also cover tasks that
        // are added while it is waiting.
        for (int k = 0; k < 2; ++k) pool.enqueue([&node, id, depth, k](std::int32_t) { node(2 * id + k, depth + 1); });
    };
    pool.enqueue([&node](std::int32_t) { node(1, 0); });
    pool.wait();
    EXPECT_EQ(ran.load(), 511);
    for (int id = 1; id < 512; ++id) {
        int depth = 0;
        // Counts halvings down to 1, which is floor(log2 id): id 5 goes 5, 2, 1, so its depth is
        // 2.
        for (int v = id; v > 1; v /= 2) ++depth;
        ASSERT_EQ(depth_seen[static_cast<std::size_t>(id)], depth);
    }
}

TEST(ThreadPoolConcurrency, DestructionWithTasksPending) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ran{0};
        std::vector<int> plain(200, 0);
        {
            // No wait() is called, so leaving this scope must run all 200 tasks, queued from two
            // threads, before the counts below are read.
            ThreadPool pool(2, false, false);
            std::thread producer([&] {
                for (int i = 0; i < 100; ++i)
                    pool.enqueue([&, i](std::int32_t) {
                        plain[static_cast<std::size_t>(i)] = 1;
                        ran.fetch_add(1);
                    });
            });
            for (int i = 100; i < 200; ++i)
                pool.enqueue([&, i](std::int32_t) {
                    plain[static_cast<std::size_t>(i)] = 1;
                    ran.fetch_add(1);
                });
            producer.join();
        }
        EXPECT_EQ(ran.load(), 200);
        for (int v : plain) ASSERT_EQ(v, 1);
    }
}

TEST(ThreadPoolConcurrency, NumaPoolRouting) {
    CpuTopology topology = detectCpuTopology(8);
    topology.numa_nodes = 2;
    // Overrides the detected single node: CPUs 0, 1, 4 and 5 go on node 0, and CPUs 2, 3, 6 and 7
    // go on node 1.
    topology.cpu_to_numa = {0, 0, 1, 1, 0, 0, 1, 1};
    NumaAwareThreadPool pool(2, topology, 8);
    std::atomic<int> by_node[2] = {0, 0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
            for (int k = 0; k < 300; ++k) {
                // Each residue of (p + k) % 4 occurs 75 times in 300 steps, so every producer
                // sends 75 tasks to each of -1, 0, 1 and 2.
                const std::int32_t node = (p + k) % 4 - 1;  // -1, 0, 1, 2
                pool.enqueueOnNode(node, [&by_node, node] { by_node[node].fetch_add(1); });
            }
        });
    }
    for (auto& t : producers) t.join();
    pool.waitAll();
    // Tasks for -1 and 2 must not run; 75 per producer for each of nodes 0 and 1 gives 450, split
    // evenly.
    EXPECT_EQ(by_node[0].load() + by_node[1].load(), 3 * 300 / 2);
    EXPECT_EQ(by_node[0].load(), by_node[1].load());
}

}  // namespace
