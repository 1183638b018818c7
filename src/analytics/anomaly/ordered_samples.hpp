#pragma once
// Sorting of caller samples for the anomaly statistics.  NaN values carry no
// order, so every statistic that walks sorted samples drops them first (the
// lifetime distances drop infinite values as well); the
// Benjamini-Hochberg adjustment ranks with the total order "NaN after +inf,
// NaNs equal to each other".  Large inputs are sorted by an LSD radix sort on
// order-preserving integer keys (stable, so equal keys keep index order).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace kelvo::anomaly::detail {

// Order-preserving key of a double/float: the IEEE pattern with the sign bit
// flipped for positives and every bit flipped for negatives.  -0.0 sorts just
// before +0.0, which compares equal to it, so the order stays consistent with <.
template <typename T>
using KeyOf = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <typename T>
KeyOf<T> orderKey(T v) {
    constexpr KeyOf<T> sign = KeyOf<T>{1} << (sizeof(T) * 8 - 1);
    KeyOf<T> b;
    std::memcpy(&b, &v, sizeof b);
    return (b & sign) ? ~b : (b | sign);
}

template <typename T>
T fromOrderKey(KeyOf<T> k) {
    constexpr KeyOf<T> sign = KeyOf<T>{1} << (sizeof(T) * 8 - 1);
    const KeyOf<T> b = (k & sign) ? (k & ~sign) : ~k;
    T v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

inline constexpr std::size_t kRadixThreshold = 1024;
inline constexpr std::size_t kBucketThreshold = 256;
inline constexpr unsigned kDigitBits = 11;

// Stable LSD radix sort of keys with a parallel payload (none when payload is
// null).  The digit histograms of all passes are counted in one read; passes
// in which every key shares the digit are skipped.
template <typename Key, typename Payload>
void radixSort(std::vector<Key>& keys, std::vector<Payload>* payload) {
    const std::size_t n = keys.size();
    constexpr unsigned bits = sizeof(Key) * 8;
    constexpr unsigned passes = (bits + kDigitBits - 1) / kDigitBits;
    constexpr std::size_t buckets = std::size_t{1} << kDigitBits;
    std::vector<std::size_t> count(passes * buckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Key k = keys[i];
        for (unsigned p = 0; p < passes; ++p) ++count[p * buckets + ((k >> (p * kDigitBits)) & (buckets - 1))];
    }
    std::vector<Key> tmp_keys(n);
    std::vector<Payload> tmp_payload(payload ? n : 0);
    for (unsigned p = 0; p < passes; ++p) {
        std::size_t* c = count.data() + p * buckets;
        if (std::find(c, c + buckets, n) != c + buckets) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t v = c[b];
            c[b] = sum;
            sum += v;
        }
        const unsigned shift = p * kDigitBits;
        if (payload) {
            const Payload* src_p = payload->data();
            Payload* dst_p = tmp_payload.data();
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t pos = c[(keys[i] >> shift) & (buckets - 1)]++;
                tmp_keys[pos] = keys[i];
                dst_p[pos] = src_p[i];
            }
            payload->swap(tmp_payload);
        } else {
            for (std::size_t i = 0; i < n; ++i) tmp_keys[c[(keys[i] >> shift) & (buckets - 1)]++] = keys[i];
        }
        keys.swap(tmp_keys);
    }
}

// Copy of the sample without the values `keep` rejects, sorted ascending.
template <typename T, typename Keep>
std::vector<T> sortedKept(const std::vector<T>& values, Keep keep) {
    using Key = KeyOf<T>;
    const std::size_t kept_estimate = values.size();
    if (kept_estimate < kRadixThreshold) {
        std::vector<T> out;
        out.reserve(values.size());
        for (T v : values) {
            if (keep(v)) out.push_back(v);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<Key> keys;
    keys.reserve(values.size());
    for (T v : values) {
        if (keep(v)) keys.push_back(orderKey(v));
    }
    radixSort<Key, char>(keys, nullptr);
    std::vector<T> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = fromOrderKey<T>(keys[i]);
    return out;
}

// Copy of the sample without its NaN values, sorted ascending.
template <typename T>
std::vector<T> sortedWithoutNaN(const std::vector<T>& values) {
    return sortedKept(values, [](T v) { return !std::isnan(v); });
}

// Copy of the sample's finite values (no NaN, no +-inf), sorted ascending.
template <typename T>
std::vector<T> sortedFinite(const std::vector<T>& values) {
    return sortedKept(values, [](T v) { return std::isfinite(v); });
}

// Sort keys of the NaN-safe total order (NaN after +inf, NaNs equal).
inline std::uint64_t totalOrderKey(double v) { return std::isnan(v) ? ~std::uint64_t{0} : orderKey(v); }

template <typename Index>
struct KeyIndex {
    std::uint64_t key;
    Index index;
};

// The values' total-order keys sorted ascending, each with its input index
// (equal keys in index order).  Large inputs: an order-preserving bucket per
// value (about n / 2 buckets), a stable scatter, then an insertion sort of
// each bucket, small and in cache for all but strongly clustered values.
template <typename Index>
std::unique_ptr<KeyIndex<Index>[]> rankOrder(const std::vector<double>& values) {
    const std::size_t n = values.size();
    std::unique_ptr<KeyIndex<Index>[]> items(new KeyIndex<Index>[n]);  // every entry is written below
    auto by_key_then_index = [](const KeyIndex<Index>& a, const KeyIndex<Index>& b) {
        return a.key < b.key || (a.key == b.key && a.index < b.index);
    };
    if (n < kBucketThreshold) {
        for (std::size_t i = 0; i < n; ++i) items[i] = {totalOrderKey(values[i]), static_cast<Index>(i)};
        std::sort(items.get(), items.get() + n, by_key_then_index);
        return items;
    }
    unsigned bucket_bits = 10;
    while (bucket_bits < 20 && (std::size_t{1} << (bucket_bits + 1)) <= n) ++bucket_bits;
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    bool unit_interval = true;  // every value in [0, 1], as p-values are
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = totalOrderKey(values[i]);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
        unit_interval = unit_interval && values[i] >= 0.0 && values[i] <= 1.0;
    }
    // Bucket of an item: linear in the value on [0, 1], else in key - min.
    // Both are non-decreasing in the total order.
    const std::size_t linear_buckets = std::size_t{1} << bucket_bits;
    const double scale = static_cast<double>(linear_buckets);
    unsigned shift = 0;
    while (((hi - lo) >> shift) >= (std::uint64_t{1} << bucket_bits)) ++shift;
    const std::size_t buckets = unit_interval ? linear_buckets : static_cast<std::size_t>((hi - lo) >> shift) + 1;
    auto bucket_of = [&](std::size_t i) -> std::size_t {
        if (unit_interval) {
            const auto b = static_cast<std::size_t>(values[i] * scale);  // in [0, 2^bucket_bits]
            return b < linear_buckets ? b : linear_buckets - 1;
        }
        return static_cast<std::size_t>((totalOrderKey(values[i]) - lo) >> shift);
    };
    std::vector<Index> start(buckets + 1, 0);  // positions below n fit the index type
    for (std::size_t i = 0; i < n; ++i) ++start[bucket_of(i) + 1];
    for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    std::vector<Index> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        items[next[bucket_of(i)]++] = {totalOrderKey(values[i]), static_cast<Index>(i)};
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t lo_pos = start[b], hi_pos = start[b + 1];
        if (hi_pos - lo_pos > 32) {
            std::sort(items.get() + lo_pos, items.get() + hi_pos, by_key_then_index);
            continue;
        }
        // The scatter kept index order, so sorting by key alone stays stable.
        for (std::size_t i = lo_pos + 1; i < hi_pos; ++i) {
            const KeyIndex<Index> item = items[i];
            std::size_t j = i;
            for (; j > lo_pos && items[j - 1].key > item.key; --j) items[j] = items[j - 1];
            items[j] = item;
        }
    }
    return items;
}

}  // namespace kelvo::anomaly::detail
