/*
 * Stores feature vectors per symbol as fixed-capacity rings and looks them up by timestamp
 * distance. Symbol ids map to 16 shards; each shard holds a map from symbol to store, guarded by
 * the shard's shared_mutex. Each store has its own mutex and parallel `entries` and `stamps`
 * arrays, and the stamps mirror entry timestamps so lookups scan a dense int64 array, using AVX2
 * when the host has it. Only store creation and clearAll take a shard lock exclusively; everything
 * else holds it shared and locks the store. Eviction compacts a store in write order, and an
 * optional POSIX shared-memory segment is created exclusively and removed on destruction.
 */
#include "runtime/cache/feature_cache.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/cpu/cpu_features.hpp"

namespace kelvo::cache {

namespace {

using SharedLock = std::shared_lock<std::shared_mutex>;
using UniqueLock = std::unique_lock<std::shared_mutex>;

// A fixed per-entry figure used both for the memory estimate in getStats and for sizing the shared
// segment; it ignores feature vector lengths.
constexpr std::uint64_t kEntryBytes = 64;

/// |t - request| < limit for limit > 0, exactly for every int64 pair.
inline bool near_stamp(std::int64_t t, std::int64_t request, std::uint64_t limit) {
    // Subtracting the smaller from the larger in uint64 gives the true distance, since it never
    // exceeds 2^64-1. For example, t = INT64_MAX and request = INT64_MIN give 2^64-1 with no
    // signed overflow.
    const auto u = static_cast<std::uint64_t>(t);
    const auto r = static_cast<std::uint64_t>(request);
    return (t >= request ? u - r : r - u) < limit;
}

// Takes a start index so the AVX2 path can finish its tail of fewer than four stamps here.
std::size_t first_within_scalar(const std::int64_t* stamps, std::size_t i, std::size_t n, std::int64_t request,
                                std::uint64_t limit) {
    for (; i < n; ++i)
        if (near_stamp(stamps[i], request, limit)) return i;
    return n;
}

/// Four stamps per step: the same exact distance, unsigned compares done as
/// signed ones on sign-flipped values.
__attribute__((target("avx2"))) std::size_t first_within_avx2(const std::int64_t* stamps, std::size_t n,
                                                              std::int64_t request, std::uint64_t limit) {
    const __m256i req = _mm256_set1_epi64x(request);
    const __m256i sign = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
    // Flipping the top bit of both sides turns the unsigned test dist < limit into a signed one.
    // For example, with limit 10 and dist 3, INT64_MIN+3 < INT64_MIN+10 is a hit.
    const __m256i lim = _mm256_set1_epi64x(static_cast<std::int64_t>(limit ^ (std::uint64_t{1} << 63)));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stamps + i));
        const __m256i below = _mm256_cmpgt_epi64(req, t);  // t < request
        // Each mask lane is all ones where t < request, so blendv picks request - t there and t -
        // request elsewhere.
        const __m256i dist = _mm256_blendv_epi8(_mm256_sub_epi64(t, req), _mm256_sub_epi64(req, t), below);
        const __m256i hit = _mm256_cmpgt_epi64(lim, _mm256_xor_si256(dist, sign));
        // movemask_pd collects each lane's sign bit into four bits, and ctz picks the lowest
        // hitting lane, so the result matches the scalar scan.
        const int mask = _mm256_movemask_pd(_mm256_castsi256_pd(hit));
        if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    return first_within_scalar(stamps, i, n, request, limit);
}

/// Index of the first of `stamps[0..n)` within `limit` (> 0) of `request`, or n.
std::size_t first_within(const std::int64_t* stamps, std::size_t n, std::int64_t request, std::int64_t limit) {
    // The target attribute only permits AVX2 code inside that function; this runtime check keeps
    // it off hosts without AVX2.
    const bool avx2 = cpu::host().avx2;
    // Every caller first checks ttl_ns > 0, so the cast keeps the value.
    const auto lim = static_cast<std::uint64_t>(limit);
    return avx2 ? first_within_avx2(stamps, n, request, lim) : first_within_scalar(stamps, 0, n, request, lim);
}

void require_length(std::size_t have, std::size_t need, const char* what) {
    // Only a shorter list is rejected; elements beyond symbol_ids.size() are ignored.
    if (have < need) throw std::invalid_argument(std::string(what) + " must be at least as long as symbol_ids");
}

}  // namespace

bool withinDistance(std::int64_t a, std::int64_t b, std::int64_t limit) {
    // A non-positive limit means nothing is within it. So with ttl_ns <= 0, isExpired reports
    // every entry expired and evictExpired removes every entry.
    if (limit <= 0) return false;
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    const std::uint64_t distance = a >= b ? ua - ub : ub - ua;  // exact in unsigned arithmetic
    return distance < static_cast<std::uint64_t>(limit);
}

// evictExpired and isExpired compare entry timestamps with this value, so they treat timestamp_ns
// as steady-clock nanoseconds.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FeatureCache::FeatureCache(const CacheConfig& config) : config_(config) {
    // Zero would make the modulo in putFeature divide by zero.
    if (config_.max_entries == 0) throw std::invalid_argument("max_entries must be at least 1");
}

FeatureCache::~FeatureCache() { cleanupSharedMemory(); }

FeatureCache::SymbolCache* FeatureCache::Shard::find(std::int64_t symbol_id) const {
    const auto it = stores.find(symbol_id);
    return it == stores.end() ? nullptr : it->second.get();
}

const FeatureCache::Shard& FeatureCache::shardOf(std::int64_t symbol_id) const {
    // Bit k of the id affects bits k and above of the product, so the top 4 bits depend on every
    // bit of the id, not just the low ones.
    const std::uint64_t mixed = static_cast<std::uint64_t>(symbol_id) * 0x9E3779B97F4A7C15ull;
    return shards_[mixed >> 60];  // top 4 bits: 16 shards
}

FeatureCache::Shard& FeatureCache::shardOf(std::int64_t symbol_id) {
    // The const_cast only strips the const added on this same line, since this overload runs on a
    // non-const cache.
    return const_cast<Shard&>(static_cast<const FeatureCache*>(this)->shardOf(symbol_id));
}

FeatureCache::SymbolCache& FeatureCache::getOrCreateSymbolCache(std::int64_t symbol_id, SharedLock& held) {
    Shard& shard = shardOf(symbol_id);
    // On a miss, the shared lock is dropped and the exclusive one taken, and the store is inserted
    // only if another thread has not done so meanwhile. The loop then retakes the shared lock, so
    // the caller always returns holding it, and clearAll cannot destroy the store while it is in
    // use.
    for (;;) {
        held = SharedLock(shard.mutex);
        if (SymbolCache* store = shard.find(symbol_id)) return *store;
        held.unlock();
        UniqueLock exclusive(shard.mutex);
        auto& slot = shard.stores[symbol_id];
        if (!slot) slot = std::make_unique<SymbolCache>();  // slots come with the puts
    }
}

bool FeatureCache::putFeature(std::int64_t symbol_id, std::int64_t timestamp_ns, const std::vector<float>& features) {
    SharedLock cache_lock;
    SymbolCache& store = getOrCreateSymbolCache(symbol_id, cache_lock);
    UniqueLock store_lock(store.mutex);
    std::uint64_t index;
    // While filling, a slot is appended only when the index reaches the vector's end. After
    // clearSymbol or compaction, old slots are reused, and `stamps` grows in step with `entries`.
    if (store.count < config_.max_entries) {
        index = store.count;
        if (index == store.entries.size()) {
            store.entries.emplace_back();
            store.stamps.push_back(timestamp_ns);
        }
        ++store.count;
    } else {
        // A full store overwrites the oldest slot and advances cyclically. For example, with
        // max_entries 3, after A, B and C the fourth put replaces slot 0 and write_index becomes
        // 1.
        index = store.write_index;
        store.write_index = (store.write_index + 1) % config_.max_entries;
    }
    FeatureEntry* slot = &store.entries[index];
    store.stamps[index] = timestamp_ns;
    slot->timestamp_ns = timestamp_ns;
    slot->symbol_id = symbol_id;
    slot->features.assign(features.begin(), features.end());
    slot->access_count = 0;
    slot->last_access_ns = 0;
    slot->is_valid = true;
    return true;
}

void FeatureCache::putFeaturesBatch(const std::vector<std::int64_t>& symbol_ids,
                                    const std::vector<std::int64_t>& timestamps,
                                    const std::vector<std::vector<float>>& features) {
    require_length(timestamps.size(), symbol_ids.size(), "timestamps");
    require_length(features.size(), symbol_ids.size(), "features");
    // Each element goes through putFeature on its own, so readers may see part of a batch.
    for (std::size_t i = 0; i < symbol_ids.size(); ++i) putFeature(symbol_ids[i], timestamps[i], features[i]);
}

bool FeatureCache::getFeature(std::int64_t symbol_id, std::int64_t timestamp_ns, std::vector<float>& features) {
    {
        const Shard& shard = shardOf(symbol_id);
        SharedLock cache_lock(shard.mutex);
        if (const SymbolCache* store = shard.find(symbol_id)) {
            SharedLock store_lock(store->mutex);
            // Every entry of a store carries the store's symbol, so only the
            // timestamps are compared.
            const auto n = static_cast<std::size_t>(store->count);
            // This returns the lowest slot within ttl, not the closest stamp. For example, stamps
            // [100, 105] with request 104 and ttl 10 give slot 0 (distance 4) over slot 1
            // (distance 1).
            const std::size_t i =
                config_.ttl_ns > 0 ? first_within(store->stamps.data(), n, timestamp_ns, config_.ttl_ns) : n;
            if (i < n) {
                features = store->entries[i].features;
                hit_count_.fetch_add(1);
                return true;
            }
        }
    }
    // Counted both for an unknown symbol and for no stamp in range, after the locks are released.
    miss_count_.fetch_add(1);
    return false;
}

void FeatureCache::getFeaturesBatch(const std::vector<std::int64_t>& symbol_ids,
                                    const std::vector<std::int64_t>& timestamps,
                                    std::vector<std::vector<float>>& features, std::vector<bool>& found) {
    require_length(timestamps.size(), symbol_ids.size(), "timestamps");
    // On a miss, getFeature leaves features[i] untouched, so it keeps whatever the caller's vector
    // held there.
    features.resize(symbol_ids.size());
    found.resize(symbol_ids.size());
    for (std::size_t i = 0; i < symbol_ids.size(); ++i)
        found[i] = getFeature(symbol_ids[i], timestamps[i], features[i]);
}

bool FeatureCache::getLatestFeature(std::int64_t symbol_id, std::vector<float>& features, std::int64_t& timestamp_ns) {
    {
        const Shard& shard = shardOf(symbol_id);
        SharedLock cache_lock(shard.mutex);
        if (const SymbolCache* store = shard.find(symbol_id)) {
            SharedLock store_lock(store->mutex);
            const std::int64_t* stamps = store->stamps.data();
            const auto n = static_cast<std::size_t>(store->count);
            if (n > 0) {
                // Finds the maximum first, then the first slot holding it, so ties go to the
                // lowest slot rather than the latest write.
                std::int64_t newest = stamps[0];
                for (std::size_t i = 1; i < n; ++i) newest = std::max(newest, stamps[i]);
                const FeatureEntry* best = &store->entries[static_cast<std::size_t>(
                    std::find(stamps, stamps + n, newest) - stamps)];  // lowest slot among equals
                features = best->features;
                timestamp_ns = best->timestamp_ns;
                hit_count_.fetch_add(1);
                return true;
            }
        }
    }
    miss_count_.fetch_add(1);
    return false;
}

template <typename Keep>
std::uint64_t FeatureCache::compactStore(SymbolCache& store, Keep keep) {
    const std::uint64_t n = store.count;
    if (n == 0) return 0;
    // Position k in write order (oldest first) is slot (write_index + k) mod n.
    std::vector<char> kept(n);
    std::uint64_t survivors = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        kept[k] = keep(k, store.entries[(store.write_index + k) % n]) ? 1 : 0;
        survivors += static_cast<std::uint64_t>(kept[k]);
    }
    // Returning early leaves the ring layout and write_index untouched.
    if (survivors == n) return 0;  // nothing removed: the store stays as it is
    // Rotating puts the oldest entry at slot 0, so position k matches kept[k]. For example, n = 4
    // and write_index = 2 turn [C,D,A,B] into [A,B,C,D]; survivors then move forward in order.
    std::rotate(store.entries.begin(), store.entries.begin() + static_cast<std::ptrdiff_t>(store.write_index),
                store.entries.begin() + static_cast<std::ptrdiff_t>(n));
    std::uint64_t j = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        if (!kept[k]) continue;
        if (j != k) store.entries[j] = std::move(store.entries[k]);
        ++j;
    }
    // Stamps are rebuilt from the moved entries so both arrays agree again. Slots past the
    // survivors keep moved-from entries for putFeature to reuse.
    for (std::uint64_t k = 0; k < survivors; ++k) store.stamps[k] = store.entries[k].timestamp_ns;
    store.count = survivors;
    store.write_index = 0;
    return n - survivors;
}

void FeatureCache::evictExpired() {
    const std::int64_t now = steadyNowNs();
    const std::int64_t ttl = config_.ttl_ns;
    for (Shard& shard : shards_) {
        SharedLock cache_lock(shard.mutex);
        // A shared shard lock suffices because the map is not changed, only store contents under
        // each store's exclusive lock. Entries stamped ahead of now by less than ttl are kept too.
        for (auto& [symbol, store] : shard.stores) {
            UniqueLock store_lock(store->mutex);
            const std::uint64_t removed = compactStore(*store, [now, ttl](std::uint64_t, const FeatureEntry& e) {
                return withinDistance(now, e.timestamp_ns, ttl);
            });
            if (removed) eviction_count_.fetch_add(removed);
        }
    }
}

void FeatureCache::evictLru(std::uint64_t target_size) {
    for (Shard& shard : shards_) {
        SharedLock cache_lock(shard.mutex);
        for (auto& [symbol, store] : shard.stores) {
            UniqueLock store_lock(store->mutex);
            if (store->count <= target_size) continue;
            // Removes the oldest positions in write order, not by access. For example, count 5 and
            // target 2 give first_kept 3, so 3 entries are evicted; a target of 0 empties each
            // store.
            const std::uint64_t first_kept = store->count - target_size;
            const std::uint64_t removed =
                compactStore(*store, [first_kept](std::uint64_t k, const FeatureEntry&) { return k >= first_kept; });
            eviction_count_.fetch_add(removed);
        }
    }
}

void FeatureCache::clearSymbol(std::int64_t symbol_id) {
    Shard& shard = shardOf(symbol_id);
    SharedLock cache_lock(shard.mutex);
    if (SymbolCache* store = shard.find(symbol_id)) {
        // The store stays in the map with its buffers, and a zero count makes putFeature refill
        // from slot 0.
        UniqueLock store_lock(store->mutex);
        store->write_index = 0;
        store->count = 0;
    }
}

void FeatureCache::clearAll() {
    std::vector<UniqueLock> held;
    held.reserve(kShards);
    // Store locks are only taken under a shard lock, so holding every shard lock exclusively means
    // no store is in use while the maps are cleared. The fixed index order keeps concurrent
    // clearAll calls from deadlocking each other.
    for (Shard& shard : shards_) held.emplace_back(shard.mutex);  // index order
    for (Shard& shard : shards_) shard.stores.clear();
    hit_count_.exchange(0);
    miss_count_.exchange(0);
    eviction_count_.exchange(0);
}

FeatureCache::CacheStats FeatureCache::getStats() const {
    CacheStats stats;
    {
        // Shards are summed one at a time, so under concurrent writes the total is not a single
        // snapshot.
        for (const Shard& shard : shards_) {
            SharedLock cache_lock(shard.mutex);
            for (const auto& [symbol, store] : shard.stores) {
                SharedLock store_lock(store->mutex);
                stats.total_entries += store->count;
            }
        }
    }
    stats.memory_usage_bytes = kEntryBytes * stats.total_entries;
    const std::uint64_t hits = hit_count_.load();
    const std::uint64_t misses = miss_count_.load();
    stats.accesses = hits + misses;
    // With no accesses, both rates keep their default values.
    if (stats.accesses > 0) {
        stats.hit_rate = static_cast<double>(hits) / static_cast<double>(stats.accesses);
        stats.miss_rate = static_cast<double>(misses) / static_cast<double>(stats.accesses);
    }
    stats.evictions = eviction_count_.load();
    return stats;
}

void FeatureCache::resetStats() {
    hit_count_.exchange(0);
    miss_count_.exchange(0);
    eviction_count_.exchange(0);
}

const FeatureCache::FeatureEntry* FeatureCache::getFeaturePtr(std::int64_t symbol_id, std::int64_t timestamp_ns) const {
    const Shard& shard = shardOf(symbol_id);
    SharedLock cache_lock(shard.mutex);
    const SymbolCache* store = shard.find(symbol_id);
    if (!store) return nullptr;
    SharedLock store_lock(store->mutex);
    const auto n = static_cast<std::size_t>(store->count);
    // Same selection as getFeature, but the hit and miss counters are left unchanged.
    const std::size_t i = config_.ttl_ns > 0 ? first_within(store->stamps.data(), n, timestamp_ns, config_.ttl_ns) : n;
    return i < n ? &store->entries[i] : nullptr;
}

bool FeatureCache::isExpired(const FeatureEntry& entry) const {
    return !withinDistance(steadyNowNs(), entry.timestamp_ns, config_.ttl_ns);
}

void FeatureCache::initializeSharedMemory() {
    // Every failure returns silently and leaves the cache without a segment.
    if (!config_.enable_shared_memory || config_.shm_name.empty()) return;
    if (shm_fd_ >= 0 || shm_addr_ != nullptr) return;  // one segment per cache
    const std::string name = config_.shm_name.front() == '/' ? config_.shm_name : "/" + config_.shm_name;
    // The name must be a leading slash plus 1 to 254 further characters with no other slash.
    if (name.size() < 2 || name.size() > 255 || name.find('/', 1) != std::string::npos) return;
    if (config_.max_entries > std::numeric_limits<std::uint64_t>::max() / kEntryBytes) return;
    const std::uint64_t size = config_.max_entries * kEntryBytes;
    // The size must fit off_t for ftruncate and size_t for mmap.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max())
        return;
    // O_EXCL: never attach to (and resize) a segment someone else owns.
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) return;
    void* addr = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        addr = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The name is unlinked because this call created it, so a later attempt with O_EXCL can
    // succeed.
    if (addr == MAP_FAILED) {
        close(fd);
        shm_unlink(name.c_str());
        return;
    }
    shm_fd_ = fd;
    shm_addr_ = addr;
    shm_size_ = size;
    shm_created_name_ = name;
}

// Each field is reset after release, so a second call does nothing, and only a name this object
// created is unlinked.
void FeatureCache::cleanupSharedMemory() {
    if (shm_addr_ != nullptr && shm_addr_ != MAP_FAILED) munmap(shm_addr_, static_cast<std::size_t>(shm_size_));
    shm_addr_ = nullptr;
    if (shm_fd_ >= 0) close(shm_fd_);
    shm_fd_ = -1;
    if (!shm_created_name_.empty()) shm_unlink(shm_created_name_.c_str());
    shm_created_name_.clear();
    shm_size_ = 0;
}

}  // namespace kelvo::cache
