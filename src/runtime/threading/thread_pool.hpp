#pragma once
// Fixed-size worker pools.
//
// `ThreadPool` runs submitted tasks on its workers, newest task first, one
// task per lock; each task receives the index of the worker that runs it.
// Workers may be pinned to CPUs chosen from the topology model
// (cpu_topology.hpp).  `NumaAwareThreadPool` keeps one pinned pool per NUMA
// node of the model and routes tasks to a node's pool.
//
// Rules a caller must know:
// - A task that throws, or an empty callable, does not stop its worker: the
//   exception is dropped and the worker carries on.
// - The destructor runs every task enqueued before it, then joins the
//   workers.  Destroying a pool from one of its own tasks, or calling `wait()`
//   from inside a task of the same pool, deadlocks.
// - In a process forked from the one that built the pool, the pool's threads
//   do not exist: the destructor there abandons the pool's state (no join, no
//   wait, no lock) and queued tasks never run.
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/threading/cpu_topology.hpp"

namespace kelvo::core {

class ThreadPool {
public:
    using Task = std::function<void(std::int32_t)>;

    /// `num_threads` workers (below 1: the number of logical processors, at
    /// least 1).  CPU of worker i: with `numa_aware`, node i mod `numa_nodes`
    /// and, among that node's k CPUs in ascending order, the
    /// ((i div `numa_nodes`) mod k)-th (CPU 0 when the node has none);
    /// otherwise CPU i mod `num_threads` of the topology (i when it has no
    /// CPUs).  With `pin_threads` each worker binds itself to its CPU first.
    ThreadPool(std::int32_t num_threads, bool pin_threads, bool numa_aware);
    /// The same on a given machine: `topology` stands for the detected
    /// topology and `processors` for what std::thread::hardware_concurrency()
    /// reports.
    ThreadPool(std::int32_t num_threads, bool pin_threads, bool numa_aware, const CpuTopology& topology,
               unsigned processors);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    /// Append a task and wake a sleeping worker if there is one.  May be
    /// called from any thread, also from inside a task.
    void enqueue(Task task);
    /// Return once no task is pending and none is running.
    void wait();
    std::int32_t threadCount() const;
    /// The CPU chosen for worker `index`, or `index` itself when it names no
    /// worker.
    std::int32_t threadToCpu(std::int32_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class NumaAwareThreadPool {
public:
    /// One `ThreadPool(threads_per_node, true, true)` per NUMA node of the
    /// detected topology; below 1, `num_threads / numa_nodes` per node.
    explicit NumaAwareThreadPool(std::int32_t threads_per_node);
    /// The same on a given machine (see ThreadPool).
    NumaAwareThreadPool(std::int32_t threads_per_node, const CpuTopology& topology, unsigned processors);
    /// Destroys the pools in node order.
    ~NumaAwareThreadPool();

    NumaAwareThreadPool(const NumaAwareThreadPool&) = delete;
    NumaAwareThreadPool& operator=(const NumaAwareThreadPool&) = delete;
    NumaAwareThreadPool(NumaAwareThreadPool&&) = delete;
    NumaAwareThreadPool& operator=(NumaAwareThreadPool&&) = delete;

    /// Run `task` on node `node`'s pool; a node outside 0..nodeCount()-1
    /// drops the task without notice.
    void enqueueOnNode(std::int32_t node, std::function<void()> task);
    /// `wait()` on each pool in node order.
    void waitAll();
    std::int32_t nodeCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::core
