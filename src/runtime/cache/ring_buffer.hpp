#pragma once
// Fixed-capacity buffer of feature entries and an age/last-access eviction
// policy over such entries.
//
// The ring buffer accepts entries until it holds `capacity` of them, then
// refuses pushes (it never overwrites) until it is cleared.  Slots are
// allocated as pushes arrive, so a large capacity costs nothing up front.
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "runtime/cache/feature_cache.hpp"

namespace kelvo::cache {

class RingBuffer {
public:
    using FeatureEntry = FeatureCache::FeatureEntry;

    /// Throws std::length_error when no vector of entries can hold `capacity`.
    explicit RingBuffer(std::uint64_t capacity);

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    /// Stores a copy; false (nothing stored) when full.
    bool push(const FeatureEntry& entry);
    /// The first pushed entry with exactly this timestamp.
    bool getByTimestamp(std::int64_t timestamp_ns, FeatureEntry& out) const;
    /// The entry pushed last.
    bool getLatest(FeatureEntry& out) const;
    std::uint64_t size() const;
    std::uint64_t capacity() const { return capacity_; }
    bool empty() const;
    bool full() const;
    /// Forgets every entry.
    void clear();

private:
    std::uint64_t capacity_;
    std::vector<FeatureEntry> slots_;  ///< grows up to capacity_ as pushes arrive
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
    std::uint64_t size_ = 0;
    mutable std::shared_mutex mutex_;
};

class LRUEvictionPolicy {
public:
    using FeatureEntry = FeatureCache::FeatureEntry;

    explicit LRUEvictionPolicy(std::int64_t max_age_ns) : max_age_ns_(max_age_ns) {}

    /// steady now - timestamp > max_age_ns, compared exactly.
    bool shouldEvict(const FeatureEntry& entry) const;
    /// access_count + 1 (wrapping) and last_access_ns = steady now.
    void updateAccess(FeatureEntry& entry);
    /// Indices of the min(count, size) entries with the smallest
    /// (last_access_ns, index).
    std::vector<std::uint64_t> getEvictionCandidates(const std::vector<FeatureEntry>& entries,
                                                     std::uint64_t count) const;

private:
    std::int64_t max_age_ns_;
};

}  // namespace kelvo::cache
