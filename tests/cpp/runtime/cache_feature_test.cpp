// FeatureCache: put rule, lookups, evictions, statistics and the exact
// distance rule; slot order is read through getFeaturePtr (which points into
// the store's contiguous slots).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cache/feature_cache.hpp"

namespace {

using kelvo::cache::FeatureCache;
using kelvo::cache::steadyNowNs;
using kelvo::cache::withinDistance;
using Config = FeatureCache::CacheConfig;

// Extremes used to probe distance and age arithmetic that would overflow in plain int64.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Leaves every other CacheConfig field at its default.
Config config(std::uint64_t max_entries, std::int64_t ttl_ns) {
    Config c;
    c.max_entries = max_entries;
    c.ttl_ns = ttl_ns;
    return c;
}

/// Timestamps of the visible slots of the only store, in slot order; `probe`
/// must lie within ttl of slot 0's entry.
std::vector<std::int64_t> slot_stamps(const FeatureCache& cache, std::int64_t symbol, std::int64_t probe) {
    // When probe matches slot 0, the returned pointer is the start of that store's contiguous
    // slots. Indexing up to total_entries is only correct while the cache holds a single store,
    // because total_entries counts all stores.
    const FeatureCache::FeatureEntry* base = cache.getFeaturePtr(symbol, probe);
    std::vector<std::int64_t> out;
    if (!base) return out;
    for (std::uint64_t i = 0; i < cache.getStats().total_entries; ++i) out.push_back(base[i].timestamp_ns);
    return out;
}

/// Which of `stamps` an exact-match lookup (ttl 1) finds.
std::vector<std::int64_t> present(FeatureCache& cache, std::int64_t symbol, const std::vector<std::int64_t>& stamps) {
    // With ttl 1, a hit needs distance < 1, so only an exact timestamp is found.
    std::vector<std::int64_t> out;
    std::vector<float> v;
    for (std::int64_t t : stamps)
        if (cache.getFeature(symbol, t, v)) out.push_back(t);
    return out;
}

TEST(CacheFeature, FullStoreOverwritesCyclically) {
    FeatureCache cache(config(3, 10));
    for (std::int64_t t : {100, 200, 300, 400}) EXPECT_TRUE(cache.putFeature(7, t, {static_cast<float>(t)}));
    // 100, 200 and 300 fill slots 0..2; 400 wraps onto slot 0, giving {400, 200, 300}.
    EXPECT_EQ(slot_stamps(cache, 7, 400), (std::vector<std::int64_t>{400, 200, 300}));
    std::vector<float> v;
    std::int64_t ts = -1;
    // Latest means the largest timestamp (400), not the highest slot.
    ASSERT_TRUE(cache.getLatestFeature(7, v, ts));
    EXPECT_EQ(ts, 400);
    EXPECT_EQ(v, std::vector<float>{400.0f});
    EXPECT_EQ(cache.getStats().total_entries, 3u);
    // Puts count nothing; any length is stored.
    EXPECT_TRUE(cache.putFeature(7, 500, std::vector<float>(1000, 1.0f)));
    EXPECT_TRUE(cache.putFeature(7, 600, {}));
    // The single access is getLatestFeature; slot_stamps uses getFeaturePtr, which counts nothing.
    EXPECT_EQ(cache.getStats().accesses, 1u);
    // Writing continues from slot 1: 500 goes to slot 1 and 600 to slot 2.
    EXPECT_EQ(slot_stamps(cache, 7, 400), (std::vector<std::int64_t>{400, 500, 600}));
}

TEST(CacheFeature, LookupIsFirstInSlotOrderWithinStrictTtl) {
    FeatureCache cache(config(8, 10));
    cache.putFeature(1, 100, {1.0f});
    std::vector<float> v = {9.0f};
    // |109 − 100| = 9 < 10 hits; at 110 the distance is exactly 10 and misses, because the rule is
    // strict. The same holds at 91 and 90 on the other side.
    EXPECT_TRUE(cache.getFeature(1, 109, v));
    EXPECT_EQ(v, std::vector<float>{1.0f});
    v = {9.0f};
    EXPECT_FALSE(cache.getFeature(1, 110, v));
    EXPECT_EQ(v, std::vector<float>{9.0f});  // untouched on a miss
    EXPECT_TRUE(cache.getFeature(1, 91, v));
    EXPECT_FALSE(cache.getFeature(1, 90, v));
    // Request 104 is within ttl of both 100 (slot 0) and 105 (slot 1). The first in slot order
    // wins, not the nearest, so the value is 1.0.
    cache.putFeature(1, 105, {2.0f});
    EXPECT_TRUE(cache.getFeature(1, 104, v));
    EXPECT_EQ(v, std::vector<float>{1.0f});
    EXPECT_FALSE(cache.getFeature(2, 100, v));  // other symbol
    const auto s = cache.getStats();
    // Six lookups (109, 110, 91, 90, 104 and symbol 2), of which 109, 91 and 104 hit.
    EXPECT_EQ(s.accesses, 6u);
    EXPECT_DOUBLE_EQ(s.hit_rate, 3.0 / 6.0);
    // A non-positive ttl never hits.
    for (std::int64_t ttl : {std::int64_t{0}, std::int64_t{-1}, kMin}) {
        FeatureCache never(config(4, ttl));
        never.putFeature(1, 5, {1.0f});
        EXPECT_FALSE(never.getFeature(1, 5, v));
        EXPECT_EQ(never.getFeaturePtr(1, 5), nullptr);
    }
}

TEST(CacheFeature, ExactDistanceForInt64Extremes) {
    struct Case {
        std::int64_t a, b, limit;
        bool within;
    };
    const std::vector<Case> cases = {
        {kMin, kMax, kMax, false},                           // distance 2^64 - 1
        {kMax, kMin, kMax, false}, {0, kMax, kMax, false},   // distance equals the limit
        {1, kMax, kMax, true},     {-1, kMax, kMax, false},  // distance 2^63
        {kMin, -1, kMax, false},                             // distance 2^63 - 1
        {kMin, -2, kMax, true},    {kMin, kMin, 1, true},   {kMax, kMax - 1, 1, false},
        {kMin, kMax, kMin, false}, {5, 5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.limit));
        // Each case checks |a − b| < limit computed without overflow. For example, {1, kMax} has
        // distance 2^63 − 2, just under the limit kMax. {kMin, kMin, 1} has distance 0 < 1, while
        // {kMax, kMax − 1, 1} has distance 1, which is not < 1.
        EXPECT_EQ(withinDistance(c.a, c.b, c.limit), c.within);
    }
    FeatureCache cache(config(4, kMax));
    cache.putFeature(1, kMin, {1.0f});
    std::vector<float> v;
    // kMin to kMax spans 2^64 − 1, beyond ttl kMax. Request −2 is 2^63 − 2 away and hits.
    EXPECT_FALSE(cache.getFeature(1, kMax, v));
    EXPECT_TRUE(cache.getFeature(1, -2, v));
    FeatureCache::FeatureEntry far;
    far.timestamp_ns = kMin;
    // isExpired measures age against steadyNowNs with the same ttl kMax: a kMin stamp is too old,
    // and a stamp taken now has age about 0.
    EXPECT_TRUE(cache.isExpired(far));
    far.timestamp_ns = steadyNowNs();
    EXPECT_FALSE(cache.isExpired(far));
    cache.evictExpired();  // the entry at -2^63 is 2^63 + now away
    EXPECT_EQ(cache.getStats().total_entries, 0u);
    EXPECT_EQ(cache.getStats().evictions, 1u);
}

// Thirteen stamps in sixteen slots never wrap, so slot order equals insertion order. The expected
// hit is the first stamp within ttl, computed in 128 bits so that extremes such as kMin against
// kMax cannot overflow.
TEST(CacheFeature, ScanAgreesWithWideArithmeticOnLongStores) {
    // Long enough for the block scan; the truth is computed in 128 bits.
    const std::vector<std::int64_t> stamps = {kMin, kMin + 1, -2, -1, 0, 1, kMax - 1, kMax, 5, 100, 7, kMin + 2, 3};
    for (std::int64_t ttl : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{1} << 62, kMax}) {
        FeatureCache cache(config(16, ttl));
        for (std::int64_t t : stamps) cache.putFeature(1, t, {static_cast<float>(t % 1000)});
        for (std::int64_t request : {kMin, kMin + 3, std::int64_t{-1}, std::int64_t{0}, std::int64_t{4},
                                     std::int64_t{99}, kMax, kMax - 3, std::int64_t{1} << 62}) {
            SCOPED_TRACE(std::to_string(ttl) + " " + std::to_string(request));
            std::int64_t expected = 0;
            bool any = false;
            for (std::int64_t t : stamps) {
                const __int128 d = static_cast<__int128>(t) - static_cast<__int128>(request);
                // Strict less-than, matching the cache's rule.
                if ((d < 0 ? -d : d) < ttl) {
                    expected = t;
                    any = true;
                    break;
                }
            }
            const FeatureCache::FeatureEntry* e = cache.getFeaturePtr(1, request);
            ASSERT_EQ(e != nullptr, any);
            if (any) {
                EXPECT_EQ(e->timestamp_ns, expected);
            }
            std::vector<float> v;
            EXPECT_EQ(cache.getFeature(1, request, v), any);
        }
    }
}

TEST(CacheFeature, LatestTakesAnyTimestampLowestSlotAmongEquals) {
    FeatureCache cache(config(8, 10));
    std::vector<float> v = {7.0f};
    std::int64_t ts = 99;
    // A miss on an empty cache leaves both v and ts as they were.
    EXPECT_FALSE(cache.getLatestFeature(3, v, ts));
    EXPECT_EQ(ts, 99);
    EXPECT_EQ(v, std::vector<float>{7.0f});
    cache.putFeature(3, 0, {0.0f});
    cache.putFeature(3, -5, {-5.0f});
    // 0 beats −5: the comparison is on timestamp, not on the order of puts.
    ASSERT_TRUE(cache.getLatestFeature(3, v, ts));
    EXPECT_EQ(ts, 0);
    EXPECT_EQ(v, std::vector<float>{0.0f});
    cache.putFeature(3, 50, {1.0f});
    cache.putFeature(3, 50, {2.0f});
    ASSERT_TRUE(cache.getLatestFeature(3, v, ts));
    // Two entries share 50; the lower slot (value 1.0) is reported.
    EXPECT_EQ(v, std::vector<float>{1.0f});
    FeatureCache negative(config(4, 10));
    negative.putFeature(1, kMin, {3.0f});
    // A store whose only stamp is kMin still reports it, so the search accepts the lowest int64
    // value.
    ASSERT_TRUE(negative.getLatestFeature(1, v, ts));
    EXPECT_EQ(ts, kMin);
}

TEST(CacheFeature, ReadsCreateNoStoresAndLargeStoresGrowWithPuts) {
    // max_entries near 2^63 still constructs, and a put succeeds, so slots are not reserved up
    // front.
    Config huge = config(std::numeric_limits<std::uint64_t>::max() / 2, 10);
    FeatureCache cache(huge);
    std::vector<float> v;
    std::int64_t ts = 0;
    for (std::int64_t s = 0; s < 1000; ++s) {
        EXPECT_FALSE(cache.getFeature(s, 0, v));
        EXPECT_FALSE(cache.getLatestFeature(s, v, ts));
    }
    EXPECT_EQ(cache.getFeaturePtr(5, 0), nullptr);
    EXPECT_EQ(cache.getStats().total_entries, 0u);
    // 1000 symbols × 2 lookups: misses count as accesses, yet reads create no store, so
    // total_entries stays 0.
    EXPECT_EQ(cache.getStats().accesses, 2000u);
    EXPECT_TRUE(cache.putFeature(5, 1, {1.0f}));
    EXPECT_TRUE(cache.getFeature(5, 1, v));
    EXPECT_EQ(cache.getStats().total_entries, 1u);
}

TEST(CacheFeature, ZeroMaxEntriesIsRefused) {
    try {
        FeatureCache cache(config(0, 10));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message is matched exactly.
        EXPECT_STREQ(e.what(), "max_entries must be at least 1");
    }
}

TEST(CacheFeature, ShortBatchListsLeaveTheCacheUntouched) {
    FeatureCache cache(config(8, 10));
    const std::vector<std::vector<float>> two = {{1.0f}, {2.0f}};
    // Lists of unequal length throw before any entry is written or any access is counted, and the
    // output vectors are left empty.
    EXPECT_THROW(cache.putFeaturesBatch({1, 2}, {10}, two), std::invalid_argument);
    EXPECT_THROW(cache.putFeaturesBatch({1, 2}, {10, 20}, {{1.0f}}), std::invalid_argument);
    std::vector<std::vector<float>> out;
    std::vector<bool> found;
    EXPECT_THROW(cache.getFeaturesBatch({1, 2}, {10}, out, found), std::invalid_argument);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(found.empty());
    auto s = cache.getStats();
    EXPECT_EQ(s.total_entries, 0u);
    EXPECT_EQ(s.accesses, 0u);
    // Longer lists: the extra elements are ignored.
    cache.putFeaturesBatch({1}, {10, 20, 30}, {{1.0f}, {2.0f}});
    out = {{5.0f}, {6.0f}, {7.0f}};
    found = {true};
    // Output and found are resized to the two symbols. Index 1 misses, so its old {6.0} stays, and
    // the third old element is dropped.
    cache.getFeaturesBatch({1, 2}, {10, 10, 10}, out, found);
    EXPECT_EQ(found, (std::vector<bool>{true, false}));
    EXPECT_EQ(out, (std::vector<std::vector<float>>{{1.0f}, {6.0f}}));  // a miss keeps the old content
    s = cache.getStats();
    EXPECT_EQ(s.total_entries, 1u);
    EXPECT_EQ(s.accesses, 2u);
}

TEST(CacheFeature, EvictLruKeepsTheNewestAndRefillOverwritesTheOldest) {
    FeatureCache cache(config(3, 1));
    for (std::int64_t t : {1, 2, 3, 4}) cache.putFeature(9, t, {static_cast<float>(t)});
    // Puts 1..4 leave slots {4, 2, 3}. Keeping the newest two removes 2 (one eviction) and
    // compacts 3 and 4 into slots 0 and 1.
    cache.evictLru(2);
    EXPECT_EQ(cache.getStats().evictions, 1u);
    EXPECT_EQ(slot_stamps(cache, 9, 3), (std::vector<std::int64_t>{3, 4}));
    for (std::int64_t t : {5, 6, 7}) cache.putFeature(9, t, {static_cast<float>(t)});
    // 5 fills slot 2; then 6 and 7 overwrite the oldest entries, 3 and 4, so only 5, 6 and 7
    // remain.
    EXPECT_EQ(present(cache, 9, {1, 2, 3, 4, 5, 6, 7}), (std::vector<std::int64_t>{5, 6, 7}));
    // Before a store wraps, target 1 keeps the last put; a larger target changes nothing.
    FeatureCache fresh(config(8, 1));
    for (std::int64_t t : {10, 20, 30}) fresh.putFeature(1, t, {0.0f});
    // Three entries are already within a target of 5, so nothing is evicted.
    fresh.evictLru(5);
    EXPECT_EQ(fresh.getStats().evictions, 0u);
    EXPECT_EQ(slot_stamps(fresh, 1, 10), (std::vector<std::int64_t>{10, 20, 30}));
    fresh.evictLru(1);
    // Target 1 removes 10 and 20, each counted, and moves 30 to slot 0; the next put lands in slot
    // 1.
    EXPECT_EQ(fresh.getStats().evictions, 2u);
    EXPECT_EQ(slot_stamps(fresh, 1, 30), (std::vector<std::int64_t>{30}));
    fresh.putFeature(1, 40, {0.0f});
    EXPECT_EQ(slot_stamps(fresh, 1, 30), (std::vector<std::int64_t>{30, 40}));
}

TEST(CacheFeature, EvictExpiredAgainstTheSteadyClock) {
    constexpr std::int64_t kSecond = 1000000000;
    const std::int64_t now = steadyNowNs();
    FeatureCache cache(config(3, kSecond));
    cache.putFeature(1, now, {1.0f});
    cache.putFeature(1, now - 2 * kSecond, {2.0f});
    // A stamp on another clock lies far from steady now; evictExpired removes it just like the
    // entry 2 s old.
    cache.putFeature(2, 1700000000LL * kSecond, {3.0f});  // a wall-clock stamp
    cache.evictExpired();
    auto s = cache.getStats();
    EXPECT_EQ(s.total_entries, 1u);
    EXPECT_EQ(s.evictions, 2u);
    // The entry at now survives only while evictExpired runs within one second of it.
    EXPECT_EQ(slot_stamps(cache, 1, now), (std::vector<std::int64_t>{now}));

    // A wrapped store is compacted in write order, so refills overwrite the oldest.
    FeatureCache wrapped(config(3, kSecond));
    const std::int64_t old = now - 5 * kSecond;
    for (std::int64_t t : {old - 1, now + 1, now + 2, now + 3, old - 2}) wrapped.putFeature(4, t, {0.0f});
    // Slots now hold now+3, old-2, now+2 with write_index 2: write order now+2, now+3, old-2.
    wrapped.evictExpired();
    // old − 2 is dropped. The survivors are packed from write_index onward in write order, so now
    // + 2 ends up in slot 0.
    EXPECT_EQ(slot_stamps(wrapped, 4, now), (std::vector<std::int64_t>{now + 2, now + 3}));
    wrapped.putFeature(4, now + 4, {0.0f});
    wrapped.putFeature(4, now + 5, {0.0f});
    // now + 4 takes the free slot 2; now + 5 then overwrites the oldest, now + 2, in slot 0.
    EXPECT_EQ(slot_stamps(wrapped, 4, now), (std::vector<std::int64_t>{now + 5, now + 3, now + 4}));

    FeatureCache zero(config(3, 0));
    zero.putFeature(1, now, {1.0f});
    zero.evictExpired();
    // With ttl 0, every entry counts as expired.
    EXPECT_EQ(zero.getStats().total_entries, 0u);
}

TEST(CacheFeature, ClearsAndStatistics) {
    FeatureCache cache(config(4, 100));
    for (std::int64_t t : {10, 20, 30}) cache.putFeature(1, t, {1.0f});
    cache.putFeature(2, 10, {2.0f});
    const FeatureCache::FeatureEntry* slot0 = cache.getFeaturePtr(1, 10);
    ASSERT_NE(slot0, nullptr);
    std::vector<float> v;
    // With no accesses, both rates are 0 rather than a division by zero.
    EXPECT_EQ(cache.getStats().hit_rate, 0.0);
    EXPECT_EQ(cache.getStats().miss_rate, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.getFeature(1, 10, v));
    EXPECT_FALSE(cache.getFeature(3, 10, v));
    auto s = cache.getStats();
    EXPECT_EQ(s.accesses, 4u);
    EXPECT_DOUBLE_EQ(s.hit_rate, 0.75);
    EXPECT_DOUBLE_EQ(s.miss_rate, 0.25);
    EXPECT_EQ(s.total_entries, 4u);
    // 4 entries × 64 bytes each.
    EXPECT_EQ(s.memory_usage_bytes, 256u);
    // Symbol 1's three entries shrink to two, evicting 10; symbol 2's single entry is under the
    // target.
    cache.evictLru(2);
    cache.clearSymbol(1);
    cache.clearSymbol(77);  // no store: ignored
    s = cache.getStats();
    // The two remaining entries of symbol 1 are cleared, leaving only symbol 2's.
    EXPECT_EQ(s.total_entries, 1u);
    EXPECT_EQ(s.evictions, 1u);  // clearSymbol counts none
    cache.putFeature(1, 500, {5.0f});
    // The cleared store keeps its slot storage, and writing restarts at slot 0.
    EXPECT_EQ(cache.getFeaturePtr(1, 500), slot0);  // back in slot 0
    cache.resetStats();
    s = cache.getStats();
    // resetStats zeroes counters but keeps entries: one each for symbols 1 and 2.
    EXPECT_EQ(s.total_entries, 2u);
    EXPECT_EQ(s.accesses + s.evictions, 0u);
    cache.getFeature(1, 500, v);
    cache.clearAll();
    s = cache.getStats();
    // clearAll drops every entry and counter, and the store itself, so the lookup finds nothing.
    EXPECT_EQ(s.total_entries + s.accesses + s.evictions, 0u);
    EXPECT_EQ(cache.getFeaturePtr(1, 500), nullptr);
}

TEST(CacheFeature, FeaturePtrIgnoresSymbolsAndCountsNothing) {
    FeatureCache cache(config(4, 10));
    cache.putFeature(1, 100, {1.0f, 2.0f});
    // 105 is within ttl 10 of 100.
    const auto* e = cache.getFeaturePtr(1, 105);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timestamp_ns, 100);
    EXPECT_EQ(e->symbol_id, 1);
    EXPECT_EQ(e->features, (std::vector<float>{1.0f, 2.0f}));
    // Puts leave the access fields zero, and getFeaturePtr does not touch them.
    EXPECT_EQ(e->access_count, 0u);
    EXPECT_EQ(e->last_access_ns, 0);
    EXPECT_TRUE(e->is_valid);
    // At distance 10, strict ttl misses.
    EXPECT_EQ(cache.getFeaturePtr(1, 110), nullptr);
    EXPECT_EQ(cache.getFeaturePtr(2, 100), nullptr);
    EXPECT_EQ(cache.getStats().accesses, 0u);
}

}  // namespace
