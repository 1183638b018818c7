/*
 * Reads the machine's physical memory from sysconf and uses it as the ceiling for size checks.
 * requireMemory throws bad_alloc above it, and requireStalkMemory first sizes n stalk records in
 * checked arithmetic. requireThreadBound enforces kMaxThreads.
 */
#include "sheaf/limits.hpp"

#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>

#include "sheaf/stalk.hpp"

namespace kelvo::sheaf::detail {

std::uint64_t physicalMemoryBytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    std::uint64_t bytes = 0;
    // A failing or non-positive sysconf result, or an overflowing product, yields UINT64_MAX, so
    // requireMemory never refuses when memory is unknown.
    if (pages <= 0 || page_size <= 0 ||
        !checkedMul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

void requireMemory(std::uint64_t bytes) {
    if (bytes > physicalMemoryBytes()) {
        throw std::bad_alloc();
    }
}

void requireStalkMemory(std::uint64_t n, std::uint64_t d, std::uint64_t extra_per_stalk) {
    std::uint64_t values = 0;
    std::uint64_t value_bytes = 0;
    std::uint64_t per_stalk = sizeof(parallel::StalkData) + extra_per_stalk;
    std::uint64_t record_bytes = 0;
    std::uint64_t total = 0;
    // For n = 1000, d = 8 and no extra bytes, this gives 8000 values and 32000 value bytes, plus
    // 1000 * sizeof(StalkData) record bytes.
    if (!checkedMul(n, d, values) || !checkedMul(values, sizeof(float), value_bytes) ||
        !checkedMul(n, per_stalk, record_bytes) || !checkedAdd(value_bytes, record_bytes, total)) {
        throw std::bad_alloc();
    }
    requireMemory(total);
}

void requireThreadBound(std::int64_t count, const char* name) {
    // Only the upper bound is checked: a negative count passes.
    if (count > kMaxThreads) {
        throw std::invalid_argument(std::string(name) + " must be at most " + std::to_string(kMaxThreads));
    }
}

}  // namespace kelvo::sheaf::detail
