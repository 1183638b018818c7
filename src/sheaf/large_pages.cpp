#include "sheaf/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace kelvo::sheaf::detail {

namespace {

std::size_t roundUp(std::size_t bytes) noexcept {
    return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
}

}  // namespace

void* allocateLargeBlock(std::size_t bytes) {
    if (bytes == 0 || bytes > (static_cast<std::size_t>(-1) >> 1)) {
        throw std::bad_alloc();
    }
    const std::size_t length = roundUp(bytes);
    // Map one alignment unit more than needed and trim both ends so that the
    // block starts on a 2 MiB boundary.
    void* raw = ::mmap(nullptr, length + kLargeBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargeBlockBytes - 1) & ~static_cast<std::uintptr_t>(kLargeBlockBytes - 1);
    const std::size_t head = aligned - start;
    const std::size_t tail = kLargeBlockBytes - head;
    if (head > 0) {
        ::munmap(raw, head);
    }
    if (tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    }
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
    return reinterpret_cast<void*>(aligned);
}

void releaseLargeBlock(void* block, std::size_t bytes) noexcept {
    if (block != nullptr) {
        ::munmap(block, roundUp(bytes));
    }
}

}  // namespace kelvo::sheaf::detail
