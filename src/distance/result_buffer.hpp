#pragma once
// Zero-filled result vectors for large matrices.
//
// A dense matrix result is written once in full, so most of the cost of a
// large one is faulting in its pages.  As NumPy does for its own large
// arrays, allocations from 4 MiB up are advised to the kernel as candidates
// for transparent huge pages before they are first touched; the advice is a
// hint only (it changes no value and may be ignored).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::algorithms::detail {

inline constexpr std::size_t kHugePageAdviceBytes = std::size_t(4) << 20;

/// A vector of `size` zeros, its storage advised for huge pages when large.
template <typename T>
std::vector<T> zeroed_result(std::size_t size) {
    std::vector<T> out;
    out.reserve(size);
    const std::size_t bytes = size * sizeof(T);
    if (bytes >= kHugePageAdviceBytes) {
        constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
        const auto first = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t end = (first + bytes) & ~(kHuge - 1);
        if (end > begin) {
            (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
    }
    out.resize(size);
    return out;
}

}  // namespace kelvo::algorithms::detail
