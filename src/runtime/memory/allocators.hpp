#pragma once
// Raw memory for callers: a chunked bump allocator (RawArrayPool), an aligned
// allocator that carries a preferred NUMA node (NumaAwareAllocator) and
// sixteen pools by power-of-two size class (SizeClassAllocator).  All three
// report what they take from and give back to the system through the global
// counters of memory_stats.hpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace kelvo::memory {

/// Byte sizes of the size classes that have a name (524288 has none).
enum class SizeClass : std::uint64_t {
    TINY16 = 16,
    TINY32 = 32,
    TINY64 = 64,
    TINY128 = 128,
    TINY256 = 256,
    SMALL512 = 512,
    SMALL1024 = 1024,
    SMALL2048 = 2048,
    SMALL4096 = 4096,
    MEDIUM8192 = 8192,
    MEDIUM16384 = 16384,
    MEDIUM32768 = 32768,
    LARGE65536 = 65536,
    LARGE131072 = 131072,
    HUGE262144 = 262144,
};

/// Chunked bump allocator: blocks are whole multiples of 64 bytes carved from
/// chunks by compare-and-swap; memory comes back only as a whole (reset,
/// destruction).  Chunks grow geometrically (each new one at least twice the
/// last).  With `use_hugepages`, chunk memory comes from the global page pool:
/// a first chunk of at least 2 MiB is one page, and a later request of at
/// most 2 MiB takes one page as a 2 MiB chunk while a larger one gets a heap
/// chunk of the wanted size; a chunk never claims more than its memory holds.
///
/// allocate may run on several threads at once (chunks are added under a
/// mutex into a table that concurrent probes read without locks); reset and
/// destruction must not overlap any other call.
class RawArrayPool {
public:
    /// First chunk of initial_bytes rounded up to 64 (one 2 MiB page with huge
    /// pages and at least 2 MiB asked).  Throws std::bad_alloc when its
    /// memory cannot be had or the rounding overflows.  A pool of 0 bytes
    /// takes no memory.
    RawArrayPool(std::uint64_t initial_bytes, bool use_hugepages);
    ~RawArrayPool();
    RawArrayPool(const RawArrayPool&) = delete;
    RawArrayPool& operator=(const RawArrayPool&) = delete;

    /// A block of `bytes` rounded up to 64, or null when no memory could be
    /// had or the size does not fit in 64 bits.  allocate(0) returns the fill
    /// position of the first chunk probed and counts nothing.
    void* allocate(std::uint64_t bytes);
    /// Subtracts `bytes` rounded up to 64 (what allocate counted) from the
    /// total; no memory is released.  The pool keeps no record per block, so
    /// it checks what its chunks tell: a size whose block, starting at `ptr`,
    /// would run past the space handed out from ptr's chunk (or ptr in no
    /// chunk), or that exceeds the total, throws std::invalid_argument and
    /// leaves the total unchanged; the total never wraps below 0.
    void deallocate(void* ptr, std::uint64_t bytes);
    /// Empties every chunk: total 0, search from the first chunk again.  Peak,
    /// chunks and the global counters stay.  Earlier blocks become invalid.
    void reset();

    std::uint64_t totalAllocated() const noexcept { return total_.load(); }
    std::uint64_t peakUtilization() const noexcept { return peak_.load(); }
    /// Whether `ptr` lies inside one of the pool's chunks.
    bool owns(const void* ptr) const noexcept;

private:
    struct Store;
    std::unique_ptr<Store> store_;
    bool use_hugepages_;
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> peak_{0};

    void raisePeak() noexcept;
    /// Whether [ptr, ptr + bytes) lies in the space handed out from a chunk.
    bool handedOut(const void* ptr, std::uint64_t bytes) const noexcept;
};

/// Aligned blocks from the heap.  The preferred node is stored and reported
/// only.  Every block carries a small header recording how its memory was
/// obtained and what the counters were told, so deallocate frees it the same
/// way and subtracts exactly that.  Counted: `bytes` for alignments up to 16,
/// `bytes + alignment + 8` above.
class NumaAwareAllocator {
public:
    explicit NumaAwareAllocator(int preferred_node = -1) : node_(preferred_node) {}

    /// A block aligned to `alignment`, or null when `alignment` is not a power
    /// of two (0 included), the size does not fit in 64 bits or no memory
    /// could be had.
    void* allocate(std::uint64_t bytes, std::uint64_t alignment);
    /// Releases a block of this allocator (null is ignored); `bytes` is not
    /// needed, the block's header knows what was counted.
    void deallocate(void* ptr, std::uint64_t bytes);

    int getPreferredNode() const noexcept { return node_; }
    void setPreferredNode(int node) noexcept { node_ = node; }

private:
    int node_;
};

/// Sixteen RawArrayPools for the sizes 16 .. 524288 (256 blocks each at
/// construction, 268431360 bytes in all); requests above 524288 bytes, or
/// that a pool cannot serve, come from the heap.  Heap blocks are tracked:
/// deallocate frees only those, returns pool blocks to their pool (which
/// refuses a size that does not fit the block, see RawArrayPool::deallocate)
/// and ignores any other pointer.
class SizeClassAllocator {
public:
    static const std::uint64_t size_classes_[16];

    SizeClassAllocator();
    ~SizeClassAllocator();
    SizeClassAllocator(const SizeClassAllocator&) = delete;
    SizeClassAllocator& operator=(const SizeClassAllocator&) = delete;

    void* allocate(std::uint64_t bytes);
    void deallocate(void* ptr, std::uint64_t bytes);
    /// Sum of the pools' totals; heap blocks are not included.
    std::uint64_t totalAllocated() const noexcept;
    /// The smallest class size >= bytes, or 0 ("no class") above 524288.
    std::uint64_t getSizeClass(std::uint64_t bytes) const noexcept;
    /// Index of the smallest class size >= bytes: 0 .. 15, or 16 above 524288.
    std::uint64_t findPoolIndex(std::uint64_t bytes) const noexcept;

private:
    std::unique_ptr<RawArrayPool> pools_[16];
    mutable std::mutex heap_lock_;
    std::unordered_set<void*> heap_blocks_;
};

}  // namespace kelvo::memory
