#pragma once
// Process-wide allocation counters and the slab overhead estimate.
//
// The counters see what the pools and allocators of this folder take from and
// give back to the system (chunks and blocks, not the blocks handed out from
// a pool).  Every update is one atomic read-modify-write (current bytes by a
// compare-and-swap that saturates at 0 and 2^64 - 1 instead of wrapping); a
// reader may see counters of slightly different moments.
#include <cstdint>

namespace kelvo::memory {

/// One allocation of `bytes`: count + 1, current bytes + bytes (saturating
/// at 2^64 - 1), then peak bytes raised to the current bytes read afterwards
/// (compare-and-swap).
void trackAllocEvent(std::uint64_t bytes) noexcept;
/// One deallocation: count + 1, current bytes - bytes (saturating at 0: more
/// freed than counted leaves 0).
void trackFreeEvent(std::uint64_t bytes) noexcept;
/// Four separate stores of 0 (not one atomic step).
void resetGlobalMemoryStats() noexcept;

std::uint64_t getGlobalAllocationCount() noexcept;
std::uint64_t getGlobalDeallocationCount() noexcept;
std::uint64_t getGlobalCurrentBytes() noexcept;
std::uint64_t getGlobalPeakBytes() noexcept;
/// The allocation count, under its diagnostic name.
std::uint64_t getSlabAllocatorDiagnosticCount() noexcept;

/// Slab overhead: slabs * slab_capacity * (object_size + 8) with slabs =
/// ceil(object_count / slab_capacity); 0 when slab_capacity is 0.  A result
/// beyond 64 bits saturates at 2^64 - 1.
std::uint64_t estimateMemoryOverhead(std::uint64_t object_count, std::uint64_t object_size,
                                     std::uint64_t slab_capacity) noexcept;

}  // namespace kelvo::memory
