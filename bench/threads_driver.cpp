// Driver of bench_threads.py.
//   threads_driver pool <threads> <tasks per batch> <task µs> <batches>
//     ThreadPool: each batch enqueued, then wait(); baseline: one std::thread
//     per worker started for every batch (task i on thread i mod threads)
//     and joined.  Prints JSON with both throughputs in tasks per second.
//   threads_driver batch <vector length> <batch size> <vectors>
//     MicroBatchProcessor::submit with automatic flushes against a direct
//     processSingle loop over the same vectors.  Prints JSON with both times.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/batching/micro_batch.hpp"
#include "runtime/threading/thread_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::atomic<double> sink{0.0};

/// A task of about `iterations` dependent floating-point steps.
inline void busy(std::uint64_t iterations) {
    double x = 1.0;
    for (std::uint64_t i = 0; i < iterations; ++i) x = x * 0.999999 + 1e-7;
    if (x == 0.5) sink.store(x);  // never true; keeps the loop
}

std::uint64_t iterations_for_us(double us) {
    std::uint64_t n = 1 << 16;
    const auto t0 = Clock::now();
    busy(n);
    const double per_iter = seconds_since(t0) / static_cast<double>(n);
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(us * 1e-6 / per_iter));
}

int run_pool(int threads, int tasks, double task_us, int batches) {
    const std::uint64_t iters = iterations_for_us(task_us);
    std::atomic<std::uint64_t> done{0};
    // Pool: created once, one enqueue per task, one wait per batch.
    double pool_s;
    {
        kelvo::core::ThreadPool pool(threads, false, false);
        const auto batch = [&] {
            for (int t = 0; t < tasks; ++t)
                pool.enqueue([&, iters](std::int32_t) {
                    busy(iters);
                    done.fetch_add(1, std::memory_order_relaxed);
                });
            pool.wait();
        };
        for (int b = 0; b < 3; ++b) batch();  // warm-up
        const auto t0 = Clock::now();
        for (int b = 0; b < batches; ++b) batch();
        pool_s = seconds_since(t0);
    }
    // Baseline: fresh threads per batch, static share of the tasks each.
    const auto batch_threads = [&] {
        std::vector<std::thread> ts;
        ts.reserve(static_cast<std::size_t>(threads));
        for (int w = 0; w < threads; ++w)
            ts.emplace_back([&, w] {
                for (int t = w; t < tasks; t += threads) {
                    busy(iters);
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            });
        for (auto& t : ts) t.join();
    };
    for (int b = 0; b < 3; ++b) batch_threads();
    const auto t1 = Clock::now();
    for (int b = 0; b < batches; ++b) batch_threads();
    const double base_s = seconds_since(t1);
    const double total = static_cast<double>(tasks) * batches;
    std::printf("{\"pool_tasks_per_s\": %.1f, \"threads_tasks_per_s\": %.1f, \"checked\": %llu}\n", total / pool_s,
                total / base_s, static_cast<unsigned long long>(done.load()));
    return 0;
}

int run_batch(std::size_t length, std::uint64_t batch_size, std::size_t count) {
    std::vector<std::vector<double>> inputs(count, std::vector<double>(length));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < length; ++j) inputs[i][j] = std::sin(0.37 * static_cast<double>(i * length + j));
    double best_direct = 1e300, best_submit = 1e300;
    double check = 0.0;
    for (int rep = 0; rep < 7; ++rep) {
        kelvo::batching::MicroBatchProcessor proc(batch_size, 128);
        auto t0 = Clock::now();
        for (const auto& v : inputs) {
            const std::vector<double> out = proc.processSingle(v);
            check += out[0];
        }
        best_direct = std::min(best_direct, seconds_since(t0));
        t0 = Clock::now();
        for (const auto& v : inputs) proc.submit(v);
        proc.flushBatch();
        best_submit = std::min(best_submit, seconds_since(t0));
        if (proc.processed() != count) return 3;
    }
    std::printf("{\"direct_s\": %.6f, \"submit_s\": %.6f, \"check\": %.3f}\n", best_direct, best_submit, check);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pool" && argc == 6)
        return run_pool(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
    if (mode == "batch" && argc == 5)
        return run_batch(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                         std::strtoull(argv[4], nullptr, 10));
    std::fprintf(stderr, "usage: %s pool <threads> <tasks> <task_us> <batches> | batch <length> <batch> <vectors>\n",
                 argv[0]);
    return 2;
}
