#pragma once
// Worker threads that answer morphism tasks.  The queue holds no morphisms:
// a task from a stalk onto itself is answered with a copy of its input, any
// other with an error.
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace kelvo::sheaf::morphism {

class AsyncMorphismQueue {
public:
    AsyncMorphismQueue();
    /// Stops the queue (every pending task is answered) before freeing it.
    /// In a process forked from the one that started the workers, the
    /// workers do not exist: their handles and the queue's state are
    /// abandoned without joining or locking.
    ~AsyncMorphismQueue();
    AsyncMorphismQueue(const AsyncMorphismQueue&) = delete;
    AsyncMorphismQueue& operator=(const AsyncMorphismQueue&) = delete;

    /// Launches num_workers threads unless the queue is running or the count
    /// is 0.  Negative counts and counts above 1024 are invalid arguments.
    /// If launching fails part way, the threads already started stay
    /// recorded (stop joins them) and the system error propagates.
    void start(std::int32_t num_workers);

    /// Queues a task; the queue takes the promise over.  After stop the
    /// promise is answered at once with "AsyncMorphismQueue is stopped".
    void submit(std::int32_t from, std::int32_t to, const std::vector<float>& input,
                std::promise<std::vector<float>> promise);

    /// Marks the queue stopped, answers waiting tasks when no worker exists,
    /// wakes and joins the workers (which drain the queue first).  Must not
    /// be called from a worker.
    void stop();

    /// Number of worker handles currently held.
    std::size_t workerCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::sheaf::morphism
