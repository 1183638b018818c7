#include "sheaf/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/parallel/fork_guard.hpp"
#include "core/parallel/parallel_trap.hpp"
#include "sheaf/limits.hpp"

namespace kelvo::sheaf::parallel {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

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
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
    };
    struct Entry {
        std::int32_t id;
        std::uint32_t next;
    };

    float cell_size;
    std::vector<Slot> slots;  // power-of-two size, at most half full
    std::size_t used = 0;
    std::vector<Entry> entries;

    explicit Impl(float c) : cell_size(c) {}

    std::uint32_t find(std::uint64_t key) const noexcept {
        if (slots.empty()) {
            return kNone;
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = home(key);; s = (s + 1) & mask) {
            const Slot& slot = slots[s];
            if (slot.head == kNone) {
                return kNone;
            }
            if (slot.key == key) {
                return slot.head;
            }
        }
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> fresh(capacity);
        const std::size_t mask = capacity - 1;
        for (const Slot& slot : slots) {
            if (slot.head == kNone) {
                continue;
            }
            std::size_t s = mixKey(slot.key) & mask;
            while (fresh[s].head != kNone) {
                s = (s + 1) & mask;
            }
            fresh[s] = slot;
        }
        slots.swap(fresh);
    }

    void reserveCells(std::size_t cells) {
        std::size_t capacity = 16;
        while (capacity / 2 < cells) {
            capacity *= 2;
        }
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
        const auto index = static_cast<std::uint32_t>(entries.size() - 1);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = mixKey(key) & mask;; s = (s + 1) & mask) {
            Slot& slot = slots[s];
            if (slot.head == kNone) {
                slot.key = key;
                slot.head = index;
                slot.tail = index;
                ++used;
                return;
            }
            if (slot.key == key) {
                entries[slot.tail].next = index;
                slot.tail = index;
                return;
            }
        }
    }

    std::size_t home(std::uint64_t key) const noexcept { return mixKey(key) & (slots.size() - 1); }

    // Calls visit(id) for every id of the 27 cells around the position.  The
    // 27 slot lookups and then the list heads are prefetched together, so
    // the cache misses of one query overlap instead of queueing.
    template <typename Visit>
    void forEachNearby(const Point& p, Visit&& visit) const {
        if (slots.empty()) {
            return;
        }
        const auto ci = static_cast<std::uint32_t>(cellCoordinate(p.x, cell_size));
        const auto cj = static_cast<std::uint32_t>(cellCoordinate(p.y, cell_size));
        const auto ck = static_cast<std::uint32_t>(cellCoordinate(p.z, cell_size));
        std::uint64_t keys[27];
        int n = 0;
        for (std::uint32_t di = 0; di < 3; ++di) {
            for (std::uint32_t dj = 0; dj < 3; ++dj) {
                for (std::uint32_t dk = 0; dk < 3; ++dk) {
                    // ci - 1 + di wraps on the unsigned pattern at the int32 limits.
                    keys[n] = cellKey(ci - 1u + di, cj - 1u + dj, ck - 1u + dk);
                    __builtin_prefetch(&slots[home(keys[n])]);
                    ++n;
                }
            }
        }
        std::uint32_t heads[27];
        for (int c = 0; c < 27; ++c) {
            heads[c] = find(keys[c]);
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
        const auto ci = static_cast<std::uint32_t>(cellCoordinate(p.x, cell_size));
        const auto cj = static_cast<std::uint32_t>(cellCoordinate(p.y, cell_size));
        const auto ck = static_cast<std::uint32_t>(cellCoordinate(p.z, cell_size));
        std::uint64_t keys[27];
        std::uint32_t heads[27];
        bool miss[27];
        int n = 0;
        for (std::uint32_t di = 0; di < 3; ++di) {
            for (std::uint32_t dj = 0; dj < 3; ++dj) {
                for (std::uint32_t dk = 0; dk < 3; ++dk) {
                    const std::uint64_t key = cellKey(ci - 1u + di, cj - 1u + dj, ck - 1u + dk);
                    const std::size_t m = mixKey(key) & (StalkSpatialHash::LookupCache::kSize - 1);
                    keys[n] = key;
                    miss[n] = !(cache.used[m] && cache.keys[m] == key);
                    if (miss[n]) {
                        __builtin_prefetch(&slots[home(key)]);
                    } else {
                        heads[n] = cache.heads[m];
                    }
                    ++n;
                }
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
    // Keys a few insertions ahead are prefetched; the table is grown first
    // so that the prefetched slots stay where they are.
    impl_->reserveCells(impl_->used + count);
    impl_->entries.reserve(impl_->entries.size() + count);
    constexpr std::size_t kAhead = 16;
    const float c = impl_->cell_size;
    const auto keyOf = [c](const Point& p) {
        return cellKey(static_cast<std::uint32_t>(cellCoordinate(p.x, c)),
                       static_cast<std::uint32_t>(cellCoordinate(p.y, c)),
                       static_cast<std::uint32_t>(cellCoordinate(p.z, c)));
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) {
            __builtin_prefetch(&impl_->slots[impl_->home(keyOf(positions[i + kAhead]))]);
        }
        impl_->insert(keyOf(positions[i]), static_cast<std::int32_t>(i));
    }
}

void StalkSpatialHash::reserve(std::size_t cells, std::size_t ids) {
    impl_->reserveCells(cells);
    impl_->entries.reserve(ids);
}

// ---------------------------------------------------------------------------
// ParallelSheafBuilder
// ---------------------------------------------------------------------------
struct ParallelSheafBuilder::Impl {
    SheafConfig config;
    StalkVector stalks;
    std::vector<Point> positions;
    std::unique_ptr<StalkSpatialHash> spatial_hash;
    std::uint64_t neighbour_total = 0;
    float value_sum = 0.0f;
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

void ParallelSheafBuilder::build() {
    const SheafConfig& cfg = impl_->config;
    const std::int64_t n = cfg.num_stalks;
    const std::int64_t d = cfg.stalk_dimension;
    // Values twice (stalks and the component-major table), a position, two
    // hash slots and one hash entry per stalk; refused before anything,
    // the thread count included, changes.
    detail::requireStalkMemory(static_cast<std::uint64_t>(n), 2 * static_cast<std::uint64_t>(d), sizeof(Point) + 48);
    if (cfg.num_threads > 0) {
        omp_set_num_threads(cfg.num_threads);
    }

    StalkVector stalks(static_cast<std::size_t>(n));
    std::vector<Point> positions(static_cast<std::size_t>(n));

    // fillStalksRegion: every thread writes only its own records.
    core::ParallelTrap fill_trap;
#pragma omp parallel for schedule(static) num_threads(kelvo::core::omp_team())
    for (std::int64_t i = 0; i < n; ++i) {
        fill_trap.run([&] {
            StalkData& s = stalks[static_cast<std::size_t>(i)];
            s.id = static_cast<std::int32_t>(i);
            s.dimension = static_cast<std::int32_t>(d);
            s.data.resize(static_cast<std::size_t>(d));
            for (std::int64_t j = 0; j < d; ++j) {
                s.data[static_cast<std::size_t>(j)] =
                    stalkValue(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
            }
            positions[static_cast<std::size_t>(i)] =
                Point{static_cast<float>(i % 10), static_cast<float>((i / 10) % 10), static_cast<float>(i / 100)};
        });
    }
    fill_trap.rethrow();

    // The spatial hash (filled serially, ids in order) and the
    // component-major table (row c holds value c of every stalk) do not
    // depend on each other: one thread fills the hash while the rest of the
    // team transposes the values.
    auto hash = std::make_unique<StalkSpatialHash>(1.0f);
    const auto un = static_cast<std::size_t>(n);
    const auto ud = static_cast<std::size_t>(d);
    std::vector<float> table(un * ud);
    constexpr std::int64_t kBlock = 1024;
    const std::int64_t blocks = table.empty() ? 0 : (n + kBlock - 1) / kBlock;
    core::ParallelTrap hash_trap;
#pragma omp parallel num_threads(kelvo::core::omp_team())
    {
#pragma omp single nowait
        hash_trap.run([&] { hash->insertSequence(positions.data(), positions.size()); });
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t b = 0; b < blocks; ++b) {
            const std::size_t lo = static_cast<std::size_t>(b * kBlock);
            const std::size_t hi = std::min(un, lo + static_cast<std::size_t>(kBlock));
            for (std::size_t c = 0; c < ud; ++c) {
                float* row = table.data() + c * un;
                for (std::size_t i = lo; i < hi; ++i) {
                    row[i] = stalks[i].data[c];
                }
            }
        }
    }
    hash_trap.rethrow();

    // countNeighboursRegion: one atomic addition per stalk.  Meanwhile one
    // thread sums the table in row order, sequentially, in float (an integer
    // total does not depend on which thread counts which stalk).
    std::atomic<std::uint64_t> total{0};
    float sum = 0.0f;
    core::ParallelTrap count_trap;
    const StalkSpatialHash& h = *hash;
#pragma omp parallel num_threads(kelvo::core::omp_team())
    {
#pragma omp single nowait
        {
            float s = 0.0f;
            for (float v : table) {
                s += v;
            }
            sum = s;
        }
        StalkSpatialHash::LookupCache cache;  // per thread: consecutive stalks share cells
#pragma omp for schedule(dynamic, 4096)
        for (std::int64_t i = 0; i < n; ++i) {
            count_trap.run([&] {
                const std::uint64_t c =
                    h.countNearbyOthers(positions[static_cast<std::size_t>(i)], static_cast<std::int32_t>(i), cache);
                total.fetch_add(c, std::memory_order_relaxed);
            });
        }
    }
    count_trap.rethrow();
    std::vector<float>().swap(table);

    // Commit: nothing of the previous build changes before this point.
    impl_->stalks.swap(stalks);
    impl_->positions.swap(positions);
    impl_->spatial_hash = std::move(hash);
    impl_->neighbour_total = total.load();
    impl_->value_sum = sum;

    // The previous stalks' values are released by the team, not one by one.
    const auto old_count = static_cast<std::int64_t>(stalks.size());
#pragma omp parallel for schedule(static) num_threads(kelvo::core::omp_team())
    for (std::int64_t i = 0; i < old_count; ++i) {
        std::vector<float>().swap(stalks[static_cast<std::size_t>(i)].data);
    }
}

StalkVector ParallelSheafBuilder::getStalks() const { return impl_->stalks; }

std::vector<Point> ParallelSheafBuilder::getPositions() const { return impl_->positions; }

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
    detail::requireStalkMemory(static_cast<std::uint64_t>(num_stalks), 3 * static_cast<std::uint64_t>(stalk_dim),
                               2 * sizeof(StalkData) + sizeof(Point) + 48);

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
