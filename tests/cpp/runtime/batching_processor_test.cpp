// MicroBatchProcessor: flush rule, counters, the tangent and the capacity hint.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/batching/micro_batch.hpp"

namespace {

using kelvo::batching::BatchConfig;
using kelvo::batching::MicroBatchProcessor;

// Snapshot of the three counters; the defaulted == lets one EXPECT_EQ compare the whole triple and
// print it on failure.
struct Counters {
    std::uint64_t pending, processed, batches;
    bool operator==(const Counters&) const = default;
};

Counters counters(const MicroBatchProcessor& p) { return {p.pending(), p.processed(), p.batchesCompleted()}; }

TEST(BatchingProcessor, FlushRuleTable) {
    struct Step {
        enum Kind { Submit, Flush, SetSize } kind;
        std::uint64_t arg;  // vector length for Submit, new size for SetSize
        Counters after;
    };
    struct Case {
        const char* name;
        std::uint64_t batch_size;
        std::vector<Step> steps;
    };
    // Each step lists the counters expected right after it. For "size 3", two submits leave 2
    // pending, and the third makes 3 pending, so all 3 are flushed as one batch: {0, 3, 1}. Size 0
    // flushes on every submit, vector length never matters, and a flush with nothing pending adds
    // no batch. Lowering the size below the pending count does not flush by itself; the next
    // submit flushes all 4.
    const std::vector<Case> cases = {
        {"size 3", 3, {{Step::Submit, 2, {1, 0, 0}}, {Step::Submit, 2, {2, 0, 0}}, {Step::Submit, 2, {0, 3, 1}}}},
        {"size 0", 0, {{Step::Submit, 1, {0, 1, 1}}, {Step::Submit, 1, {0, 2, 2}}}},
        {"size 1", 1, {{Step::Submit, 4, {0, 1, 1}}, {Step::Submit, 0, {0, 2, 2}}}},
        {"empty flush",
         3,
         {{Step::Flush, 0, {0, 0, 0}},
          {Step::Submit, 1, {1, 0, 0}},
          {Step::Flush, 0, {0, 1, 1}},
          {Step::Flush, 0, {0, 1, 1}}}},
        {"lowering the size",
         5,
         {{Step::Submit, 1, {1, 0, 0}},
          {Step::Submit, 1, {2, 0, 0}},
          {Step::Submit, 1, {3, 0, 0}},
          {Step::SetSize, 2, {3, 0, 0}},
          {Step::Submit, 1, {0, 4, 1}}}},
        {"empty vectors count", 2, {{Step::Submit, 0, {1, 0, 0}}, {Step::Flush, 0, {0, 1, 1}}}},
        {"raising the size",
         2,
         {{Step::SetSize, 4, {0, 0, 0}},
          {Step::Submit, 3, {1, 0, 0}},
          {Step::Submit, 3, {2, 0, 0}},
          {Step::Submit, 3, {3, 0, 0}},
          {Step::Submit, 3, {0, 4, 1}}}},
    };
    // Each case gets a fresh processor with hint 8, so no counters carry over between cases.
    for (const auto& c : cases) {
        // Both traces name the case and step index in any failure message.
        SCOPED_TRACE(c.name);
        MicroBatchProcessor p(c.batch_size, 8);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            // Only the vector's length varies, and its values are irrelevant to the counters.
            if (s.kind == Step::Submit) p.submit(std::vector<double>(s.arg, 0.5));
            if (s.kind == Step::Flush) p.flushBatch();
            if (s.kind == Step::SetSize) p.setBatchSize(s.arg);
            EXPECT_EQ(counters(p), s.after);
        }
    }
}

TEST(BatchingProcessor, ProcessSingleIsTheLibraryTangent) {
    MicroBatchProcessor p(4, 4);
    const std::vector<double> out = p.processSingle({0.0, 1.0, -1.0});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0.0);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of the zero is checked separately.
    EXPECT_FALSE(std::signbit(out[0]));
    EXPECT_EQ(out[1], 0.7615941559557649);
    EXPECT_EQ(out[2], -0.7615941559557649);
    EXPECT_TRUE(p.processSingle({}).empty());
    // Bit for bit std::tanh, also at the edges of its range.
    const std::vector<double> in = {
        -0.0,        1e-300, 0.5, -3.25, 19.0, 710.0, -INFINITY, INFINITY, std::numeric_limits<double>::denorm_min(),
        std::nan("")};
    const std::vector<double> got = p.processSingle(in);
    ASSERT_EQ(got.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double want = std::tanh(in[i]);
        // memcmp is used because == would fail for NaN and would not tell -0.0 from 0.0.
        EXPECT_EQ(std::memcmp(&got[i], &want, sizeof(double)), 0) << in[i];
    }
    // processSingle leaves pending, processed and batch counts untouched.
    EXPECT_EQ(counters(p), (Counters{0, 0, 0}));
}

TEST(BatchingProcessor, MaxPendingIsOnlyAHint) {
    // A huge hint reserves nothing large and the processor works.
    MicroBatchProcessor huge(2, std::uint64_t{1} << 40);
    // Five submits with batch size 2 make two flushes of 2 each, leaving one pending: {1, 4, 2}.
    for (int i = 0; i < 5; ++i) huge.submit({1.0, 2.0});
    EXPECT_EQ(counters(huge), (Counters{1, 4, 2}));
    // A hint of 0 still lets items queue and flush.
    MicroBatchProcessor none(2, 0);
    none.submit({1.0});
    none.submit({1.0});
    EXPECT_EQ(counters(none), (Counters{0, 2, 1}));
    // Beyond the largest possible list length: length error.
    const std::uint64_t max_len = std::vector<std::vector<double>>().max_size();
    // A hint equal to the list's max_size is accepted without throwing; anything larger throws
    // length_error.
    MicroBatchProcessor at_limit(2, max_len);
    EXPECT_THROW(MicroBatchProcessor(2, max_len + 1), std::length_error);
    EXPECT_THROW(MicroBatchProcessor(2, std::numeric_limits<std::uint64_t>::max()), std::length_error);
}

// Pins the default values of every BatchConfig field.
TEST(BatchingProcessor, ConfigDefaults) {
    const BatchConfig c;
    EXPECT_EQ(c.max_batch_size, 32u);
    EXPECT_EQ(c.max_wait_time_ms, 10u);
    EXPECT_EQ(c.min_batch_size, 1u);
    EXPECT_EQ(c.num_batch_threads, 4u);
    EXPECT_EQ(c.max_queue_size, 1000u);
    EXPECT_TRUE(c.enable_zero_copy);
}

TEST(MicroBatchConcurrency, CountersReadFromAnotherThread) {
    MicroBatchProcessor p(7, 16);
    std::atomic<bool> done{false};
    std::uint64_t last_processed = 0, last_batches = 0;
    bool monotone = true, consistent = true;
    std::thread reader([&] {
        while (!done.load()) {
            // The batch count is read before processed. Each batch adds its 7 items before bumping
            // the count, so processed is never below 7 * b.
            const std::uint64_t b = p.batchesCompleted();
            const std::uint64_t n = p.processed();
            monotone = monotone && n >= last_processed && b >= last_batches;
            // Each batch adds 7 before its batch count: n never trails 7 * b.
            consistent = consistent && n >= 7 * b;
            last_processed = n;
            last_batches = b;
        }
    });
    // 7000 single-item submits at batch size 7 make exactly 1000 batches with nothing left
    // pending.
    for (int i = 0; i < 7000; ++i) p.submit({static_cast<double>(i)});
    done.store(true);
    // join makes the reader's final flag values visible here before they are checked.
    reader.join();
    EXPECT_TRUE(monotone);
    EXPECT_TRUE(consistent);
    EXPECT_EQ(p.processed(), 7000u);
    EXPECT_EQ(p.batchesCompleted(), 1000u);
}

}  // namespace
