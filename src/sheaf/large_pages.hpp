#pragma once
// Storage of large arrays (stalk records, grid tables, hash tables) in
// 2 MiB-aligned blocks that the kernel is asked to back with transparent huge
// pages: one page fault and one TLB entry per 2 MiB instead of per 4 KiB,
// which dominates random access into tables of tens of megabytes.
#include <cstddef>

namespace kelvo::sheaf::detail {

/// Blocks of at least this many bytes come from allocateLargeBlock.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

/// A zero-filled, 2 MiB-aligned block of at least `bytes` bytes (bytes >= 1);
/// throws std::bad_alloc when the system refuses it.
void* allocateLargeBlock(std::size_t bytes);

/// Releases a block of allocateLargeBlock(bytes).
void releaseLargeBlock(void* block, std::size_t bytes) noexcept;

}  // namespace kelvo::sheaf::detail
