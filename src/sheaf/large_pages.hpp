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

/// A 2 MiB-aligned block of at least `bytes` bytes (bytes >= 1) whose
/// contents are unspecified: a kept block of the same size (see
/// LargeBlockReuse) when there is one, else a fresh one.
void* acquireLargeBlock(std::size_t bytes);

/// Releases a block of allocateLargeBlock(bytes) or acquireLargeBlock(bytes):
/// keeps it for reuse while a LargeBlockReuse lives and the kept blocks stay
/// within kKeptBlockBytes, else returns it to the system.
void releaseLargeBlock(void* block, std::size_t bytes) noexcept;

/// At most this many bytes of released blocks are kept.
inline constexpr std::size_t kKeptBlockBytes = std::size_t{256} << 20;

/// While at least one of these lives, released blocks are kept for
/// acquireLargeBlock instead of being unmapped: work that allocates the same
/// large arrays again and again (a builder that is rebuilt) then reuses
/// pages that are already resident, instead of having the kernel fault in
/// and clear fresh ones, which many threads touching fresh pages at once wait
/// for in turn.  When the last one goes, every kept block is unmapped.  In a
/// forked child nothing is kept.
class LargeBlockReuse {
public:
    LargeBlockReuse() noexcept;
    ~LargeBlockReuse();
    LargeBlockReuse(const LargeBlockReuse&) = delete;
    LargeBlockReuse& operator=(const LargeBlockReuse&) = delete;
};

/// Bytes of released blocks kept now.
std::size_t keptLargeBlockBytes() noexcept;

}  // namespace kelvo::sheaf::detail
