#pragma once
// Per-symbol store of timestamped float vectors.
//
// Each symbol has a store of at most `max_entries` slots that grows slot by
// slot as puts arrive (reads create nothing).  Puts fill slots in put order;
// once a store is full, `write_index` cycles through the slots and each put
// overwrites the oldest entry.  Both evictions compact the surviving entries
// in write order (oldest in slot 0) and restart `write_index` at 0, so a
// refilled store again overwrites its oldest entry first.
//
// Timestamps are signed 64-bit nanoseconds; distances |a - b| are compared
// exactly, also for far-apart values.  Ages (`evictExpired`, `isExpired`)
// are measured against the steady clock (CLOCK_MONOTONIC), so entries
// stamped from the wall clock are dropped by the first expiry pass.
//
// Locks: the map of stores is split into shards by symbol, each guarded by
// a reader/writer lock of the cache (so threads on different symbols share
// no lock); each store's own lock guards its slots.  The order is cache
// (shards in index order when several are held), then one store.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo::cache {

class FeatureCache {
public:
    struct CacheConfig {
        std::uint64_t max_entries = 100000;
        std::uint64_t feature_dim = 128;
        std::int64_t ttl_ns = 60000000000;
        float eviction_threshold = 0.8f;
        bool enable_lru = true;
        bool enable_shared_memory = true;
        std::string shm_name = "kelvo_cache";
    };

    struct FeatureEntry {
        std::int64_t timestamp_ns = 0;
        std::int64_t symbol_id = 0;
        std::vector<float> features;
        std::uint32_t access_count = 0;
        std::int64_t last_access_ns = 0;
        bool is_valid = false;
    };

    struct CacheStats {
        std::uint64_t total_entries = 0;
        std::uint64_t memory_usage_bytes = 0;  ///< 64 bytes per visible entry
        double hit_rate = 0.0;
        double miss_rate = 0.0;
        std::uint64_t evictions = 0;
        std::uint64_t accesses = 0;
    };

    struct SymbolCache {
        std::vector<FeatureEntry> entries;  ///< grows up to max_entries slots
        std::vector<std::int64_t> stamps;   ///< entries[i].timestamp_ns, for fast scans
        std::uint64_t write_index = 0;
        std::uint64_t count = 0;  ///< visible entries: slots 0 .. count-1
        mutable std::shared_mutex mutex;
    };

    /// Throws std::invalid_argument when `max_entries` is 0.
    explicit FeatureCache(const CacheConfig& config);
    ~FeatureCache();

    FeatureCache(const FeatureCache&) = delete;
    FeatureCache& operator=(const FeatureCache&) = delete;
    FeatureCache(FeatureCache&&) = delete;
    FeatureCache& operator=(FeatureCache&&) = delete;

    /// Stores a copy of `features` (any length); counts nothing; true.
    bool putFeature(std::int64_t symbol_id, std::int64_t timestamp_ns, const std::vector<float>& features);
    /// One put per symbol.  `timestamps` or `features` shorter than
    /// `symbol_ids` throws std::invalid_argument before anything is stored;
    /// extra elements are ignored.
    void putFeaturesBatch(const std::vector<std::int64_t>& symbol_ids, const std::vector<std::int64_t>& timestamps,
                          const std::vector<std::vector<float>>& features);
    /// The first entry in slot order with |timestamp - request| < ttl_ns
    /// (never with ttl_ns <= 0).  Counts one hit or miss; on a miss
    /// `features` is left as it was.
    bool getFeature(std::int64_t symbol_id, std::int64_t timestamp_ns, std::vector<float>& features);
    /// `features` and `found` resized to the symbols' count, then one lookup
    /// each.  `timestamps` shorter than `symbol_ids` throws
    /// std::invalid_argument before anything is read or counted.
    void getFeaturesBatch(const std::vector<std::int64_t>& symbol_ids, const std::vector<std::int64_t>& timestamps,
                          std::vector<std::vector<float>>& features, std::vector<bool>& found);
    /// The entry with the greatest timestamp (any value; the lowest slot
    /// among equals).  Counts one hit or miss.
    bool getLatestFeature(std::int64_t symbol_id, std::vector<float>& features, std::int64_t& timestamp_ns);

    /// Drops entries whose distance to the steady clock's now is not below ttl_ns.
    void evictExpired();
    /// Keeps the `target_size` most recently written entries of every store.
    void evictLru(std::uint64_t target_size);
    /// Empties one store (no eviction counted).
    void clearSymbol(std::int64_t symbol_id);
    /// Removes every store and zeroes the counters.
    void clearAll();
    CacheStats getStats() const;
    /// Zeroes the counters; keeps the entries.
    void resetStats();

    /// First visible entry within ttl_ns of `timestamp_ns` (symbol ids not
    /// compared), or null.  Valid until the next put, eviction or clear.
    const FeatureEntry* getFeaturePtr(std::int64_t symbol_id, std::int64_t timestamp_ns) const;
    /// |steady now - timestamp| >= ttl_ns.
    bool isExpired(const FeatureEntry& entry) const;

    /// Creates a new POSIX shared-memory segment of max_entries x 64 bytes
    /// named `shm_name` (a leading '/' added when missing).  Nothing happens
    /// when disabled, when a segment is already set up, when the name is
    /// empty, longer than 255 characters or holds another '/', when the size
    /// overflows, or when a segment of that name already exists: failures
    /// are silent and leave no segment.
    void initializeSharedMemory();
    /// Unmaps and closes the segment and removes its name, only if this cache
    /// created it.
    void cleanupSharedMemory();

    const CacheConfig& config() const { return config_; }

private:
    struct alignas(64) Shard {
        std::unordered_map<std::int64_t, std::unique_ptr<SymbolCache>> stores;
        mutable std::shared_mutex mutex;  ///< guards `stores` (not their contents)
        SymbolCache* find(std::int64_t symbol_id) const;
    };
    static constexpr std::size_t kShards = 16;

    const Shard& shardOf(std::int64_t symbol_id) const;
    Shard& shardOf(std::int64_t symbol_id);
    SymbolCache& getOrCreateSymbolCache(std::int64_t symbol_id, std::shared_lock<std::shared_mutex>& held);
    template <typename Keep>
    std::uint64_t compactStore(SymbolCache& store, Keep keep);

    CacheConfig config_;
    Shard shards_[kShards];
    void* shm_addr_ = nullptr;
    int shm_fd_ = -1;
    std::uint64_t shm_size_ = 0;
    std::string shm_created_name_;  ///< name of the segment this cache created
    std::atomic<std::uint64_t> hit_count_{0};
    std::atomic<std::uint64_t> miss_count_{0};
    std::atomic<std::uint64_t> eviction_count_{0};
};

/// |a - b| < limit, exactly for every pair of int64 values; false for limit <= 0.
bool withinDistance(std::int64_t a, std::int64_t b, std::int64_t limit);
/// The steady (monotonic) clock in nanoseconds.
std::int64_t steadyNowNs();

}  // namespace kelvo::cache
