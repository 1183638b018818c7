// Benchmark driver for the memory services against the system allocator.
// Prints one line per row: name, ours (ns per operation), baseline, ratio.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/memory/allocators.hpp"
#include "runtime/memory/page_pool.hpp"

using namespace kelvo::memory;

namespace {

// Keeps the compiler from removing an allocation whose block is never read.
inline void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

double seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs f five times without a warm-up and divides the best time by ops, e.g. 0.0262 s over 262144
// operations is 100 ns.
template <class F>
double perOpNs(F f, std::size_t ops) {
    double best = 1e300;
    for (int r = 0; r < 5; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds(t0));
    }
    return best * 1e9 / static_cast<double>(ops);
}

// The ratio is ours divided by baseline, so values below 1 mean ours was faster.
void row(const char* name, double ours, double base) {
    std::printf("%-52s %10.1f %10.1f %7.2fx\n", name, ours, base, ours / base);
}

// Sizes 64..4096 bytes, a reset (or a free of the batch) every `batch` blocks.
constexpr std::size_t kBatch = 4096, kRounds = 64;

// Each thread owns its own pool and resets it after every batch; ops counts one thread's 262144
// allocations, so with several threads the figure is wall time per operation per thread, not
// aggregate throughput.
double poolRun(int threads) {
    return perOpNs(
        [&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([] {
                    RawArrayPool pool(std::size_t{8} << 20, false);
                    volatile char sink = 0;
                    for (std::size_t r = 0; r < kRounds; ++r) {
                        for (std::size_t i = 0; i < kBatch; ++i) {
                            // Sizes are 64 + (i*61) % 4033, spanning 64 to 4096 bytes; writing and
                            // reading the first byte through a volatile sink keeps each allocation
                            // from being optimised away.
                            auto* p = static_cast<char*>(pool.allocate(64 + (i * 61) % 4033));
                            p[0] = 1;
                            sink = sink + p[0];
                        }
                        pool.reset();
                    }
                });
            for (auto& t : ts) t.join();
        },
        kBatch * kRounds);
}

// The same size sequence with malloc, freeing the whole batch each round to mirror the pool's
// reset.
double mallocRun(int threads) {
    return perOpNs(
        [&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([] {
                    std::vector<char*> live(kBatch);
                    volatile char sink = 0;
                    for (std::size_t r = 0; r < kRounds; ++r) {
                        for (std::size_t i = 0; i < kBatch; ++i) {
                            live[i] = static_cast<char*>(std::malloc(64 + (i * 61) % 4033));
                            live[i][0] = 1;
                            sink = sink + live[i][0];
                        }
                        for (char* p : live) std::free(p);
                    }
                });
            for (auto& t : ts) t.join();
        },
        kBatch * kRounds);
}

}  // namespace

int main() {
    // hardware_concurrency may report 0, so at least one thread is used.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("%-52s %10s %10s %8s\n", "row (ns per operation)", "ours", "baseline", "ratio");
    row("RawArrayPool.allocate 64..4096 B vs malloc+free, 1 thread", poolRun(1), mallocRun(1));
    row("RawArrayPool.allocate vs malloc+free, all cores", poolRun(cores), mallocRun(cores));

    GlobalPagePool& pages = GlobalPagePool::instance();
    // One untimed round trip, since perOpNs has no warm-up and any first-use cost of the pool
    // would otherwise land in the first timing.
    pages.deallocatePage(pages.allocatePage());
    const std::size_t n = 2000;
    const double pool_ns = perOpNs(
        [&] {
            for (std::size_t i = 0; i < n; ++i) pages.deallocatePage(pages.allocatePage());
        },
        n);
    const double mmap_ns = perOpNs(
        [&] {
            // Only n/10 = 200 iterations, and the divisor matches; touching the first byte faults
            // in the mapping so the page is actually provided.
            for (std::size_t i = 0; i < n / 10; ++i) {
                void* p = mmap(nullptr, GlobalPagePool::kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
                static_cast<char*>(p)[0] = 1;
                munmap(p, GlobalPagePool::kPageSize);
            }
        },
        n / 10);
    const double aligned_ns = perOpNs(
        [&] {
            for (std::size_t i = 0; i < n; ++i) {
                void* p = std::aligned_alloc(GlobalPagePool::kPageSize, GlobalPagePool::kPageSize);
                static_cast<char*>(p)[0] = 1;
                keep(p);
                std::free(p);
            }
        },
        n);
    row("page pool allocate+deallocate vs mmap+munmap 2 MiB", pool_ns, mmap_ns);
    row("page pool allocate+deallocate vs aligned_alloc+free", pool_ns, aligned_ns);

    NumaAwareAllocator numa;
    const std::size_t m = 200000;
    const double numa_ns = perOpNs(
        [&] {
            // The size passed to deallocate matches the one given to allocate.
            for (std::size_t i = 0; i < m; ++i) numa.deallocate(numa.allocate(256, 64), 256);
        },
        m);
    const double al_ns = perOpNs(
        [&] {
            for (std::size_t i = 0; i < m; ++i) {
                void* p = std::aligned_alloc(64, 256);
                keep(p);
                std::free(p);
            }
        },
        m);
    row("NumaAwareAllocator(256, 64) vs aligned_alloc+free", numa_ns, al_ns);

    SizeClassAllocator sizes;
    std::vector<void*> live(1024);
    const double sc_ns = perOpNs(
        [&] {
            // Sizes 16 + (i*97) % 8000 span 16 to 8015 bytes, e.g. i = 100 gives 1716; deallocate
            // recomputes the same size for each block.
            for (std::size_t i = 0; i < live.size(); ++i) live[i] = sizes.allocate(16 + (i * 97) % 8000);
            for (std::size_t i = 0; i < live.size(); ++i) sizes.deallocate(live[i], 16 + (i * 97) % 8000);
        },
        live.size());
    const double ml_ns = perOpNs(
        [&] {
            for (std::size_t i = 0; i < live.size(); ++i) live[i] = std::malloc(16 + (i * 97) % 8000);
            // Each run performs 1024 allocations and 1024 frees but divides by 1024, so both
            // columns are nanoseconds per allocate-and-free pair.
            keep(live.data());
            for (void* p : live) std::free(p);
        },
        live.size());
    row("SizeClassAllocator mixed sizes vs malloc+free (reported)", sc_ns, ml_ns);
    return 0;
}
