#include "sheaf/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/parallel/fork_guard.hpp"

namespace kelvo::sheaf::detail {

namespace {

std::size_t roundUp(std::size_t bytes) noexcept { return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1); }

// Released blocks kept for reuse, and the number of live LargeBlockReuse
// scopes.  Never destroyed: blocks may be released until the process exits.
struct KeptBlocks {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, void*>> blocks;  // (length, block)
    std::size_t bytes = 0;
    std::size_t scopes = 0;
};

KeptBlocks& kept() {
    static KeptBlocks* const k = new KeptBlocks;
    return *k;
}

// A forked child may have inherited the lock held by another thread of its
// parent: it leaves the kept blocks alone.
bool usable() noexcept { return !kelvo::core::in_forked_child(); }

}  // namespace

LargeBlockReuse::LargeBlockReuse() noexcept {
    if (usable()) {
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        ++k.scopes;
    }
}

LargeBlockReuse::~LargeBlockReuse() {
    if (!usable()) {
        return;
    }
    std::vector<std::pair<std::size_t, void*>> unmap;
    {
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.scopes > 0 && --k.scopes == 0) {
            unmap.swap(k.blocks);
            k.bytes = 0;
        }
    }
    for (const auto& [length, block] : unmap) {
        ::munmap(block, length);
    }
}

std::size_t keptLargeBlockBytes() noexcept {
    if (!usable()) {
        return 0;
    }
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.bytes;
}

void* acquireLargeBlock(std::size_t bytes) {
    if (bytes != 0 && bytes <= (static_cast<std::size_t>(-1) >> 1) && usable()) {
        const std::size_t length = roundUp(bytes);
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        for (std::size_t i = k.blocks.size(); i-- > 0;) {  // the latest kept first
            if (k.blocks[i].first == length) {
                void* const block = k.blocks[i].second;
                k.blocks.erase(k.blocks.begin() + static_cast<std::ptrdiff_t>(i));
                k.bytes -= length;
                return block;
            }
        }
    }
    return allocateLargeBlock(bytes);
}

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
    if (block == nullptr) {
        return;
    }
    const std::size_t length = roundUp(bytes);
    if (usable()) {
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.scopes > 0 && length <= kKeptBlockBytes - k.bytes) {
            try {
                k.blocks.emplace_back(length, block);
                k.bytes += length;
                return;
            } catch (...) {  // no room to note it: unmapped below
            }
        }
    }
    ::munmap(block, length);
}

}  // namespace kelvo::sheaf::detail
