// Feature cache, manager and ring buffer under concurrent use; meant for
// ThreadSanitizer (./tools/run-tsan-tests), plain std::thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cache/cache_manager.hpp"
#include "runtime/cache/ring_buffer.hpp"

namespace {

using kelvo::cache::CacheManager;
using kelvo::cache::FeatureCache;
using kelvo::cache::RingBuffer;

// Four threads drive one FeatureCache, one RingBuffer and the process-wide CacheManager with every
// operation at staggered periods of i. Nothing is asserted until all threads are joined, so the
// test mainly gives ThreadSanitizer interleavings to check.
TEST(CacheConcurrency, MixedOperationsOnSharedSymbols) {
    FeatureCache::CacheConfig config;
    config.max_entries = 16;
    // With a ttl of 1000 ns and timestamps 0..399, most lookups land within ttl of some stored
    // entry, so both the hit path and the miss path run.
    config.ttl_ns = 1000;
    auto cache = std::make_shared<FeatureCache>(config);
    RingBuffer ring(64);
    CacheManager& manager = CacheManager::instance();
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> v;
            std::int64_t ts = 0;
            std::vector<std::vector<float>> batch_out;
            std::vector<bool> found;
            // t % 2 gives two names, each shared by two threads, so registerCache replaces an
            // existing name while another thread may be reading it.
            const std::string name = "cache-concurrency-" + std::to_string(t % 2);
            for (int i = 0; i < 400; ++i) {
                // Only three symbols, so all four threads keep writing into the same few stores.
                const std::int64_t symbol = i % 3;
                cache->putFeature(symbol, i, {static_cast<float>(i), static_cast<float>(t)});
                cache->getFeature(symbol, i, v);
                cache->getLatestFeature(symbol, v, ts);
                reads.fetch_add(2);
                if (i % 10 == 0) {
                    cache->putFeaturesBatch({0, 1, 2}, {i, i, i}, {{1.0f}, {2.0f}, {3.0f}});
                    cache->getFeaturesBatch({0, 1, 2}, {i, i, i}, batch_out, found);
                    reads.fetch_add(3);
                }
                if (i % 50 == 7) cache->evictLru(4);
                if (i % 50 == 17) cache->evictExpired();
                if (i % 100 == 27) cache->clearSymbol(symbol);
                // Only thread 0 clears everything, at i = 150 and i = 350, so other threads see
                // the stores vanish mid-loop.
                if (i % 200 == 150 && t == 0) cache->clearAll();
                if (i % 25 == 0) (void)cache->getStats();
                if (i % 40 == 5) {
                    manager.registerCache(name, cache);
                    if (auto c = manager.getCache(name)) c->getStats();
                    (void)manager.getCacheNames();
                }
                if (i % 90 == 3) manager.cleanupAllCaches();
                FeatureCache::FeatureEntry e;
                e.timestamp_ns = i;
                // With capacity 64, four threads fill the ring almost at once; after that, push
                // refuses until thread 1's clear makes room.
                ring.push(e);
                ring.getByTimestamp(i / 2, e);
                ring.getLatest(e);
                // Thread 1 clears the ring at i = 0, 120, 240 and 360.
                if (i % 120 == 0 && t == 1) ring.clear();
                (void)ring.size();
                (void)ring.full();
            }
        });
    }
    for (auto& th : threads) th.join();
    // Quiet again: counters and contents agree.
    cache->resetStats();
    std::vector<float> v;
    cache->putFeature(5, 10, {1.0f});
    EXPECT_TRUE(cache->getFeature(5, 10, v));
    EXPECT_FALSE(cache->getFeature(6, 10, v));
    const auto s = cache->getStats();
    // One hit at (5, 10) and one miss on symbol 6, which has no store: 2 accesses and a hit rate
    // of 1/2.
    EXPECT_EQ(s.accesses, 2u);
    EXPECT_DOUBLE_EQ(s.hit_rate, 0.5);
    // Stores exist for at most symbols 0, 1, 2 and 5, each holding at most max_entries = 16.
    EXPECT_LE(s.total_entries, 4u * 16u);
    EXPECT_LE(ring.size(), ring.capacity());
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
