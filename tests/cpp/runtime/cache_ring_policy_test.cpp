// RingBuffer, LRUEvictionPolicy and CacheManager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cache/cache_manager.hpp"
#include "runtime/cache/ring_buffer.hpp"

namespace {

using kelvo::cache::CacheManager;
using kelvo::cache::FeatureCache;
using kelvo::cache::LRUEvictionPolicy;
using kelvo::cache::RingBuffer;
using kelvo::cache::steadyNowNs;
using Entry = FeatureCache::FeatureEntry;

// Non-default symbol_id, access_count and is_valid let copy-out checks see that whole entries are
// returned.
Entry entry(std::int64_t ts, float value = 0.0f) {
    Entry e;
    e.timestamp_ns = ts;
    e.symbol_id = 3;
    e.features = {value};
    e.access_count = 2;
    e.is_valid = true;
    return e;
}

TEST(CacheRingBuffer, RefusesWhenFullAndFindsExactTimestamps) {
    RingBuffer rb(2);
    EXPECT_TRUE(rb.empty());
    EXPECT_TRUE(rb.push(entry(10, 1.0f)));
    EXPECT_TRUE(rb.push(entry(20, 2.0f)));
    EXPECT_TRUE(rb.full());
    // A full ring refuses the push instead of overwriting its oldest entry.
    EXPECT_FALSE(rb.push(entry(30)));
    EXPECT_EQ(rb.size(), 2u);
    Entry out = entry(-1);
    // getLatest returns the most recently pushed entry.
    ASSERT_TRUE(rb.getLatest(out));
    EXPECT_EQ(out.timestamp_ns, 20);
    ASSERT_TRUE(rb.getByTimestamp(10, out));
    EXPECT_EQ(out.features, std::vector<float>{1.0f});
    EXPECT_EQ(out.access_count, 2u);
    EXPECT_TRUE(out.is_valid);
    // Lookup by timestamp is exact: 15 matches neither 10 nor 20, and out is left as it was.
    EXPECT_FALSE(rb.getByTimestamp(15, out));
    EXPECT_EQ(out.timestamp_ns, 10);  // untouched
    rb.clear();
    EXPECT_TRUE(rb.empty());
    EXPECT_FALSE(rb.getLatest(out));
    EXPECT_TRUE(rb.push(entry(40)));
    ASSERT_TRUE(rb.getLatest(out));
    EXPECT_EQ(out.timestamp_ns, 40);
    EXPECT_FALSE(rb.getByTimestamp(20, out));  // cleared entries are gone
    EXPECT_EQ(rb.capacity(), 2u);
}

TEST(CacheRingBuffer, EqualTimestampsAndZeroCapacity) {
    RingBuffer rb(4);
    rb.push(entry(5, 1.0f));
    rb.push(entry(5, 2.0f));
    Entry out;
    ASSERT_TRUE(rb.getByTimestamp(5, out));
    // Among equal timestamps, the first pushed is found.
    EXPECT_EQ(out.features, std::vector<float>{1.0f});
    RingBuffer none(0);
    EXPECT_TRUE(none.empty());
    // With capacity 0 the ring is empty and full at once, so every push is refused.
    EXPECT_TRUE(none.full());
    EXPECT_FALSE(none.push(entry(1)));
    EXPECT_FALSE(none.getLatest(out));
    EXPECT_EQ(none.capacity(), 0u);
}

TEST(CacheRingBuffer, HugeCapacityAllocatesOnlyWhatIsPushed) {
    // A 2^40 capacity is recorded and three pushes succeed.
    RingBuffer big(std::uint64_t{1} << 40);
    EXPECT_EQ(big.capacity(), std::uint64_t{1} << 40);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(big.push(entry(i)));
    EXPECT_EQ(big.size(), 3u);
    EXPECT_FALSE(big.full());
    // Capacity uint64 max throws std::length_error from the constructor.
    EXPECT_THROW(RingBuffer(std::numeric_limits<std::uint64_t>::max()), std::length_error);
}

TEST(CacheEvictionPolicy, AgeAccessAndCandidates) {
    // A threshold of 1000 ns: an entry 2 ms old is past it, a future entry has no positive age,
    // and 0.5 s is under a 1 s threshold.
    LRUEvictionPolicy policy(1000);
    const std::int64_t now = steadyNowNs();
    EXPECT_TRUE(policy.shouldEvict(entry(now - 2000000)));
    EXPECT_FALSE(policy.shouldEvict(entry(steadyNowNs() + 1000000000)));  // in the future
    EXPECT_FALSE(LRUEvictionPolicy(1000000000).shouldEvict(entry(steadyNowNs() - 500000000)));
    Entry e;
    const std::int64_t before = steadyNowNs();
    // Each call adds one to access_count and stamps last_access_ns from the steady clock, so it
    // falls between the before and after readings.
    policy.updateAccess(e);
    policy.updateAccess(e);
    EXPECT_EQ(e.access_count, 2u);
    EXPECT_GE(e.last_access_ns, before);
    EXPECT_LE(e.last_access_ns, steadyNowNs());
    e.access_count = std::numeric_limits<std::uint32_t>::max();
    policy.updateAccess(e);
    // access_count is 32-bit and wraps from its maximum to 0.
    EXPECT_EQ(e.access_count, 0u);  // wraps

    std::vector<Entry> entries(4);
    const std::int64_t last[] = {30, 10, 10, 20};
    for (int i = 0; i < 4; ++i) entries[static_cast<std::size_t>(i)].last_access_ns = last[i];
    // Indices are ordered by ascending last_access_ns, with ties kept in index order: {30, 10, 10,
    // 20} gives 1, 2, 3, 0. The count is capped at the number of entries, and 0 or an empty list
    // gives none.
    EXPECT_EQ(policy.getEvictionCandidates(entries, 2), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(policy.getEvictionCandidates(entries, 10), (std::vector<std::uint64_t>{1, 2, 3, 0}));
    EXPECT_TRUE(policy.getEvictionCandidates(entries, 0).empty());
    EXPECT_TRUE(policy.getEvictionCandidates({}, 3).empty());
}

TEST(CacheEvictionPolicy, ExactAgeAtInt64Extremes) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Age is computed exactly: kMin is 2^63 + now old, which exceeds kMax. A threshold of kMin is
    // below any age, even the negative age of a future stamp.
    EXPECT_TRUE(LRUEvictionPolicy(kMax).shouldEvict(entry(kMin)));   // age 2^63 + now
    EXPECT_FALSE(LRUEvictionPolicy(kMax).shouldEvict(entry(kMax)));  // far future
    EXPECT_TRUE(LRUEvictionPolicy(kMin).shouldEvict(entry(kMax)));   // any age beats -2^63
    EXPECT_FALSE(LRUEvictionPolicy(kMax).shouldEvict(entry(steadyNowNs())));
}

std::shared_ptr<FeatureCache> small_cache() {
    FeatureCache::CacheConfig c;
    c.max_entries = 4;
    return std::make_shared<FeatureCache>(c);
}

TEST(CacheManagerRegistry, RegisterReplaceListAndClean) {
    // The manager is one instance for the whole process, so names registered by other tests may
    // also be listed; hence the cmr- prefix and the count checks.
    CacheManager& m = CacheManager::instance();
    EXPECT_EQ(&m, &CacheManager::instance());
    EXPECT_EQ(m.getCache("cmr-never"), nullptr);
    auto x = small_cache();
    auto y = small_cache();
    std::weak_ptr<FeatureCache> x_weak = x;
    m.registerCache("cmr-a", x);
    m.registerCache("cmr-a", y);
    x.reset();
    // Replacing a name drops the manager's reference to the old cache.
    EXPECT_TRUE(x_weak.expired());  // the replaced cache was released
    EXPECT_EQ(m.getCache("cmr-a"), y);
    m.registerCache("cmr-b", y);
    // A null handle is listed under its name but retrieved as null.
    m.registerCache("cmr-empty", nullptr);
    EXPECT_EQ(m.getCache("cmr-empty"), nullptr);
    const auto names = m.getCacheNames();
    for (const char* n : {"cmr-a", "cmr-b", "cmr-empty"}) EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
    y->putFeature(1, 10, {1.0f});
    std::vector<float> v;
    y->getFeature(1, 10, v);
    // cleanupAllCaches clears entries and counters of y, which is reachable under two names, and
    // unregisters nothing.
    m.cleanupAllCaches();  // skips the empty handle
    const auto s = y->getStats();
    EXPECT_EQ(s.total_entries + s.accesses + s.evictions, 0u);
    EXPECT_EQ(m.getCacheNames().size(), names.size());
}

}  // namespace
