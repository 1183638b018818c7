/*
 * Implements the three allocators. RawArrayPool keeps its chunks in a Store, an append-only table
 * of chunk records. allocate claims space in a chunk by compare-and-swap on the chunk's fill
 * count, and takes the table's mutex only to add a chunk once the probed chunks could not serve
 * the request. NumaAwareAllocator hides a 16-byte header before each block, so deallocate can
 * recover the raw pointer and the counted size. SizeClassAllocator routes each request to its
 * class pool and records heap fallbacks in a set, so deallocate knows which pointers to free.
 */
#include "runtime/memory/allocators.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/memory/memory_stats.hpp"
#include "runtime/memory/page_pool.hpp"

namespace kelvo::memory {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPage = GlobalPagePool::kPageSize;

/// bytes rounded up to a multiple of 64; false when that overflows.
bool roundUp64(std::uint64_t bytes, std::uint64_t& out) {
    // For example, 1 becomes 64, 64 stays 64 and 65 becomes 128; any value above 2^64 - 64 would
    // wrap.
    if (bytes > kMax - 63) return false;
    out = (bytes + 63) & ~std::uint64_t{63};
    return true;
}

// Records how a chunk's memory was obtained, which decides how the destructor returns it; None
// marks the memoryless chunk of a 0-byte pool.
enum class Origin : std::uint8_t { None, Heap, Page };

}  // namespace

// ---------------------------------------------------------------------------
// RawArrayPool

struct RawArrayPool::Store {
    /// One chunk record per 64-byte line.
    struct alignas(64) Chunk {
        std::byte* base = nullptr;
        std::uint64_t capacity = 0;
        std::atomic<std::uint64_t> used{0};
        Origin origin = Origin::None;
    };
    // Records live in segments of 64, 128, 256, ... records that never move,
    // so probes index them without a lock while a chunk is being added; the
    // count is published after the record is complete.
    static constexpr std::size_t kSegments = 48;
    // Segment s holds 64 << s records and is allocated on first use, so the 48 segments hold 64 *
    // (2^48 - 1) records in all.
    std::atomic<Chunk*> segments[kSegments] = {};
    std::atomic<std::size_t> count{0};
    // Index where probes begin; after growth it is set to the newest chunk.
    std::atomic<std::size_t> search_start{0};
    std::mutex grow;

    // Segment s covers indices 64 * (2^s - 1) up to 64 * (2^(s+1) - 1). For example, i = 191 gives
    // t = 3, segment 1 and offset 127, while i = 192 gives t = 4, segment 2 and offset 0.
    static void locate(std::size_t i, std::size_t& segment, std::size_t& offset) {
        const std::size_t t = i / 64 + 1;
        segment = static_cast<std::size_t>(63 - __builtin_clzll(t));
        offset = i - 64 * ((std::size_t{1} << segment) - 1);
    }
    Chunk& at(std::size_t i) {
        std::size_t s, o;
        locate(i, s, o);
        // The acquire load pairs with the release store in append, so a reader that finds index i
        // below the published count also sees that segment's pointer.
        return segments[s].load(std::memory_order_acquire)[o];
    }
    /// Appends a record (caller holds `grow`); false when no room is left.
    bool append(std::byte* base, std::uint64_t capacity, std::uint64_t used, Origin origin) {
        const std::size_t i = count.load(std::memory_order_relaxed);
        std::size_t s, o;
        locate(i, s, o);
        // A segment index past the table means every record slot is taken.
        if (s >= kSegments) return false;
        if (segments[s].load(std::memory_order_relaxed) == nullptr)
            segments[s].store(new Chunk[std::size_t{64} << s], std::memory_order_release);
        Chunk& c = segments[s].load(std::memory_order_relaxed)[o];
        c.base = base;
        c.capacity = capacity;
        c.used.store(used, std::memory_order_relaxed);
        c.origin = origin;
        // The count is published last, with release, so a probe that reads the new count finds
        // base, capacity, used and origin already filled in.
        count.store(i + 1, std::memory_order_release);
        return true;
    }
    ~Store() {
        for (auto& s : segments) delete[] s.load();
    }
};

RawArrayPool::RawArrayPool(std::uint64_t initial_bytes, bool use_hugepages)
    : store_(std::make_unique<Store>()), use_hugepages_(use_hugepages) {
    std::uint64_t size;
    if (!roundUp64(initial_bytes, size)) throw std::bad_alloc();
    std::byte* base = nullptr;
    std::uint64_t capacity = size;
    Origin origin = Origin::None;
    // A large first request yields a single page of kPage bytes, not the full size asked for.
    if (use_hugepages && size >= kPage) {
        capacity = kPage;
        base = static_cast<std::byte*>(GlobalPagePool::instance().allocatePage());
        origin = Origin::Page;
        // When the page pool has no page, the same size is taken from malloc and the chunk is
        // marked as heap memory.
        if (base == nullptr) {
            base = static_cast<std::byte*>(std::malloc(kPage));
            origin = Origin::Heap;
        }
        if (base == nullptr) throw std::bad_alloc();
    } else if (size > 0) {
        base = static_cast<std::byte*>(std::malloc(size));
        origin = Origin::Heap;
        if (base == nullptr) throw std::bad_alloc();
    }
    std::lock_guard<std::mutex> lock(store_->grow);
    // The first append goes into an empty table and cannot run out of room. A 0-byte pool still
    // records an empty chunk, so growth later finds a last capacity of 0.
    store_->append(base, capacity, 0, origin);
    trackAllocEvent(capacity);
}

RawArrayPool::~RawArrayPool() {
    const std::size_t n = store_->count.load();
    for (std::size_t i = 0; i < n; ++i) {
        Store::Chunk& c = store_->at(i);
        if (c.origin == Origin::Page)
            GlobalPagePool::instance().deallocatePage(c.base);
        else if (c.origin == Origin::Heap)
            std::free(c.base);
        // Each chunk is reported freed with its capacity, matching the trackAllocEvent made when
        // it was added.
        trackFreeEvent(c.capacity);
    }
}

void RawArrayPool::raisePeak() noexcept {
    const std::uint64_t now = total_.load();
    std::uint64_t peak = peak_.load();
    // A failed compare-and-swap reloads peak, and the loop ends once the store succeeds or peak
    // already reaches now, so a larger value written by another thread is never lowered.
    while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
    }
}

void* RawArrayPool::allocate(std::uint64_t bytes) {
    std::uint64_t need;
    if (!roundUp64(bytes, need)) return nullptr;
    Store& st = *store_;
    const std::size_t n = st.count.load(std::memory_order_acquire);
    // Probing starts at search_start and wraps modulo n, so after growth the newest chunk is tried
    // first.
    const std::size_t start = st.search_start.load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < n; ++k) {
        Store::Chunk& c = st.at((start + k) % n);
        std::uint64_t u = c.used.load();
        // capacity - u cannot wrap because used never exceeds capacity. A failed compare-and-swap
        // means another thread claimed space first, and this chunk is skipped rather than retried.
        if (need <= c.capacity - u && c.used.compare_exchange_strong(u, u + need)) {
            total_.fetch_add(need);
            raisePeak();
            return c.base + u;
        }
    }
    // The probe is not repeated under the lock, so a chunk is added even if another thread has
    // just added one.
    std::lock_guard<std::mutex> lock(st.grow);
    const std::size_t count = st.count.load(std::memory_order_relaxed);
    const std::uint64_t last = count > 0 ? st.at(count - 1).capacity : 0;
    // The new chunk doubles the last capacity, saturating at 2^64 - 1, or is exactly need when
    // that is larger: a last capacity of 4096 with need 64 gives 8192, and need 20000 gives 20000.
    const std::uint64_t wanted = std::max(last > kMax / 2 ? kMax : 2 * last, need);
    std::byte* base = nullptr;
    std::uint64_t capacity = wanted;
    Origin origin = Origin::Heap;
    // On this path the chunk is a whole page whatever wanted says, since need fits in a page.
    if (use_hugepages_ && need <= kPage) {
        base = static_cast<std::byte*>(GlobalPagePool::instance().allocatePage());
        capacity = kPage;
        origin = Origin::Page;
    } else {
        base = static_cast<std::byte*>(std::malloc(wanted));
    }
    if (base == nullptr) return nullptr;
    // The chunk is recorded with need already used, and the block handed out is its start.
    if (!st.append(base, capacity, need, origin)) {
        if (origin == Origin::Page)
            GlobalPagePool::instance().deallocatePage(base);
        else
            std::free(base);
        return nullptr;
    }
    // count is the index the new chunk received.
    st.search_start.store(count, std::memory_order_relaxed);
    trackAllocEvent(capacity);
    total_.fetch_add(need);
    raisePeak();
    return base;
}

bool RawArrayPool::handedOut(const void* ptr, std::uint64_t bytes) const noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const std::size_t n = store_->count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        const Store::Chunk& c = store_->at(i);
        const auto base = reinterpret_cast<std::uintptr_t>(c.base);
        const std::uint64_t used = c.used.load();
        // The block must start inside the used part and end by its end; both subtractions are
        // ordered so they cannot wrap. With base 1000 and used 128, 64 bytes at 1064 pass, but 128
        // bytes at 1064 fail.
        if (p >= base && p - base <= used && bytes <= used - (p - base)) return true;
    }
    return false;
}

void RawArrayPool::deallocate(void* ptr, std::uint64_t bytes) {
    std::uint64_t rounded;
    // Rounding the same way as allocate makes the check and the subtraction use the amount
    // allocate counted.
    if (!roundUp64(bytes, rounded) || !handedOut(ptr, rounded))
        throw std::invalid_argument("RawArrayPool::deallocate: bytes (" + std::to_string(bytes) +
                                    ") does not match a block handed out at ptr");
    std::uint64_t total = total_.load();
    do {
        // compare_exchange_weak reloads total on failure, so this check runs again against the
        // current value.
        if (rounded > total)
            throw std::invalid_argument("RawArrayPool::deallocate: bytes (" + std::to_string(bytes) +
                                        ") exceeds the bytes still allocated (" + std::to_string(total) + ")");
    } while (!total_.compare_exchange_weak(total, total - rounded));
}

void RawArrayPool::reset() {
    const std::size_t n = store_->count.load();
    // Only the fill counts are cleared; chunk memory and chunk records stay where they are.
    for (std::size_t i = 0; i < n; ++i) store_->at(i).used.store(0);
    total_.store(0);
    store_->search_start.store(0);
}

bool RawArrayPool::owns(const void* ptr) const noexcept {
    const auto* p = static_cast<const std::byte*>(ptr);
    const std::size_t n = store_->count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        const Store::Chunk& c = store_->at(i);
        // The null test skips the memoryless chunk of a 0-byte pool.
        if (c.base != nullptr && p >= c.base && p < c.base + c.capacity) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// NumaAwareAllocator

namespace {

/// The 16 bytes in front of every block: the pointer malloc or aligned_alloc
/// gave (low bit set when the block was counted) and the bytes counted.
struct BlockHeader {
    // A pointer from malloc or aligned_alloc is at least 2-aligned, so the low bit is zero and can
    // carry the counted flag.
    std::uintptr_t raw_and_flag;
    std::uint64_t counted;
};
static_assert(sizeof(BlockHeader) == 16);

void* place(void* raw, std::byte* block, bool counted, std::uint64_t bytes) {
    BlockHeader h{reinterpret_cast<std::uintptr_t>(raw) | (counted ? 1u : 0u), bytes};
    // The header is copied bytewise into the 16 bytes before the block, so deallocate can recover
    // it from ptr alone.
    std::memcpy(block - sizeof(BlockHeader), &h, sizeof h);
    if (counted) trackAllocEvent(bytes);
    return block;
}

}  // namespace

void* NumaAwareAllocator::allocate(std::uint64_t bytes, std::uint64_t alignment) {
    // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (alignment <= 16) {
        // This guards the size computed next: bytes = 10 gives (10 + 31) & ~15 = 32, the header
        // plus a 16-byte block.
        if (bytes > kMax - 31) return nullptr;
        // A 16-aligned block after a 16-byte header keeps every alignment up
        // to 16 (aligned_alloc wants a size that is a multiple of 16).
        if (void* raw = std::aligned_alloc(16, (bytes + 31) & ~std::uint64_t{15}))
            return place(raw, static_cast<std::byte*>(raw) + 16, true, bytes);
        // The fallback block is marked uncounted with 0 bytes, so deallocate reports nothing for
        // it.
        if (void* raw = std::malloc(bytes + 16)) return place(raw, static_cast<std::byte*>(raw) + 16, false, 0);
        return nullptr;
    }
    // Keeps bytes + alignment + 8 from wrapping.
    if (bytes > kMax - alignment - 8) return nullptr;
    const std::uint64_t padded = bytes + alignment + 8;
    void* raw = std::malloc(padded);
    if (raw == nullptr) return nullptr;
    // malloc gives 16-aligned memory, so the first multiple of the alignment
    // (at least 32) at or after raw + 16 leaves room for the header and ends
    // the block within the padded size.
    const auto first = reinterpret_cast<std::uintptr_t>(raw) + 16;
    // For example, with raw = 0x1010 and alignment 64, first = 0x1020 and aligned = 0x1040; the
    // block ends at 0x1040 + bytes, before raw + padded = 0x1058 + bytes.
    const std::uintptr_t aligned = (first + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
    // The whole padded size, not bytes, is what the counters are told and what deallocate later
    // subtracts.
    return place(raw, reinterpret_cast<std::byte*>(aligned), true, padded);
}

void NumaAwareAllocator::deallocate(void* ptr, std::uint64_t /*bytes*/) {
    if (ptr == nullptr) return;
    BlockHeader h;
    std::memcpy(&h, static_cast<std::byte*>(ptr) - sizeof(BlockHeader), sizeof h);
    // Subtracts exactly what place reported; an uncounted block reports nothing.
    if (h.raw_and_flag & 1u) trackFreeEvent(h.counted);
    // Clearing the flag bit restores the pointer malloc or aligned_alloc returned.
    std::free(reinterpret_cast<void*>(h.raw_and_flag & ~std::uintptr_t{1}));
}

// ---------------------------------------------------------------------------
// SizeClassAllocator

const std::uint64_t SizeClassAllocator::size_classes_[16] = {16,   32,   64,    128,   256,   512,    1024,   2048,
                                                             4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288};

SizeClassAllocator::SizeClassAllocator() {
    // Pool k starts with size_classes_[k] * 256 bytes, e.g. 4096 for class 16 and 134217728 for
    // 524288; each pool still rounds every request up to 64 bytes.
    for (std::size_t k = 0; k < 16; ++k) pools_[k] = std::make_unique<RawArrayPool>(size_classes_[k] * 256, false);
}

SizeClassAllocator::~SizeClassAllocator() {
    // Frees heap blocks still in the set; the pools are destroyed with the members after this
    // body.
    for (void* p : heap_blocks_) std::free(p);
}

std::uint64_t SizeClassAllocator::findPoolIndex(std::uint64_t b) const noexcept {
    // bytes = 0 maps to index 0, and 100 maps to 3 (class 128).
    if (b <= 16) return 0;
    if (b <= 32) return 1;
    if (b <= 64) return 2;
    if (b <= 128) return 3;
    if (b <= 256) return 4;
    if (b <= 512) return 5;
    if (b <= 1024) return 6;
    if (b <= 2048) return 7;
    if (b <= 4096) return 8;
    if (b <= 8192) return 9;
    if (b <= 16384) return 10;
    if (b <= 32768) return 11;
    if (b <= 65536) return 12;
    if (b <= 131072) return 13;
    if (b <= 262144) return 14;
    if (b <= 524288) return 15;
    return 16;
}

std::uint64_t SizeClassAllocator::getSizeClass(std::uint64_t bytes) const noexcept {
    const std::uint64_t k = findPoolIndex(bytes);
    return k < 16 ? size_classes_[k] : 0;
}

void* SizeClassAllocator::allocate(std::uint64_t bytes) {
    const std::uint64_t k = findPoolIndex(bytes);
    if (k < 16)
        if (void* p = pools_[k]->allocate(bytes)) return p;
    // Reached for sizes above 524288 or when the class pool returns null. The block is recorded so
    // deallocate can tell it apart from pool blocks.
    void* p = std::malloc(bytes);
    if (p != nullptr) {
        std::lock_guard<std::mutex> lock(heap_lock_);
        heap_blocks_.insert(p);
    }
    return p;
}

void SizeClassAllocator::deallocate(void* ptr, std::uint64_t bytes) {
    if (ptr == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(heap_lock_);
        // The heap set is checked first, so a heap block is freed whatever bytes says.
        if (heap_blocks_.erase(ptr) == 1) {
            std::free(ptr);
            return;
        }
    }
    const std::uint64_t k = findPoolIndex(bytes);
    // The pool is chosen from bytes alone; a pointer that pool does not own is ignored, and a size
    // that does not fit the block makes the pool throw.
    if (k < 16 && pools_[k]->owns(ptr)) pools_[k]->deallocate(ptr, bytes);
}

std::uint64_t SizeClassAllocator::totalAllocated() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& p : pools_) sum += p->totalAllocated();
    return sum;
}

}  // namespace kelvo::memory
