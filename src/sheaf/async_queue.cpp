#include "sheaf/async_queue.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sheaf/limits.hpp"

namespace kelvo::sheaf::morphism {

struct AsyncMorphismQueue::Impl {
    struct Task {
        std::int32_t from;
        std::int32_t to;
        std::vector<float> input;
        std::promise<std::vector<float>> result;
    };

    std::deque<Task> tasks;
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::thread> workers;
    bool running = false;
    bool stopped = false;
    // Incremented by every stop: a worker ends once the queue is empty and
    // either nothing runs or its own generation was stopped, so a start that
    // slips in while stop joins cannot keep the joined workers waiting.
    std::uint64_t generation = 0;
    // Read without the lock (a forked child must not take it): the process
    // that launched the workers and how many handles are held.
    std::atomic<pid_t> owner{0};
    std::atomic<std::size_t> held{0};
    std::atomic<bool> abandoned{false};  // set in a forked child that dropped them

    bool foreignProcess() const noexcept { return held.load() > 0 && owner.load() != ::getpid(); }

    void workerLoop(std::uint64_t my_generation) {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            while (tasks.empty()) {
                if (!running || generation != my_generation) {
                    return;
                }
                condition.wait(lock);
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            if (task.from != task.to) {
                task.result.set_exception(std::make_exception_ptr(
                    std::invalid_argument("AsyncMorphismQueue requires an explicit morphism for non-identity maps")));
            } else {
                try {
                    task.result.set_value(task.input);
                } catch (...) {
                    task.result.set_exception(std::current_exception());
                }
            }
        }
    }
};

AsyncMorphismQueue::AsyncMorphismQueue() : impl_(std::make_unique<Impl>()) {}

AsyncMorphismQueue::~AsyncMorphismQueue() {
    if (impl_->abandoned || impl_->foreignProcess()) {
        // Forked child: the mutex may be held and the condition variable
        // waited on by threads that exist only in the parent; destroying
        // them could block forever.  Abandon the whole state.
        (void)impl_.release();
        return;
    }
    stop();
}

void AsyncMorphismQueue::start(std::int32_t num_workers) {
    if (num_workers < 0) {
        throw std::invalid_argument("num_workers must be non-negative");
    }
    detail::requireThreadBound(num_workers, "num_workers");
    Impl& q = *impl_;
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.running || num_workers == 0) {
        return;
    }
    q.workers.reserve(q.workers.size() + static_cast<std::size_t>(num_workers));
    q.owner.store(::getpid());
    q.running = true;
    const std::uint64_t gen = q.generation;
    for (std::int32_t i = 0; i < num_workers; ++i) {
        q.workers.emplace_back([&q, gen] { q.workerLoop(gen); });
        q.held.store(q.workers.size());
    }
}

void AsyncMorphismQueue::submit(std::int32_t from, std::int32_t to, const std::vector<float>& input,
                                std::promise<std::vector<float>> promise) {
    Impl& q = *impl_;
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.stopped) {
        promise.set_exception(std::make_exception_ptr(std::runtime_error("AsyncMorphismQueue is stopped")));
        return;
    }
    q.tasks.push_back(Impl::Task{from, to, input, std::move(promise)});
    q.condition.notify_one();
}

void AsyncMorphismQueue::stop() {
    Impl& q = *impl_;
    if (q.abandoned) {
        return;
    }
    if (q.foreignProcess()) {
        // The workers belong to the parent process: drop their handles
        // without joining (a std::thread cannot be released, so the list is
        // leaked) and touch nothing the parent's threads may have locked.
        new std::vector<std::thread>(std::move(q.workers));
        q.workers.clear();
        q.held.store(0);
        q.abandoned.store(true);
        q.running = false;
        q.stopped = true;
        return;
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.running = false;
        q.stopped = true;
        ++q.generation;
        if (q.workers.empty()) {
            while (!q.tasks.empty()) {
                q.tasks.front().result.set_exception(
                    std::make_exception_ptr(std::runtime_error("AsyncMorphismQueue stopped before workers started")));
                q.tasks.pop_front();
            }
        }
        workers.swap(q.workers);
        q.held.store(0);
    }
    q.condition.notify_all();
    for (std::thread& t : workers) {
        if (t.joinable()) {
            t.join();
        }
    }
}

std::size_t AsyncMorphismQueue::workerCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->workers.size();
}

}  // namespace kelvo::sheaf::morphism
