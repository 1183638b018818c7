#include "sheaf/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/cpu/cpu_features.hpp"
#include "core/parallel/fork_guard.hpp"
#include "core/parallel/parallel_trap.hpp"
#include "core/parallel/team_size.hpp"
#include "sheaf/limits.hpp"

namespace kelvo::sheaf::parallel {

namespace {

// Arrays that may reach tens of megabytes (huge-page backed when large).
template <typename T>
using LargeVector = std::vector<T, AlignedAllocator<T>>;

// AlignedAllocator whose value-initialisation of trivial elements writes
// nothing: a vector that is resized only to be overwritten costs no pass.
template <typename T>
struct UninitialisedAllocator : AlignedAllocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        static_assert(std::is_trivially_default_constructible_v<U>);
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// What a fresh LargeArray holds.
enum class Contents {
    zero,         // every byte zero
    unspecified,  // anything: the caller writes every element before reading it
};

// A fixed-size array of trivial values.  Large ones live in their own 2 MiB
// blocks: zero ones are fresh zero pages (huge-page backed), so nothing is
// written before the threads that use them touch their own parts; the others
// may be blocks released earlier, which saves the kernel faulting in and
// clearing fresh pages (see detail::LargeBlockReuse).
template <typename T>
class LargeArray {
public:
    LargeArray() noexcept = default;
    LargeArray(std::size_t count, Contents contents) : count_(count) {
        if (count_ == 0) {
            return;
        }
        if (count_ > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        if (large()) {
            data_ = static_cast<T*>(contents == Contents::zero ? detail::allocateLargeBlock(count_ * sizeof(T))
                                                               : detail::acquireLargeBlock(count_ * sizeof(T)));
        } else {
            data_ = static_cast<T*>(std::calloc(count_, sizeof(T)));
            if (data_ == nullptr) {
                throw std::bad_alloc();
            }
        }
    }
    ~LargeArray() { release(); }
    LargeArray(LargeArray&& other) noexcept : count_(other.count_), data_(other.data_) {
        other.count_ = 0;
        other.data_ = nullptr;
    }
    LargeArray& operator=(LargeArray&& other) noexcept {
        if (this != &other) {
            release();
            count_ = other.count_;
            data_ = other.data_;
            other.count_ = 0;
            other.data_ = nullptr;
        }
        return *this;
    }
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    void swap(LargeArray& other) noexcept {
        std::swap(count_, other.count_);
        std::swap(data_, other.data_);
    }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + count_; }

private:
    bool large() const noexcept { return count_ * sizeof(T) >= detail::kLargeBlockBytes; }
    void release() noexcept {
        if (data_ == nullptr) {
            return;
        }
        if (large()) {
            detail::releaseLargeBlock(data_, count_ * sizeof(T));
        } else {
            std::free(data_);
        }
        data_ = nullptr;
    }

    std::size_t count_ = 0;
    T* data_ = nullptr;
};

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Sequences from this length on are inserted into an empty hash in parallel.
constexpr std::size_t kBulkInsertMinimum = 4096;

// splitmix64 finaliser: spreads the XOR-of-products keys over the table.
inline std::uint64_t mixKey(std::uint64_t key) noexcept {
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return key;
}

void requireNonNegative(std::int64_t value, const char* name) {
    if (value < 0) {
        throw std::invalid_argument(std::string(name) + " must be non-negative");
    }
}

double elapsedMs(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1000000.0;
}

inline std::size_t stalkLength(const StalkData& s) noexcept {
    const std::size_t dim = s.dimension > 0 ? static_cast<std::size_t>(s.dimension) : 0;
    return std::min(dim, s.data.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// StalkSpatialHash: open addressing over cell keys; the ids of a cell form a
// singly linked list (head to tail in insertion order) in one flat array.
// ---------------------------------------------------------------------------
struct StalkSpatialHash::Impl {
    // All-zero bytes are an empty slot: `first` is the list head plus one.
    struct Slot {
        std::uint64_t key;
        std::uint32_t first;
        std::uint32_t tail;
    };
    struct Entry {
        std::int32_t id;
        std::uint32_t next;
    };

    float cell_size;
    LargeArray<Slot> slots;  // power-of-two size, at most half full
    std::size_t used = 0;
    std::vector<Entry, UninitialisedAllocator<Entry>> entries;  // resized only to be overwritten

    explicit Impl(float c) : cell_size(c) {}

    std::uint32_t find(std::uint64_t key) const noexcept {
        if (slots.empty()) {
            return kNone;
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = home(key);; s = (s + 1) & mask) {
            const Slot& slot = slots[s];
            if (slot.first == 0) {
                return kNone;
            }
            if (slot.key == key) {
                return slot.first - 1;
            }
        }
    }

    void rehash(std::size_t capacity) {
        LargeArray<Slot> fresh(capacity, Contents::zero);
        const std::size_t mask = capacity - 1;
        for (const Slot& slot : slots) {
            if (slot.first == 0) {
                continue;
            }
            std::size_t s = mixKey(slot.key) & mask;
            while (fresh[s].first != 0) {
                s = (s + 1) & mask;
            }
            fresh[s] = slot;
        }
        slots = std::move(fresh);
    }

    // Table size for `cells` distinct cells: a power of two, at most half full.
    static std::size_t capacityFor(std::size_t cells) noexcept {
        std::size_t capacity = 16;
        while (capacity / 2 < cells) {
            capacity *= 2;
        }
        return capacity;
    }

    void reserveCells(std::size_t cells) {
        const std::size_t capacity = capacityFor(cells);
        if (capacity > slots.size()) {
            rehash(capacity);
        }
    }

    void insert(std::uint64_t key, std::int32_t id) {
        if (entries.size() >= kNone - 1) {
            throw std::length_error("StalkSpatialHash holds too many stalks");
        }
        if ((used + 1) * 2 > slots.size()) {
            rehash(slots.empty() ? 16 : slots.size() * 2);
        }
        entries.push_back(Entry{id, kNone});
        link(key, static_cast<std::uint32_t>(entries.size() - 1));
    }

    // Appends entry `index` to the list of `key` held by `slot`, or starts
    // that list in an empty slot (counted in `cells`); false when the slot
    // holds another key.
    bool take(Slot& slot, std::uint64_t key, std::uint32_t index, std::size_t& cells) noexcept {
        if (slot.first == 0) {
            slot.key = key;
            slot.first = index + 1;
            slot.tail = index;
            ++cells;
            return true;
        }
        if (slot.key == key) {
            entries[slot.tail].next = index;
            slot.tail = index;
            return true;
        }
        return false;
    }

    // Appends the existing entry `index` to the list of `key` (the table has
    // room for one more cell).
    void link(std::uint64_t key, std::uint32_t index) noexcept {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = mixKey(key) & mask; !take(slots[s], key, index, used); s = (s + 1) & mask) {
        }
    }

    std::size_t home(std::uint64_t key) const noexcept { return mixKey(key) & (slots.size() - 1); }

    // Inserts ids 0 .. count-1 under keyAt(0 .. count-1) one at a time.  Keys
    // a few insertions ahead are prefetched; the table is grown first so that
    // the prefetched slots stay where they are.
    template <typename KeyAt>
    void insertOneByOne(std::size_t count, KeyAt&& keyAt) {
        reserveCells(used + count);
        entries.reserve(entries.size() + count);
        constexpr std::size_t kAhead = 16;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + kAhead < count) {
                __builtin_prefetch(&slots[home(keyAt(i + kAhead))]);
            }
            insert(keyAt(i), static_cast<std::int32_t>(i));
        }
    }

    // An empty table takes a long sequence at once, in parallel.
    bool bulkInsertable(std::size_t count) const noexcept {
        return entries.empty() && count >= kBulkInsertMinimum && count < kNone - 1;
    }

    // Inserts entries 0 .. count-1 (ids equal to their index) under
    // keys[0 .. count-1] into an empty table, with the team of the calling
    // thread.  The table is cut into parts of equal size, at most 1 MiB each
    // so that a part's slots stay in a core's cache while it is filled, and
    // some 16 parts per thread so that the threads finish together.  The entries are first sorted, stably, by the
    // part holding their key's home (a counting sort: per-thread counts of
    // contiguous index ranges, then a scatter of index and key).  The thread
    // that takes a part links its keys in ascending index order; every
    // occurrence of a key has the same home, so each list receives its ids
    // in ascending order.  A key whose probe runs past the end of its part is
    // deferred (every later occurrence of it runs past the same occupied
    // slots) and linked serially afterwards, again in ascending index order.
    // Every list therefore holds its ids in insertion order, as serial
    // insertion gives; only the slots the keys occupy may differ, which
    // nothing observes.  A new table may be a block used before: the thread
    // that takes a part clears its slots first, while they are in its cache.
    void bulkInsert(const std::uint64_t* keys, std::size_t count) {
        if (capacityFor(count) > slots.size()) {
            slots = LargeArray<Slot>(capacityFor(count), Contents::unspecified);
        }
        entries.resize(count);
        const std::size_t capacity = slots.size();
        const std::size_t mask = capacity - 1;
        // The team is fixed here, before the counts it sizes are allocated,
        // and the region below is opened with exactly that many threads (the
        // gate records the pool only once the region has started, so a
        // failed allocation in between leaves its record as it was).
        const kelvo::core::OmpRegion region = kelvo::core::omp_team_unsized();
        const auto team = static_cast<std::size_t>(region.team());
        constexpr std::size_t kPartBytes = std::size_t{1} << 20;
        const std::size_t wanted = std::max(16 * team, capacity * sizeof(Slot) / kPartBytes);
        std::size_t parts = 1;
        std::size_t part_shift = 0;  // log2(capacity / parts)
        while ((std::size_t{1} << part_shift) < capacity) {
            ++part_shift;
        }
        while (parts < wanted && (capacity / parts) > 16) {
            parts *= 2;
            --part_shift;
        }
        std::vector<std::uint32_t> counts(team * parts);
        std::vector<std::uint32_t> part_first(parts + 1);  // first position in the sorted order of each part
        LargeArray<std::uint32_t> sorted_index(count, Contents::unspecified);
        LargeArray<std::uint64_t> sorted_key(count, Contents::unspecified);
        std::atomic<std::size_t> cells{0};
        std::vector<std::uint32_t> deferred;
        std::mutex deferred_mutex;
        core::ParallelTrap trap;
#pragma omp parallel num_threads(region.team())
        {
            region.enter();
            const auto threads = static_cast<std::size_t>(omp_get_num_threads());
            const auto t = static_cast<std::size_t>(omp_get_thread_num());
            const std::size_t lo = count * t / threads;
            const std::size_t hi = count * (t + 1) / threads;
            std::uint32_t* next_of_part = counts.data() + t * parts;
            for (std::size_t i = lo; i < hi; ++i) {
                entries[i] = Entry{static_cast<std::int32_t>(i), kNone};
                ++next_of_part[(mixKey(keys[i]) & mask) >> part_shift];
            }
#pragma omp barrier
#pragma omp single
            {
                // Part-major, thread-minor offsets: a stable order.
                std::uint32_t next = 0;
                for (std::size_t p = 0; p < parts; ++p) {
                    part_first[p] = next;
                    for (std::size_t u = 0; u < threads; ++u) {
                        const std::uint32_t c = counts[u * parts + p];
                        counts[u * parts + p] = next;
                        next += c;
                    }
                }
                part_first[parts] = next;
            }
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint64_t key = keys[i];
                const std::uint32_t at = next_of_part[(mixKey(key) & mask) >> part_shift]++;
                sorted_index[at] = static_cast<std::uint32_t>(i);
                sorted_key[at] = key;
            }
#pragma omp barrier
            std::size_t mine = 0;
            std::vector<std::uint32_t> late;
#pragma omp for schedule(dynamic, 1)
            for (std::size_t p = 0; p < parts; ++p) {
                trap.run([&] {
                    std::memset(static_cast<void*>(&slots[p << part_shift]), 0, sizeof(Slot) << part_shift);
                    const std::size_t end = (p + 1) << part_shift;  // end of the part's slots
                    for (std::uint32_t j = part_first[p]; j < part_first[p + 1]; ++j) {
                        const std::uint32_t index = sorted_index[j];
                        const std::uint64_t key = sorted_key[j];
                        for (std::size_t s = mixKey(key) & mask; !take(slots[s], key, index, mine);) {
                            if (++s == end) {
                                late.push_back(index);
                                break;
                            }
                        }
                    }
                });
            }
            trap.run([&] {
                std::lock_guard<std::mutex> lock(deferred_mutex);
                deferred.insert(deferred.end(), late.begin(), late.end());
            });
            cells.fetch_add(mine, std::memory_order_relaxed);
        }
        if (trap.failed()) {
            slots = LargeArray<Slot>();
            entries = decltype(entries)();
            used = 0;
            trap.rethrow();
        }
        used = cells.load();
        std::sort(deferred.begin(), deferred.end());
        for (std::uint32_t index : deferred) {
            link(keys[index], index);
        }
    }

    // Length of the list of `key` (0 when the key has none).
    std::uint32_t listLength(std::uint64_t key) const noexcept {
        std::uint32_t length = 0;
        for (std::uint32_t e = find(key); e != kNone; e = entries[e].next) {
            ++length;
        }
        return length;
    }

    void listLengths(const std::uint64_t* keys, std::uint32_t* lengths, std::size_t count) const noexcept {
        if (slots.empty()) {
            std::fill(lengths, lengths + count, 0u);
            return;
        }
        constexpr std::size_t kAhead = 16;
        for (std::size_t j = 0; j < count && j < kAhead; ++j) {
            __builtin_prefetch(&slots[home(keys[j])]);
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (j + kAhead < count) {
                __builtin_prefetch(&slots[home(keys[j + kAhead])]);
            }
            lengths[j] = listLength(keys[j]);
        }
    }

    // The 27 cells around a position's cell, numbered x outermost and z
    // innermost.  The neighbourhood stops at the int32 extremes: a cell
    // whose coordinate would step past INT32_MAX or below INT32_MIN is not
    // visited (it does not exist), so the extreme cells never meet across
    // the wrapped pattern.
    struct Around {
        std::int32_t centre[3];
        Around(const Point& p, float cell_size)
            : centre{cellCoordinate(p.x, cell_size), cellCoordinate(p.y, cell_size), cellCoordinate(p.z, cell_size)} {}
        static bool stepExists(std::int32_t c, int step) noexcept {
            return !(step < 0 && c == std::numeric_limits<std::int32_t>::min()) &&
                   !(step > 0 && c == std::numeric_limits<std::int32_t>::max());
        }
        bool inRange(int n) const noexcept {
            return stepExists(centre[0], n / 9 - 1) && stepExists(centre[1], (n / 3) % 3 - 1) &&
                   stepExists(centre[2], n % 3 - 1);
        }
        // Key of cell n (which must be in range).
        std::uint64_t key(int n) const noexcept {
            return cellKey(static_cast<std::uint32_t>(centre[0] + (n / 9 - 1)),
                           static_cast<std::uint32_t>(centre[1] + ((n / 3) % 3 - 1)),
                           static_cast<std::uint32_t>(centre[2] + (n % 3 - 1)));
        }
    };

    // Calls visit(id) for every id of the 27 cells around the position.  The
    // 27 slot lookups and then the list heads are prefetched together, so
    // the cache misses of one query overlap instead of queueing.
    template <typename Visit>
    void forEachNearby(const Point& p, Visit&& visit) const {
        if (slots.empty()) {
            return;
        }
        const Around around(p, cell_size);
        std::uint64_t keys[27];
        std::uint32_t heads[27];
        for (int c = 0; c < 27; ++c) {
            if (around.inRange(c)) {
                keys[c] = around.key(c);
                __builtin_prefetch(&slots[home(keys[c])]);
            }
        }
        for (int c = 0; c < 27; ++c) {
            heads[c] = around.inRange(c) ? find(keys[c]) : kNone;
        }
        visitLists(heads, visit);
    }

    template <typename Visit>
    void visitLists(const std::uint32_t (&heads)[27], Visit&& visit) const {
        for (int c = 0; c < 27; ++c) {
            if (heads[c] != kNone) {
                __builtin_prefetch(&entries[heads[c]]);
            }
        }
        for (int c = 0; c < 27; ++c) {
            for (std::uint32_t e = heads[c]; e != kNone; e = entries[e].next) {
                visit(entries[e].id);
            }
        }
    }

    // forEachNearby with a memo of recent lookups: only cells missing from
    // it are looked up (prefetched together) in the table.
    template <typename Visit>
    void forEachNearbyCached(const Point& p, StalkSpatialHash::LookupCache& cache, Visit&& visit) const {
        if (slots.empty()) {
            return;
        }
        const Around around(p, cell_size);
        std::uint64_t keys[27];
        std::uint32_t heads[27];
        bool miss[27];
        for (int n = 0; n < 27; ++n) {
            if (!around.inRange(n)) {
                miss[n] = false;
                heads[n] = kNone;
                continue;
            }
            const std::uint64_t key = around.key(n);
            const std::size_t m = mixKey(key) & (StalkSpatialHash::LookupCache::kSize - 1);
            keys[n] = key;
            miss[n] = !(cache.used[m] && cache.keys[m] == key);
            if (miss[n]) {
                __builtin_prefetch(&slots[home(key)]);
            } else {
                heads[n] = cache.heads[m];
            }
        }
        for (int c = 0; c < 27; ++c) {
            if (miss[c]) {
                heads[c] = find(keys[c]);
                const std::size_t m = mixKey(keys[c]) & (StalkSpatialHash::LookupCache::kSize - 1);
                cache.used[m] = true;
                cache.keys[m] = keys[c];
                cache.heads[m] = heads[c];
            }
        }
        visitLists(heads, visit);
    }
};

StalkSpatialHash::StalkSpatialHash(float cell_size)
    : impl_(std::make_unique<Impl>(cell_size >= 1e-6f ? cell_size : 1e-6f)) {}

StalkSpatialHash::~StalkSpatialHash() = default;

float StalkSpatialHash::cellSize() const noexcept { return impl_->cell_size; }

std::uint64_t StalkSpatialHash::cellKey(std::uint32_t i, std::uint32_t j, std::uint32_t k) noexcept {
    return (static_cast<std::uint64_t>(i) * 73856093ULL) ^ (static_cast<std::uint64_t>(j) * 19349663ULL) ^
           (static_cast<std::uint64_t>(k) * 83492791ULL);
}

std::int32_t StalkSpatialHash::cellCoordinate(float coordinate, float cell_size) noexcept {
    const float q = coordinate / cell_size;
    if (std::isnan(q)) {
        return 0;
    }
    if (q >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (q < -2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(std::floor(q));
}

void StalkSpatialHash::insertStalk(std::int32_t stalk_id, const Point& position) {
    const auto i = static_cast<std::uint32_t>(cellCoordinate(position.x, impl_->cell_size));
    const auto j = static_cast<std::uint32_t>(cellCoordinate(position.y, impl_->cell_size));
    const auto k = static_cast<std::uint32_t>(cellCoordinate(position.z, impl_->cell_size));
    impl_->insert(cellKey(i, j, k), stalk_id);
}

std::vector<std::int32_t> StalkSpatialHash::getNearbyStalks(const Point& position) const {
    std::vector<std::int32_t> out;
    impl_->forEachNearby(position, [&](std::int32_t id) { out.push_back(id); });
    return out;
}

std::uint64_t StalkSpatialHash::countNearbyOthers(const Point& position, std::int32_t self) const {
    std::uint64_t count = 0;
    impl_->forEachNearby(position, [&](std::int32_t id) { count += (id != self) ? 1 : 0; });
    return count;
}

std::uint64_t StalkSpatialHash::countNearbyOthers(const Point& position, std::int32_t self, LookupCache& cache) const {
    std::uint64_t count = 0;
    impl_->forEachNearbyCached(position, cache, [&](std::int32_t id) { count += (id != self) ? 1 : 0; });
    return count;
}

void StalkSpatialHash::insertSequence(const Point* positions, std::size_t count) {
    const float c = impl_->cell_size;
    const auto keyOf = [c](const Point& p) {
        return cellKey(static_cast<std::uint32_t>(cellCoordinate(p.x, c)),
                       static_cast<std::uint32_t>(cellCoordinate(p.y, c)),
                       static_cast<std::uint32_t>(cellCoordinate(p.z, c)));
    };
    if (impl_->bulkInsertable(count)) {
        LargeArray<std::uint64_t> keys(count, Contents::unspecified);
        const auto n = static_cast<std::int64_t>(count);
        {
            const kelvo::core::OmpRegion region = kelvo::core::omp_team_unsized();
#pragma omp parallel num_threads(region.team())
            {
                region.enter();
#pragma omp for schedule(dynamic, 16384) nowait
                for (std::int64_t i = 0; i < n; ++i) {
                    keys[static_cast<std::size_t>(i)] = keyOf(positions[i]);
                }
            }
        }
        impl_->bulkInsert(keys.data(), count);
        return;
    }
    impl_->insertOneByOne(count, [&](std::size_t i) { return keyOf(positions[i]); });
}

void StalkSpatialHash::insertKeys(const std::uint64_t* keys, std::size_t count) {
    if (impl_->bulkInsertable(count)) {
        impl_->bulkInsert(keys, count);
        return;
    }
    impl_->insertOneByOne(count, [keys](std::size_t i) { return keys[i]; });
}

void StalkSpatialHash::listLengths(const std::uint64_t* keys, std::uint32_t* lengths,
                                   std::size_t count) const noexcept {
    impl_->listLengths(keys, lengths, count);
}

void StalkSpatialHash::reserve(std::size_t cells, std::size_t ids) {
    impl_->reserveCells(cells);
    impl_->entries.reserve(ids);
}

// ---------------------------------------------------------------------------
// ParallelSheafBuilder
// ---------------------------------------------------------------------------
struct ParallelSheafBuilder::Impl {
    // First, so that it goes last: the large blocks a build releases are
    // kept for the next build while the builder lives.
    detail::LargeBlockReuse reuse;
    SheafConfig config;
    StalkVector stalks;
    LargeArray<Point> positions;
    std::unique_ptr<StalkSpatialHash> spatial_hash;
    std::uint64_t neighbour_total = 0;
    float value_sum = 0.0f;
    bool built = false;  // stalks hold num_stalks records of stalk_dimension values
};

ParallelSheafBuilder::ParallelSheafBuilder(const SheafConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    requireNonNegative(config.num_stalks, "num_stalks");
    requireNonNegative(config.stalk_dimension, "stalk_dimension");
    requireNonNegative(config.num_threads, "num_threads");
    detail::requireThreadBound(config.num_threads, "num_threads");
}

ParallelSheafBuilder::~ParallelSheafBuilder() = default;

float ParallelSheafBuilder::stalkValue(std::uint32_t i, std::uint32_t j) noexcept {
    const std::uint32_t h = (j + 1u) * 0x85ebca77u;
    const std::uint32_t g = (i + 1u) * 0x9e3779b1u;
    return static_cast<float>((h ^ g) % 1000u) / 1000.0f;
}

namespace {

// out[k] = ((first + k * step) XOR mask) mod 1000, divided by 1000 in float,
// for k < count: a run of stalk values along one index (the other index's
// product is the mask).  The division is the one stalkValue makes, so the
// values are the same bit for bit; the AVX2 build of the loop forms eight at
// a time.
template <int Variant>
void thousandthsLoop(std::uint32_t first, std::uint32_t step, std::uint32_t mask, std::size_t count,
                     float* out) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t h = first + static_cast<std::uint32_t>(k) * step;
        out[k] = static_cast<float>((h ^ mask) % 1000u) / 1000.0f;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void thousandthsAvx2(std::uint32_t first, std::uint32_t step, std::uint32_t mask,
                                                     std::size_t count, float* out) noexcept {
    thousandthsLoop<1>(first, step, mask, count, out);
}
#endif

void thousandths(std::uint32_t first, std::uint32_t step, std::uint32_t mask, std::size_t count, float* out) noexcept {
#if defined(__x86_64__)
    static const bool avx2 = cpu::host().avx2;
    if (avx2) {
        thousandthsAvx2(first, step, mask, count, out);
        return;
    }
#endif
    thousandthsLoop<0>(first, step, mask, count, out);
}

// Stalk i lies at (i mod 10, (i / 10) mod 10, i / 100); its cell (cell size
// 1) is that integer point while i / 100 is exact in single precision.
constexpr std::int64_t kLayer = 100;
constexpr std::int64_t kExactLayers = std::int64_t{1} << 24;

// Neighbour counts of the stalks first .. last-1 of a hash that holds every
// stalk 0 .. n-1 exactly once at its grid point.  A query visits the 27 cells
// around its stalk and counts every id of their lists but itself; as its own
// id lies once in the list of its own cell key, the count is the sum of the
// 27 list lengths minus the number of visited cells whose key equals the
// stalk's own key.  The list lengths of every cell of the padded grid
// (x, y in -1 .. 10, z in -1 .. layers) come from `lengths`.
std::uint64_t gridNeighbourCount(std::int64_t i, const std::uint32_t* lengths) noexcept {
    const std::int64_t x = i % 10;
    const std::int64_t y = (i / 10) % 10;
    const std::int64_t z = i / kLayer;
    const std::int64_t centre = (x + 1) + 12 * (y + 1) + 144 * (z + 1);
    std::uint64_t sum = 0;
    for (std::int64_t dz = -144; dz <= 144; dz += 144) {
        for (std::int64_t dy = -12; dy <= 12; dy += 12) {
            const std::uint32_t* row = lengths + centre + dz + dy;
            sum += static_cast<std::uint64_t>(row[-1]) + row[0] + row[1];
        }
    }
    std::uint64_t kx[3], ky[3], kz[3];
    for (std::int64_t k = 0; k < 3; ++k) {
        kx[k] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x - 1 + k)) * 73856093ULL;
        ky[k] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(y - 1 + k)) * 19349663ULL;
        kz[k] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(z - 1 + k)) * 83492791ULL;
    }
    const std::uint64_t own = kx[1] ^ ky[1] ^ kz[1];
    std::uint64_t same = 0;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int c = 0; c < 3; ++c) {
                same += static_cast<std::uint64_t>((kx[a] ^ ky[b] ^ kz[c]) == own);
            }
        }
    }
    return sum - same;
}

}  // namespace

namespace {

// The sum of every stalk value component by component (value c of every
// stalk, in stalk order, then c + 1), sequentially, in float: the sum of the
// component-major table, whose values follow from the formula.  Values are
// formed a run at a time; the additions stay one sequential chain.
float componentMajorSum(std::size_t n, std::size_t d) noexcept {
    constexpr std::size_t kRun = 2048;
    alignas(64) float run[kRun];
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
        const std::uint32_t mask = (static_cast<std::uint32_t>(j) + 1u) * 0x85ebca77u;
        for (std::size_t i = 0; i < n; i += kRun) {
            const std::size_t count = std::min(kRun, n - i);
            thousandths((static_cast<std::uint32_t>(i) + 1u) * 0x9e3779b1u, 0x9e3779b1u, mask, count, run);
            for (std::size_t k = 0; k < count; ++k) {
                s += run[k];
            }
        }
    }
    return s;
}

// Sequential jobs run on threads of their own beside the OpenMP team; a job
// whose thread cannot be started runs on the calling thread at wait().  The
// destructor waits for every started job.
class SideJobs {
public:
    SideJobs() = default;
    SideJobs(const SideJobs&) = delete;
    SideJobs& operator=(const SideJobs&) = delete;
    ~SideJobs() { joinAll(); }

    void add(std::function<void()> job, bool own_thread) {
        jobs_.push_back(Job{std::move(job), nullptr, false});
        if (!own_thread) {
            return;
        }
        Job& j = jobs_.back();
        // A thread of its own only where the address space has room for it
        // (promised until the jobs have ended).
        if (room_.take(1, false) == 0) {
            return;
        }
        running_.fetch_add(1);
        try {
            threads_.emplace_back([this, &j] {
                kelvo::core::prepare_thread();
                runCapturing(j);
                running_.fetch_sub(1);
            });
            j.started = true;
        } catch (...) {
            running_.fetch_sub(1);  // no thread for it: it runs in wait()
        }
    }

    /// Jobs still running on threads of their own.
    int running() const noexcept { return running_.load(); }

    // Runs the jobs that have no thread, waits for the others, and rethrows
    // the first failure in the order the jobs were added.
    void wait() {
        for (Job& j : jobs_) {
            if (!j.started) {
                runCapturing(j);
            }
        }
        joinAll();
        for (Job& j : jobs_) {
            if (j.error) {
                std::rethrow_exception(j.error);
            }
        }
    }

private:
    struct Job {
        std::function<void()> run;
        std::exception_ptr error;
        bool started;
    };
    static void runCapturing(Job& j) noexcept {
        try {
            j.run();
        } catch (...) {
            j.error = std::current_exception();
        }
    }
    void joinAll() noexcept {
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    kelvo::core::ThreadRoom room_;  // destroyed after the threads are joined
    std::deque<Job> jobs_;          // stable addresses: the threads hold their job
    std::vector<std::thread> threads_;
    std::atomic<int> running_{0};
};

// Lowers the calling thread's default team size (which the hash's own
// regions take) for a while; restores it when done or on leaving.
class TeamSizeScope {
public:
    explicit TeamSizeScope(int threads) : saved_(omp_get_max_threads()) { set(threads); }
    ~TeamSizeScope() { restore(); }
    TeamSizeScope(const TeamSizeScope&) = delete;
    TeamSizeScope& operator=(const TeamSizeScope&) = delete;
    void set(int threads) noexcept {
        if (threads != omp_get_max_threads()) {
            omp_set_num_threads(threads);
        }
        active_ = true;
    }
    void restore() noexcept {
        if (active_ && omp_get_max_threads() != saved_) {
            omp_set_num_threads(saved_);
        }
        active_ = false;
    }

private:
    int saved_;
    bool active_ = false;
};

}  // namespace

void ParallelSheafBuilder::build() {
    const SheafConfig& cfg = impl_->config;
    const std::int64_t n = cfg.num_stalks;
    const std::int64_t d = cfg.stalk_dimension;
    // Values, a position, two hash slots, one hash entry, a key and a grid
    // cell per stalk; refused before anything, the thread count included,
    // changes.
    detail::requireStalkMemory(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(d), sizeof(Point) + 80);
    if (cfg.num_threads > 0) {
        omp_set_num_threads(cfg.num_threads);
    }
    const auto un = static_cast<std::size_t>(n);
    const auto ud = static_cast<std::size_t>(d);
    // The gate's limit, lowered to the cores other work leaves free.
    const int limit = kelvo::core::team_limit();
    const int team = limit <= 1 ? 1 : static_cast<int>(kelvo::core::free_cores(static_cast<unsigned>(limit)));

    // Two sequential jobs need nothing but the sizes: the stalk records (one
    // vector, made by one thread) and the sum of the values.  With more than
    // one thread they run on threads of their own from the start, beside the
    // team that places the stalks, fills the hash and counts neighbours.
    // The team is smaller by the side threads still running at the start of
    // each step, so that no core is shared.
    //
    // A rebuild writes its values into the records of the previous build,
    // which have the same shape (the configuration is fixed): no record or
    // value storage is allocated, and as everything that can fail (every
    // allocation) comes before that write, a failed rebuild still leaves the
    // previous build as it was.
    //
    // The rewrite is shared out in chunks: the team takes them after its
    // counts, and the side thread after its sum, once the build's last
    // allocation is behind (rewrite_open).
    const bool rewrite = impl_->built;
    const auto fill = [ud](StalkData& s, std::int64_t i) {
        s.id = static_cast<std::int32_t>(i);
        s.dimension = static_cast<std::int32_t>(ud);
        thousandths(0x85ebca77u, 0x85ebca77u, (static_cast<std::uint32_t>(i) + 1u) * 0x9e3779b1u, ud, s.data.data());
    };
    StalkData* const rewritten = rewrite ? impl_->stalks.data() : nullptr;
    std::atomic<bool> rewrite_open{false};
    std::atomic<std::int64_t> next_rewrite{0};
    const auto rewriteChunks = [&] {
        constexpr std::int64_t kChunk = 4096;
        for (std::int64_t lo = next_rewrite.fetch_add(kChunk, std::memory_order_relaxed); lo < n;
             lo = next_rewrite.fetch_add(kChunk, std::memory_order_relaxed)) {
            const std::int64_t hi = std::min(n, lo + kChunk);
            for (std::int64_t i = lo; i < hi; ++i) {
                fill(rewritten[i], i);
            }
        }
    };
    StalkVector stalks;
    float sum = 0.0f;
    SideJobs side;  // after everything its jobs use: its destructor waits for them
    const auto records = [&stalks, un] { StalkVector(un).swap(stalks); };
    const auto values = [&sum, un, ud] { sum = componentMajorSum(un, ud); };
    if (rewrite) {
        side.add(
            [&] {
                values();
                if (rewrite_open.load(std::memory_order_acquire)) {
                    rewriteChunks();
                }
            },
            team >= 2);
    } else if (team >= 6) {
        side.add(records, true);
        side.add(values, true);
    } else if (team >= 2) {
        const auto both = [records, values] {
            records();
            values();
        };
        side.add(both, true);
    } else {
        side.add(records, false);
        side.add(values, false);
    }
    const auto workTeam = [&] { return std::max(1, team - side.running()); };
    int work_team = workTeam();
    TeamSizeScope narrowed(work_team);
    // The positions and their cell keys (cell size 1) in one pass.
    LargeArray<Point> positions(un, Contents::unspecified);  // every element is written below
    LargeArray<std::uint64_t> keys(un, Contents::unspecified);
    {
        const kelvo::core::OmpRegion region(work_team);
#pragma omp parallel num_threads(region.team())
        {
            region.enter();
#pragma omp for schedule(dynamic, 16384) nowait
            for (std::int64_t i = 0; i < n; ++i) {
                const Point p{static_cast<float>(i % 10), static_cast<float>((i / 10) % 10),
                              static_cast<float>(i / kLayer)};
                positions[static_cast<std::size_t>(i)] = p;
                keys[static_cast<std::size_t>(i)] =
                    StalkSpatialHash::cellKey(static_cast<std::uint32_t>(StalkSpatialHash::cellCoordinate(p.x, 1.0f)),
                                              static_cast<std::uint32_t>(StalkSpatialHash::cellCoordinate(p.y, 1.0f)),
                                              static_cast<std::uint32_t>(StalkSpatialHash::cellCoordinate(p.z, 1.0f)));
            }
        }
    }

    // The spatial hash, ids in order (filled by the team, lists in insertion
    // order).
    work_team = workTeam();
    narrowed.set(work_team);
    auto hash = std::make_unique<StalkSpatialHash>(1.0f);
    hash->insertKeys(keys.data(), un);
    LargeArray<std::uint64_t>().swap(keys);
    const StalkSpatialHash& h = *hash;

    // countNeighboursRegion: every thread adds up the counts of its stalks
    // and makes one atomic addition (a shared counter taking one addition per
    // stalk would keep the threads queueing for it; an integer total does
    // not depend on which thread counts which stalk).  For the grid positions
    // the counts come from the list lengths of the padded grid's cells,
    // looked up once per cell instead of 27 times per stalk.
    //
    // A rebuild rewrites its values in the same region, after the counts: the
    // count is mostly arithmetic and the rewrite mostly memory traffic, so
    // they overlap well.  Every allocation has been made by then, so nothing
    // from here on can fail.
    std::atomic<std::uint64_t> total{0};
    const std::int64_t layers = n == 0 ? 0 : (n - 1) / kLayer + 1;
    const bool grid = layers <= kExactLayers;
    const std::int64_t cells = grid ? 144 * (layers + 2) : 0;
    LargeArray<std::uint32_t> lengths(static_cast<std::size_t>(cells), Contents::unspecified);
    std::uint32_t* const length_at = lengths.data();
    rewrite_open.store(true, std::memory_order_release);
    work_team = workTeam();
    const kelvo::core::OmpRegion count_region(work_team);
#pragma omp parallel num_threads(count_region.team())
    {
        count_region.enter();
        std::uint64_t mine = 0;
        if (grid) {
            constexpr std::int64_t kChunk = 1024;
#pragma omp for schedule(dynamic, 4)
            for (std::int64_t lo = 0; lo < cells; lo += kChunk) {
                const std::int64_t hi = std::min(cells, lo + kChunk);
                std::uint64_t keys[kChunk];
                for (std::int64_t g = lo; g < hi; ++g) {
                    keys[g - lo] = StalkSpatialHash::cellKey(static_cast<std::uint32_t>(g % 12 - 1),
                                                             static_cast<std::uint32_t>((g / 12) % 12 - 1),
                                                             static_cast<std::uint32_t>(g / 144 - 1));
                }
                h.listLengths(keys, length_at + lo, static_cast<std::size_t>(hi - lo));
            }
#pragma omp for schedule(dynamic, 4096) nowait
            for (std::int64_t i = 0; i < n; ++i) {
                mine += gridNeighbourCount(i, length_at);
            }
        } else {
            StalkSpatialHash::LookupCache cache;  // per thread: consecutive stalks share cells
#pragma omp for schedule(dynamic, 4096) nowait
            for (std::int64_t i = 0; i < n; ++i) {
                mine +=
                    h.countNearbyOthers(positions[static_cast<std::size_t>(i)], static_cast<std::int32_t>(i), cache);
            }
        }
        total.fetch_add(mine, std::memory_order_relaxed);
        if (rewrite) {
            rewriteChunks();
        }
    }
    side.wait();
    narrowed.restore();

    if (!rewrite) {
        // fillStalksRegion of a first build: every thread writes only its own
        // records.
        core::ParallelTrap fill_trap;
        const kelvo::core::OmpRegion fill_region(team);
#pragma omp parallel num_threads(fill_region.team())
        {
            fill_region.enter();
#pragma omp for schedule(static) nowait
            for (std::int64_t i = 0; i < n; ++i) {
                fill_trap.run([&] {
                    StalkData& s = stalks[static_cast<std::size_t>(i)];
                    s.data.resize(ud);
                    fill(s, i);
                });
            }
        }
        fill_trap.rethrow();
        impl_->stalks.swap(stalks);
        impl_->built = true;
    }

    // Commit: nothing of the previous build changes before this point (a
    // rebuild has rewritten its records, which can no longer fail).
    impl_->positions.swap(positions);
    impl_->spatial_hash = std::move(hash);
    impl_->neighbour_total = total.load();
    impl_->value_sum = sum;
}

StalkVector ParallelSheafBuilder::getStalks() const { return impl_->stalks; }

std::vector<Point> ParallelSheafBuilder::getPositions() const {
    return std::vector<Point>(impl_->positions.begin(), impl_->positions.end());
}

std::uint64_t ParallelSheafBuilder::neighbourTotal() const noexcept { return impl_->neighbour_total; }

float ParallelSheafBuilder::valueSum() const noexcept { return impl_->value_sum; }

// ---------------------------------------------------------------------------
// SIMDStalkOperations
// ---------------------------------------------------------------------------
void SIMDStalkOperations::addStalks(const StalkData& a, const StalkData& b, StalkData& out) {
    const std::size_t n = std::min(stalkLength(a), stalkLength(b));
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = a.data[i] + b.data[i];
    }
    out.data.swap(values);
    out.dimension = static_cast<std::int32_t>(n);
}

void SIMDStalkOperations::scaleStalk(const StalkData& a, float factor, StalkData& out) {
    const std::size_t n = stalkLength(a);
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = a.data[i] * factor;
    }
    out.data.swap(values);
    out.dimension = static_cast<std::int32_t>(n);
}

float SIMDStalkOperations::dotProduct(const StalkData& a, const StalkData& b) noexcept {
    const std::size_t n = std::min(stalkLength(a), stalkLength(b));
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float p = a.data[i] * b.data[i];
        sum += p;
    }
    return sum;
}

void SIMDStalkOperations::normalizeStalk(StalkData& s) {
    const float norm = std::sqrt(dotProduct(s, s));
    if (norm > 1e-8f) {
        scaleStalk(s, 1.0f / norm, s);
    }
}

// ---------------------------------------------------------------------------
// benchmarkParallelSheaf
// ---------------------------------------------------------------------------
SheafParallelBenchmark benchmarkParallelSheaf(std::int32_t num_stalks, std::int32_t stalk_dim,
                                              std::int32_t num_threads) {
    requireNonNegative(num_stalks, "num_stalks");
    requireNonNegative(stalk_dim, "stalk_dim");
    requireNonNegative(num_threads, "num_threads");
    detail::requireThreadBound(num_threads, "num_threads");
    // The sequential records and the builder's storage exist side by side.
    detail::requireStalkMemory(static_cast<std::uint64_t>(num_stalks), 2 * static_cast<std::uint64_t>(stalk_dim),
                               2 * sizeof(StalkData) + sizeof(Point) + 80);

    SheafParallelBenchmark result;
    result.num_stalks = num_stalks;
    result.stalk_dim = stalk_dim;
    result.num_threads = num_threads;

    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    StalkVector sequential;
    sequential.reserve(static_cast<std::size_t>(num_stalks));
    for (std::int32_t i = 0; i < num_stalks; ++i) {
        sequential.emplace_back(i, stalk_dim);
    }
    auto t1 = clock::now();
    result.sequential_time_ms = elapsedMs(t0, t1);

    {
        ParallelSheafBuilder::SheafConfig config;
        config.num_stalks = num_stalks;
        config.stalk_dimension = stalk_dim;
        config.use_simd = true;
        config.num_threads = num_threads;
        ParallelSheafBuilder builder(config);
        t0 = clock::now();
        builder.build();
        t1 = clock::now();
        result.parallel_time_ms = elapsedMs(t0, t1);
    }

    if (num_stalks >= 2 && stalk_dim >= 1) {
        StalkData out(0, stalk_dim);
        t0 = clock::now();
        SIMDStalkOperations::addStalks(sequential[0], sequential[1], out);
        t1 = clock::now();
        result.simd_time_ms = elapsedMs(t0, t1);
    }

    const auto ratio = [](double num, double den) {
        if (!std::isfinite(den) || !(den > 0.0)) {
            return 1.0;
        }
        const double q = num / den;
        return std::isfinite(q) ? q : 1.0;
    };
    if (!std::isfinite(result.sequential_time_ms) || result.sequential_time_ms < 0.0) {
        result.speedup_parallel = 1.0;
        result.speedup_simd = 1.0;
    } else {
        result.speedup_parallel = ratio(result.sequential_time_ms, result.parallel_time_ms);
        result.speedup_simd = ratio(result.sequential_time_ms, result.simd_time_ms);
    }
    return result;
}

}  // namespace kelvo::sheaf::parallel
