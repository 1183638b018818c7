// Driver of bench_cache.py.
//   cache_driver mix <entries per store> <symbols> <threads> <ops per thread>
//     90/10 read/write mix (reads: half getFeature hitting a random stored
//     timestamp, half getLatestFeature) on 128-float vectors, FeatureCache
//     against a baseline with the same rules: one std::mutex around an
//     unordered_map of deques.  Prints JSON with both throughputs.
//   cache_driver last <entries>
//     getFeature on one store whose only match is in the last slot; ns per call.
//   cache_driver memory <symbols>
//     resident bytes per symbol after one put of a 128-float vector, beyond the vector.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/cache/feature_cache.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::cache::FeatureCache;
using kelvo::cache::withinDistance;

constexpr std::size_t kDim = 128;
// Serves as both the cache's ttl_ns and the baseline's withinDistance tolerance, so both sides
// match timestamps by the same rule.
constexpr std::int64_t kTtl = 1;  // exact matches: stamps are distinct integers

/// The baseline: same put/get/latest rules behind one mutex.
class DequeCache {
public:
    // Each symbol maps to a deque capped at max_ entries; once full, the oldest (front) entry is
    // dropped before the new one is appended.
    explicit DequeCache(std::size_t max_entries) : max_(max_entries) {}
    void put(std::int64_t symbol, std::int64_t ts, const std::vector<float>& v) {
        std::lock_guard<std::mutex> lock(mu_);
        auto& d = map_[symbol];
        if (d.size() == max_) d.pop_front();
        d.push_back({ts, v});
    }
    // Linear scan from the front, so the oldest matching entry wins and the cost grows with the
    // deque's length.
    bool get(std::int64_t symbol, std::int64_t ts, std::vector<float>& out) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(symbol);
        if (it == map_.end()) return false;
        for (const auto& e : it->second)
            if (withinDistance(e.first, ts, kTtl)) {
                out = e.second;
                return true;
            }
        return false;
    }
    // Picks the largest stamp, not the most recently pushed one; because the comparison is strict,
    // the earliest entry wins on a tie.
    bool latest(std::int64_t symbol, std::vector<float>& out, std::int64_t& ts) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(symbol);
        if (it == map_.end() || it->second.empty()) return false;
        // A pointer keeps the scan from copying vectors; only the winning entry is copied out.
        const std::pair<std::int64_t, std::vector<float>>* best = nullptr;
        for (const auto& e : it->second)
            if (!best || e.first > best->first) best = &e;
        out = best->second;
        ts = best->first;
        return true;
    }

private:
    std::size_t max_;
    // One lock serialises put, get and latest across all symbols, the contention the cache is
    // measured against.
    std::mutex mu_;
    std::unordered_map<std::int64_t, std::deque<std::pair<std::int64_t, std::vector<float>>>> map_;
};

template <typename Put, typename Get, typename Latest>
double run_mix(int threads, long ops, int symbols, std::int64_t fill, Put put, Get get, Latest latest) {
    std::atomic<long> hits{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    Clock::time_point t0;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // A distinct seed per thread gives each thread its own operation sequence.
            std::mt19937_64 rng(1234 + static_cast<unsigned>(t));
            std::vector<float> v(kDim, 0.25f), out;
            // Thread t writes stamps fill+t, fill+t+threads, and so on, so written stamps never
            // collide with each other or with the prefilled range 0..fill-1; with fill 100 and 4
            // threads, thread 1 writes 101, 105, 109.
            std::int64_t next = fill + t;  // writers append new stamps; reads target the filled ones
            long local_hits = 0;
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < ops; ++i) {
                // One 64-bit draw supplies the symbol from the full value, the operation kind from
                // bits 32 and up, and the target stamp from bits 40 and up.
                const std::uint64_t r = rng();
                const auto symbol = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(symbols));
                // Kinds 0-1 are puts (10%), 2-10 gets (45%) and 11-19 latest reads (45%), the
                // 90/10 mix with reads split roughly in half.
                const unsigned kind = static_cast<unsigned>((r >> 32) % 20);
                if (kind < 2) {
                    put(symbol, next, v);
                    next += threads;
                } else if (kind < 11) {
                    local_hits +=
                        get(symbol, static_cast<std::int64_t>((r >> 40) % static_cast<std::uint64_t>(fill)) + 0, out);
                } else {
                    std::int64_t ts_out = 0;
                    local_hits += latest(symbol, out, ts_out);
                }
            }
            // Hits are counted locally and added once per thread to keep the atomic off the hot
            // loop.
            hits.fetch_add(local_hits);
        });
    t0 = Clock::now();
    go.store(true);
    for (auto& th : ts) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The total is checked only for being zero, which flags a run in which no read succeeded.
    if (hits.load() == 0) std::fprintf(stderr, "no hits\n");
    return static_cast<double>(ops) * threads / s;
}

int mix(std::int64_t fill, int symbols, int threads, long ops) {
    // Each cache is filled right before its own run and freed after it, so
    // neither finds the other's data in the processor caches.
    const std::vector<float> v(kDim, 0.5f);
    double ours, theirs;
    {
        FeatureCache::CacheConfig cfg;
        // Capacity equals the prefill count, so every symbol starts exactly full.
        cfg.max_entries = static_cast<std::uint64_t>(fill);
        cfg.ttl_ns = kTtl;
        FeatureCache cache(cfg);
        for (int s = 0; s < symbols; ++s)
            for (std::int64_t t = 0; t < fill; ++t) cache.putFeature(s, t, v);
        ours = run_mix(
            threads, ops, symbols, fill,
            [&](std::int64_t s, std::int64_t t, const std::vector<float>& x) { cache.putFeature(s, t, x); },
            [&](std::int64_t s, std::int64_t t, std::vector<float>& o) { return cache.getFeature(s, t, o); },
            [&](std::int64_t s, std::vector<float>& o, std::int64_t& t) { return cache.getLatestFeature(s, o, t); });
    }
    {
        DequeCache base(static_cast<std::size_t>(fill));
        for (int s = 0; s < symbols; ++s)
            for (std::int64_t t = 0; t < fill; ++t) base.put(s, t, v);
        theirs = run_mix(
            threads, ops, symbols, fill,
            [&](std::int64_t s, std::int64_t t, const std::vector<float>& x) { base.put(s, t, x); },
            [&](std::int64_t s, std::int64_t t, std::vector<float>& o) { return base.get(s, t, o); },
            [&](std::int64_t s, std::vector<float>& o, std::int64_t& t) { return base.latest(s, o, t); });
    }
    std::printf("{\"cache_ops_per_s\": %.1f, \"baseline_ops_per_s\": %.1f}\n", ours, theirs);
    return 0;
}

int last(std::int64_t entries) {
    FeatureCache::CacheConfig cfg;
    cfg.max_entries = static_cast<std::uint64_t>(entries);
    cfg.ttl_ns = kTtl;
    FeatureCache cache(cfg);
    const std::vector<float> v(kDim, 0.5f);
    // One symbol holds stamps 0..entries-1, and the query below asks for entries-1; a failed
    // lookup ends the run with status 3.
    for (std::int64_t t = 0; t < entries; ++t) cache.putFeature(1, t, v);
    std::vector<float> out;
    const long calls = 200000;
    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i)
            if (!cache.getFeature(1, entries - 1, out)) return 3;
        // Best of 5 repetitions, each averaged over 200000 calls, reported in nanoseconds per
        // call.
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
    }
    std::printf("{\"ns_per_get\": %.1f}\n", best);
    return 0;
}

long rss_bytes() {
    // The second field of /proc/self/statm is the resident page count, converted with a 4096-byte
    // page size; if the file cannot be read both counts stay 0.
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096;
}

int memory(int symbols) {
    FeatureCache cache(FeatureCache::CacheConfig{});  // default: 100000 slots allowed per symbol
    const std::vector<float> v(kDim, 0.5f);
    const long before = rss_bytes();
    for (int s = 0; s < symbols; ++s) cache.putFeature(s, 1, v);
    const long after = rss_bytes();
    // The RSS growth per symbol minus the 512 bytes of the vector itself, e.g. 1,000,000 bytes
    // over 1000 symbols gives 1000 - 512 = 488.
    const double per_symbol = static_cast<double>(after - before) / symbols - static_cast<double>(kDim * sizeof(float));
    std::printf("{\"bytes_per_symbol_beyond_vector\": %.1f}\n", per_symbol);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments the mode is empty and falls through to the usage message and status 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mix" && argc == 6)
        return mix(std::atoll(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]));
    if (mode == "last" && argc == 3) return last(std::atoll(argv[2]));
    if (mode == "memory" && argc == 3) return memory(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s mix <fill> <symbols> <threads> <ops> | last <entries> | memory <symbols>\n",
                 argv[0]);
    return 2;
}
