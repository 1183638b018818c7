#include "runtime/threading/thread_pool.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::core {

namespace {

using Clock = std::chrono::steady_clock;

/// How long an idle worker keeps looking for work before it sleeps, and how
/// long `wait()` polls before it sleeps: short bursts of small tasks then
/// need no kernel wake-up.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kWaitPoll = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::vector<std::int32_t> choose_worker_cpus(std::int32_t count, bool numa_aware, const CpuTopology& topology) {
    std::vector<std::int32_t> cpus(static_cast<std::size_t>(count));
    if (numa_aware) {
        // Workers are spread over the nodes round-robin, and over each node's
        // CPUs (ascending) in turn, so a node's workers do not share one CPU.
        const std::int32_t nodes = std::max<std::int32_t>(topology.numa_nodes, 1);
        std::vector<std::vector<std::int32_t>> node_cpus(static_cast<std::size_t>(nodes));
        for (std::int32_t cpu = 0; cpu < topology.num_threads; ++cpu) {
            const std::int32_t node = topology.numaNodeOf(cpu);
            if (node >= 0 && node < nodes) node_cpus[static_cast<std::size_t>(node)].push_back(cpu);
        }
        for (std::int32_t i = 0; i < count; ++i) {
            const auto& list = node_cpus[static_cast<std::size_t>(i % nodes)];
            const std::size_t turn = static_cast<std::size_t>(i / nodes);
            cpus[static_cast<std::size_t>(i)] = list.empty() ? 0 : list[turn % list.size()];
        }
    } else {
        for (std::int32_t i = 0; i < count; ++i)
            cpus[static_cast<std::size_t>(i)] = topology.num_threads > 0 ? i % topology.num_threads : i;
    }
    return cpus;
}

}  // namespace

struct ThreadPool::Impl {
    std::int32_t thread_count = 0;
    std::vector<std::thread> workers;
    std::vector<Task> tasks;  ///< pending; the newest at the back
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::atomic<std::int32_t> active{0};
    std::vector<std::int32_t> worker_cpus;

    std::atomic<std::size_t> queued{0};  ///< tasks.size(), written under the mutex
    std::int32_t sleeping = 0;           ///< workers blocked on `wake`, under the mutex
    std::condition_variable idle;        ///< signalled when the last running task ends
    std::atomic<std::int32_t> idle_waiters{0};
    pid_t owner = ::getpid();

    void worker_loop(std::int32_t index, bool pin);
    void spin_for_work() const;
    void run(Task& task, std::int32_t index);
    void shut_down();
};

void ThreadPool::Impl::spin_for_work() const {
    const auto deadline = Clock::now() + kWorkerSpin;
    for (unsigned k = 1;; ++k) {
        if (queued.load(std::memory_order_relaxed) != 0 || stop.load(std::memory_order_relaxed)) return;
        cpu_relax();
        if ((k & 63u) == 0) {
            if (Clock::now() >= deadline) return;
            std::this_thread::yield();  // give way on an oversubscribed machine
        }
    }
}

void ThreadPool::Impl::run(Task& task, std::int32_t index) {
    try {
        if (task) task(index);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must unwind; the task still stops counting.
        task = nullptr;
        active.fetch_sub(1);
        throw;
    } catch (...) {
        // A failing task is dropped; the worker carries on.
    }
    task = nullptr;  // release what the task holds before it stops counting
    if (active.fetch_sub(1) == 1 && idle_waiters.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.notify_all();
    }
}

void ThreadPool::Impl::worker_loop(std::int32_t index, bool pin) {
    if (pin) pinCurrentThreadToCore(worker_cpus[static_cast<std::size_t>(index)]);
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (tasks.empty() && !stop.load(std::memory_order_relaxed)) {
                lock.unlock();
                spin_for_work();
                lock.lock();
                if (!tasks.empty() || stop.load(std::memory_order_relaxed)) break;
                ++sleeping;
                wake.wait(lock);
                --sleeping;
            }
            if (tasks.empty()) return;  // stopping and nothing left to run
            task = std::move(tasks.back());
            tasks.pop_back();
            queued.store(tasks.size(), std::memory_order_relaxed);
            active.fetch_add(1);  // counted before the lock is released
        }
        run(task, index);
    }
}

void ThreadPool::Impl::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop.store(true);
    }
    wake.notify_all();
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
}

ThreadPool::ThreadPool(std::int32_t num_threads, bool pin_threads, bool numa_aware)
    : ThreadPool(num_threads, pin_threads, numa_aware, detectCpuTopology(), std::thread::hardware_concurrency()) {}

ThreadPool::ThreadPool(std::int32_t num_threads, bool pin_threads, bool numa_aware, const CpuTopology& topology,
                       unsigned processors)
    : impl_(std::make_unique<Impl>()) {
    std::int32_t count = num_threads;
    if (count < 1) count = static_cast<std::int32_t>(std::clamp<unsigned>(processors, 1u, INT32_MAX));
    impl_->thread_count = count;
    impl_->worker_cpus = choose_worker_cpus(count, numa_aware, topology);
    impl_->workers.reserve(static_cast<std::size_t>(count));
    Impl* state = impl_.get();
    try {
        for (std::int32_t i = 0; i < count; ++i)
            impl_->workers.emplace_back([state, i, pin_threads] { state->worker_loop(i, pin_threads); });
    } catch (...) {
        // Joinable threads must not be destroyed: stop the started ones first.
        impl_->shut_down();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    if (!impl_) return;
    if (::getpid() != impl_->owner) {
        // A forked child inherits the memory but none of the workers: joining
        // or locking here could hang, so the state is abandoned.
        (void)impl_.release();
        return;
    }
    impl_->shut_down();
}

void ThreadPool::enqueue(Task task) {
    bool wake_one;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->tasks.push_back(std::move(task));
        impl_->queued.store(impl_->tasks.size(), std::memory_order_relaxed);
        wake_one = impl_->sleeping > 0;
    }
    if (wake_one) impl_->wake.notify_one();
}

void ThreadPool::wait() {
    Impl& s = *impl_;
    const auto finished = [&s] { return s.tasks.empty() && s.active.load() <= 0; };
    const auto deadline = Clock::now() + kWaitPoll;
    do {
        if (s.queued.load(std::memory_order_relaxed) == 0 && s.active.load() <= 0) {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (finished()) return;
        }
        std::this_thread::yield();
    } while (Clock::now() < deadline);
    // Longer waits sleep until the last running task ends.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.idle_waiters.fetch_add(1);
    while (!finished()) s.idle.wait(lock);
    s.idle_waiters.fetch_sub(1);
}

std::int32_t ThreadPool::threadCount() const { return impl_->thread_count; }

std::int32_t ThreadPool::threadToCpu(std::int32_t index) const {
    if (index < 0 || index >= impl_->thread_count) return index;
    return impl_->worker_cpus[static_cast<std::size_t>(index)];
}

struct NumaAwareThreadPool::Impl {
    std::vector<std::unique_ptr<ThreadPool>> pools;  ///< one per node, in node order
    std::int32_t node_count = 0;
};

NumaAwareThreadPool::NumaAwareThreadPool(std::int32_t threads_per_node)
    : NumaAwareThreadPool(threads_per_node, detectCpuTopology(), std::thread::hardware_concurrency()) {}

NumaAwareThreadPool::NumaAwareThreadPool(std::int32_t threads_per_node, const CpuTopology& topology,
                                         unsigned processors)
    : impl_(std::make_unique<Impl>()) {
    impl_->node_count = topology.numa_nodes;
    std::int32_t per_node = threads_per_node;
    if (per_node < 1) per_node = topology.numa_nodes > 0 ? topology.num_threads / topology.numa_nodes : 0;
    for (std::int32_t node = 0; node < topology.numa_nodes; ++node)
        impl_->pools.push_back(std::make_unique<ThreadPool>(per_node, true, true, topology, processors));
}

NumaAwareThreadPool::~NumaAwareThreadPool() {
    for (auto& pool : impl_->pools) pool.reset();
}

void NumaAwareThreadPool::enqueueOnNode(std::int32_t node, std::function<void()> task) {
    if (node < 0 || static_cast<std::size_t>(node) >= impl_->pools.size()) return;
    impl_->pools[static_cast<std::size_t>(node)]->enqueue([task = std::move(task)](std::int32_t) { task(); });
}

void NumaAwareThreadPool::waitAll() {
    for (auto& pool : impl_->pools) pool->wait();
}

std::int32_t NumaAwareThreadPool::nodeCount() const { return impl_->node_count; }

}  // namespace kelvo::core
