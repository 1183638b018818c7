#include "runtime/memory/memory_stats.hpp"

#include <atomic>
#include <limits>

namespace kelvo::memory {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_deallocations{0};
std::atomic<std::uint64_t> g_current{0};
std::atomic<std::uint64_t> g_peak{0};

}  // namespace

void trackAllocEvent(std::uint64_t bytes) noexcept {
    g_allocations.fetch_add(1);
    // Current bytes stop at 2^64 - 1 instead of wrapping to a small count.
    std::uint64_t current = g_current.load();
    while (!g_current.compare_exchange_weak(current, current > kMax - bytes ? kMax : current + bytes)) {
    }
    const std::uint64_t now = g_current.load();
    std::uint64_t peak = g_peak.load();
    while (peak < now && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void trackFreeEvent(std::uint64_t bytes) noexcept {
    g_deallocations.fetch_add(1);
    // Freeing more than is counted leaves 0, not 2^64 minus the difference.
    std::uint64_t current = g_current.load();
    while (!g_current.compare_exchange_weak(current, current < bytes ? 0 : current - bytes)) {
    }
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
    // Every step saturates at 2^64 - 1: an estimate too large for 64 bits is
    // reported as the largest count, never as a wrapped small one.
    const std::uint64_t slabs = object_count / slab_capacity + (object_count % slab_capacity != 0 ? 1 : 0);
    std::uint64_t objects, bytes;
    if (__builtin_mul_overflow(slabs, slab_capacity, &objects)) return kMax;
    if (objects == 0) return 0;
    if (object_size > kMax - 8 || __builtin_mul_overflow(objects, object_size + 8, &bytes)) return kMax;
    return bytes;
}

}  // namespace kelvo::memory
