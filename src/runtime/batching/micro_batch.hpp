#pragma once
// Micro-batching of double vectors.
//
// `MicroBatchProcessor` keeps copies of submitted vectors and, once the
// pending count reaches the batch size (or on `flushBatch`), replaces the
// latest results with the element-wise hyperbolic tangent of every pending
// vector.  The results stay inside the processor.  The processor has no lock:
// its lists belong to one thread at a time; the two counters are atomics so
// that other threads may read them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvo::batching {

/// Configuration record; no operation reads it.
struct BatchConfig {
    std::uint64_t max_batch_size = 32;
    std::uint64_t max_wait_time_ms = 10;
    std::uint64_t min_batch_size = 1;
    std::uint64_t num_batch_threads = 4;
    std::uint64_t max_queue_size = 1000;
    bool enable_zero_copy = true;
};

class MicroBatchProcessor {
public:
    /// `max_pending` is a capacity hint, not a limit; only a small bounded
    /// part of it is reserved.  A value above the largest possible list
    /// length throws std::length_error.
    MicroBatchProcessor(std::uint64_t batch_size, std::uint64_t max_pending);
    ~MicroBatchProcessor();

    MicroBatchProcessor(const MicroBatchProcessor&) = delete;
    MicroBatchProcessor& operator=(const MicroBatchProcessor&) = delete;
    MicroBatchProcessor(MicroBatchProcessor&&) = delete;
    MicroBatchProcessor& operator=(MicroBatchProcessor&&) = delete;

    /// Keep a copy of `input` (an empty vector counts as one); flush when the
    /// pending count is then at least the batch size (sizes 0 and 1 flush
    /// every submission).
    void submit(const std::vector<double>& input);
    /// Process every pending vector into the results and advance the
    /// counters; nothing happens when nothing is pending.
    void flushBatch();
    /// std::tanh of each element, same length and order; changes nothing in
    /// the processor.
    std::vector<double> processSingle(const std::vector<double>& input) const;

    std::uint64_t processed() const;
    std::uint64_t batchesCompleted() const;
    std::uint64_t pending() const;
    /// Replace the batch size; flushes nothing by itself, so the next
    /// submission may flush more vectors than the new size.
    void setBatchSize(std::uint64_t batch_size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::batching
