#pragma once
// Sorting of caller samples for the anomaly statistics.  NaN values carry no
// order, so every statistic that walks sorted samples drops them first; the
// Benjamini-Hochberg adjustment ranks with the total order "NaN after +inf,
// NaNs equal to each other".  Large inputs are sorted by an LSD radix sort on
// order-preserving integer keys (stable, so equal keys keep index order).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvo::anomaly::detail {

// Order-preserving key of a double/float: the IEEE pattern with the sign bit
// flipped for positives and every bit flipped for negatives.  -0.0 sorts just
// before +0.0, which compares equal to it, so the order stays consistent with <.
inline std::uint64_t orderKey(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}
inline double fromOrderKey(std::uint64_t k) {
    const std::uint64_t b = (k >> 63) ? (k & ~(std::uint64_t{1} << 63)) : ~k;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}
inline std::uint32_t orderKey(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 31) ? ~b : (b | (std::uint32_t{1} << 31));
}
inline float fromOrderKey(std::uint32_t k) {
    const std::uint32_t b = (k >> 31) ? (k & ~(std::uint32_t{1} << 31)) : ~k;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

inline constexpr std::size_t kRadixThreshold = 1024;
inline constexpr unsigned kDigitBits = 11;

// Stable LSD radix sort of keys (and a parallel payload when Payload is not
// void-like); passes in which every key shares the digit are skipped.
template <typename Key, typename Payload>
void radixSort(std::vector<Key>& keys, std::vector<Payload>* payload) {
    const std::size_t n = keys.size();
    constexpr unsigned bits = sizeof(Key) * 8;
    constexpr std::size_t buckets = std::size_t{1} << kDigitBits;
    std::vector<Key> tmp_keys(n);
    std::vector<Payload> tmp_payload(payload ? n : 0);
    std::vector<std::size_t> count(buckets);
    for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & (buckets - 1)];
        const bool trivial = std::find(count.begin(), count.end(), n) != count.end();
        if (trivial) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t c = count[b];
            count[b] = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t pos = count[(keys[i] >> shift) & (buckets - 1)]++;
            tmp_keys[pos] = keys[i];
            if (payload) tmp_payload[pos] = (*payload)[i];
        }
        keys.swap(tmp_keys);
        if (payload) payload->swap(tmp_payload);
    }
}

// Copy of the sample without its NaN values, sorted ascending.
template <typename T>
std::vector<T> sortedWithoutNaN(const std::vector<T>& values) {
    using Key = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const std::size_t kept_estimate = values.size();
    if (kept_estimate < kRadixThreshold) {
        std::vector<T> out;
        out.reserve(values.size());
        for (T v : values) {
            if (!std::isnan(v)) out.push_back(v);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<Key> keys;
    keys.reserve(values.size());
    for (T v : values) {
        if (!std::isnan(v)) keys.push_back(orderKey(v));
    }
    radixSort<Key, char>(keys, nullptr);
    std::vector<T> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = fromOrderKey(keys[i]);
    return out;
}

// Indices 0..n-1 ordered by the NaN-safe total order of values (NaN after
// +inf, NaNs equal), equal values by index.
inline std::vector<std::size_t> rankOrder(const std::vector<double>& values) {
    const std::size_t n = values.size();
    std::vector<std::uint64_t> keys(n);
    constexpr std::uint64_t nan_key = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) keys[i] = std::isnan(values[i]) ? nan_key : orderKey(values[i]);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (n < kRadixThreshold) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        return order;
    }
    radixSort<std::uint64_t, std::size_t>(keys, &order);
    return order;
}

}  // namespace kelvo::anomaly::detail
