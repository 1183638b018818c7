/*
 * Implements the entry buffer and the eviction policy declared beside it. RingBuffer writes at
 * tail_ and reads from head_ under one reader/writer lock; since nothing removes single entries,
 * head_ stays 0. The policy takes ages and access stamps from the steady clock.
 */
#include "runtime/cache/ring_buffer.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kelvo::cache {

RingBuffer::RingBuffer(std::uint64_t capacity) : capacity_(capacity) {
    // Checked here because slots_ grows by push_back toward capacity_, and a length it can never
    // reach would fail only mid-stream.
    if (capacity > slots_.max_size()) throw std::length_error("capacity exceeds the largest possible buffer length");
}

bool RingBuffer::push(const FeatureEntry& entry) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Also covers capacity 0: the push is refused before the modulo below could divide by zero.
    if (size_ >= capacity_) return false;
    // After clear the old slots stay allocated and are overwritten; before that tail_ equals
    // slots_.size() and the vector grows.
    if (tail_ < slots_.size()) {
        slots_[tail_] = entry;
    } else {
        slots_.push_back(entry);
    }
    tail_ = (tail_ + 1) % capacity_;
    ++size_;
    return true;
}

bool RingBuffer::getByTimestamp(std::int64_t timestamp_ns, FeatureEntry& out) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (std::uint64_t k = 0; k < size_; ++k) {
        const FeatureEntry& e = slots_[(head_ + k) % capacity_];
        if (e.timestamp_ns == timestamp_ns) {
            out = e;
            return true;
        }
    }
    return false;
}

bool RingBuffer::getLatest(FeatureEntry& out) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (size_ == 0) return false;
    // tail_ is one past the last write; a full buffer of capacity 3 has wrapped tail_ to 0, so the
    // latest entry is slot 2.
    out = slots_[tail_ == 0 ? capacity_ - 1 : tail_ - 1];
    return true;
}

std::uint64_t RingBuffer::size() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return size_;
}

bool RingBuffer::empty() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return size_ == 0;
}

bool RingBuffer::full() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return size_ >= capacity_;
}

void RingBuffer::clear() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    size_ = head_ = tail_ = 0;
}

bool LRUEvictionPolicy::shouldEvict(const FeatureEntry& entry) const {
    // The 128-bit difference stays exact even for a timestamp of INT64_MIN.
    const __int128 age = static_cast<__int128>(steadyNowNs()) - entry.timestamp_ns;  // exact
    return age > max_age_ns_;
}

void LRUEvictionPolicy::updateAccess(FeatureEntry& entry) {
    entry.access_count += 1u;  // unsigned: wraps
    entry.last_access_ns = steadyNowNs();
}

std::vector<std::uint64_t> LRUEvictionPolicy::getEvictionCandidates(const std::vector<FeatureEntry>& entries,
                                                                    std::uint64_t count) const {
    std::vector<std::pair<std::int64_t, std::uint64_t>> order;
    order.reserve(entries.size());
    // Pairing with the index breaks last_access_ns ties by lower index; partial_sort orders only
    // the first `take` pairs.
    for (std::uint64_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].last_access_ns, i);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, order.size()));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end());
    std::vector<std::uint64_t> result(take);
    for (std::size_t i = 0; i < take; ++i) result[i] = order[i].second;
    return result;
}

}  // namespace kelvo::cache
