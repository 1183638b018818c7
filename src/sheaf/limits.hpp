#pragma once
// Size and thread-count limits of the sheaf library.
//
// Sizes that come from callers are computed in checked 64-bit arithmetic and
// compared with the machine's physical memory before anything is allocated,
// so an impossible request fails cleanly instead of half-way through a build.
#include <cstdint>

namespace kelvo::sheaf::detail {

/// Largest thread or worker count accepted: OpenMP teams and worker pools
/// beyond it exhaust the process (stacks, runtime tables) before doing work.
inline constexpr std::int32_t kMaxThreads = 1024;

/// Physical memory of the machine in bytes (UINT64_MAX when unknown).
std::uint64_t physicalMemoryBytes() noexcept;

/// a * b, or false when the product does not fit 64 bits.
inline bool checkedMul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_mul_overflow(a, b, &out);
}
/// a + b, or false when the sum does not fit 64 bits.
inline bool checkedAdd(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_add_overflow(a, b, &out);
}

/// Throws std::bad_alloc when `bytes` exceeds the physical memory.
void requireMemory(std::uint64_t bytes);

/// Bytes of n stalk records with d values each plus `extra_per_stalk` bytes
/// per stalk; throws std::bad_alloc when that overflows or exceeds memory.
void requireStalkMemory(std::uint64_t n, std::uint64_t d, std::uint64_t extra_per_stalk);

/// Throws std::invalid_argument "<name> must be at most 1024" above the bound.
void requireThreadBound(std::int64_t count, const char* name);

}  // namespace kelvo::sheaf::detail
