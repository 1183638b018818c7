/*
 * Keeps the processor's state in a private Impl and reuses its buffers across batches. submit
 * copies each input into the next free pending slot, overwriting a buffer left from an earlier
 * batch when one exists, and flushes once the pending count reaches the batch size. flushBatch
 * writes the element-wise tanh of each pending vector into `results` and bumps the atomic
 * counters. It then resets only the pending count, so the buffers stay allocated for the next
 * round. processSingle runs the same helper and touches no state.
 */
#include "runtime/batching/micro_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace kelvo::batching {

namespace {

/// At most this many list entries are reserved up front, whatever the
/// `max_pending` hint says; the lists grow on demand beyond it.
constexpr std::uint64_t kReserveLimit = 256;

// Resizing first means a reused `out` of any earlier length ends with exactly `in.size()` values,
// each overwritten.
void tanh_into(const std::vector<double>& in, std::vector<double>& out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::tanh(in[i]);
}

}  // namespace

struct MicroBatchProcessor::Impl {
    std::uint64_t batch_size = 0;
    std::uint64_t max_pending = 0;
    // The first `pending_count` entries of `pending` are the pending vectors
    // in submission order; entries beyond keep their buffers for reuse.
    std::vector<std::vector<double>> pending;
    std::size_t pending_count = 0;
    std::vector<std::vector<double>> results;  ///< the latest batch, same order
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> batches_completed{0};
};

MicroBatchProcessor::MicroBatchProcessor(std::uint64_t batch_size, std::uint64_t max_pending)
    : impl_(std::make_unique<Impl>()) {
    impl_->batch_size = batch_size;
    impl_->max_pending = max_pending;
    // Checked explicitly because the reserve below asks for at most 256 entries and so would never
    // reject an oversized hint on its own.
    if (max_pending > impl_->pending.max_size() || max_pending > impl_->results.max_size())
        throw std::length_error("max_pending exceeds the largest possible list length");
    const auto reserve = static_cast<std::size_t>(std::min(max_pending, kReserveLimit));
    impl_->pending.reserve(reserve);
    impl_->results.reserve(reserve);
}

MicroBatchProcessor::~MicroBatchProcessor() = default;

void MicroBatchProcessor::submit(const std::vector<double>& input) {
    Impl& s = *impl_;
    // Slots from pending_count up to pending.size() are left over from earlier batches, and assign
    // reuses their capacity. For example, once a first batch of 4 leaves pending.size() at 4,
    // later submissions refill slots 0 to 3 before any push_back.
    if (s.pending_count < s.pending.size()) {
        s.pending[s.pending_count].assign(input.begin(), input.end());
    } else {
        s.pending.push_back(input);
    }
    ++s.pending_count;
    if (static_cast<std::uint64_t>(s.pending_count) >= s.batch_size) flushBatch();
}

void MicroBatchProcessor::flushBatch() {
    Impl& s = *impl_;
    const std::size_t n = s.pending_count;
    if (n == 0) return;
    // Results shrink or grow to the pending count, so after a flush they hold exactly this batch;
    // kept elements reuse their capacity.
    s.results.resize(n);
    for (std::size_t i = 0; i < n; ++i) tanh_into(s.pending[i], s.results[i]);
    s.processed.fetch_add(n);
    s.batches_completed.fetch_add(1);
    // Only the count is reset; the pending buffers stay for submit to overwrite.
    s.pending_count = 0;
}

std::vector<double> MicroBatchProcessor::processSingle(const std::vector<double>& input) const {
    std::vector<double> out;
    tanh_into(input, out);
    return out;
}

std::uint64_t MicroBatchProcessor::processed() const { return impl_->processed.load(); }

std::uint64_t MicroBatchProcessor::batchesCompleted() const { return impl_->batches_completed.load(); }

std::uint64_t MicroBatchProcessor::pending() const { return impl_->pending_count; }

void MicroBatchProcessor::setBatchSize(std::uint64_t batch_size) { impl_->batch_size = batch_size; }

}  // namespace kelvo::batching
