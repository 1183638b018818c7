#include "runtime/memory/memory_stats.hpp"

#include <atomic>

namespace kelvo::memory {
namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_deallocations{0};
std::atomic<std::uint64_t> g_current{0};
std::atomic<std::uint64_t> g_peak{0};

}  // namespace

void trackAllocEvent(std::uint64_t bytes) noexcept {
    g_allocations.fetch_add(1);
    g_current.fetch_add(bytes);
    const std::uint64_t now = g_current.load();
    std::uint64_t peak = g_peak.load();
    while (peak < now && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void trackFreeEvent(std::uint64_t bytes) noexcept {
    g_deallocations.fetch_add(1);
    g_current.fetch_sub(bytes);
}

void resetGlobalMemoryStats() noexcept {
    g_allocations.store(0);
    g_deallocations.store(0);
    g_current.store(0);
    g_peak.store(0);
}

std::uint64_t getGlobalAllocationCount() noexcept { return g_allocations.load(); }
std::uint64_t getGlobalDeallocationCount() noexcept { return g_deallocations.load(); }
std::uint64_t getGlobalCurrentBytes() noexcept { return g_current.load(); }
std::uint64_t getGlobalPeakBytes() noexcept { return g_peak.load(); }
std::uint64_t getSlabAllocatorDiagnosticCount() noexcept { return g_allocations.load(); }

std::uint64_t estimateMemoryOverhead(std::uint64_t object_count, std::uint64_t object_size,
                                     std::uint64_t slab_capacity) noexcept {
    if (slab_capacity == 0) return 0;
    const std::uint64_t slabs = (object_count + slab_capacity - 1) / slab_capacity;
    return slabs * slab_capacity * (object_size + 8);
}

}  // namespace kelvo::memory
