/*
 * Implements the pool of 2 MiB pages over a table of system-call pointers, which tests can
 * replace. The constructor's probe decides once whether the pool maps pages or uses heap blocks
 * only. allocatePage pops the intrusive free list under the spin lock and falls back to
 * allocFromOS; deallocatePage pushes with a compare-and-swap. Every page obtained is entered in
 * origins_, which releaseToSystem consults to pick unmap or free and then erases, so each page is
 * released at most once.
 */
#include "runtime/memory/page_pool.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <unordered_set>

#include "runtime/memory/page_pool_access.hpp"

namespace kelvo::memory {
namespace detail {

namespace {
void* sysMap(std::size_t bytes, int flags) { return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0); }
int sysAdvise(void* addr, std::size_t bytes, int advice) { return ::madvise(addr, bytes, advice); }
int sysUnmap(void* addr, std::size_t bytes) { return ::munmap(addr, bytes); }
void* sysAlignedAlloc(std::size_t alignment, std::size_t bytes) { return std::aligned_alloc(alignment, bytes); }
void* sysHeapAlloc(std::size_t bytes) { return std::malloc(bytes); }
void sysHeapFree(void* p) { std::free(p); }
}  // namespace

const SystemMemory& realSystemMemory() noexcept {
    // Built on the first call and shared by every pool over the real calls; sys_ keeps a reference
    // to it, so it must outlive them.
    static const SystemMemory sys{sysMap, sysAdvise, sysUnmap, sysAlignedAlloc, sysHeapAlloc, sysHeapFree};
    return sys;
}

std::atomic<void (*)()> PagePoolAccess::pop_pause{nullptr};

}  // namespace detail

namespace {

void* const kMapFailed = MAP_FAILED;

// Releases the pool's free pages when the process exits; the pool itself
// stays alive for any later return.
struct ExitRelease {
    GlobalPagePool* pool;
    ~ExitRelease();
};

}  // namespace

GlobalPagePool& GlobalPagePool::instance() {
    // Allocated with new and never deleted, so it outlives other statics; release is constructed
    // after it, so its destructor frees the listed pages at exit.
    static GlobalPagePool* pool = new GlobalPagePool(detail::realSystemMemory());
    static ExitRelease release{pool};
    (void)release;
    return *pool;
}

namespace {
ExitRelease::~ExitRelease() { detail::PagePoolAccess::releaseFreePages(*pool); }
}  // namespace

GlobalPagePool::GlobalPagePool(const detail::SystemMemory& sys) : sys_(sys) {
    // The probe sets can_map_ for the pool's whole life and, on success, becomes the first free
    // page with a null link.
    void* page = sys_.map(kPageSize, MAP_PRIVATE | MAP_ANONYMOUS);
    if (page == kMapFailed) {
        page = sys_.map(kPageSize, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB);
        if (page == kMapFailed) page = nullptr;
    } else if (page != nullptr) {
        sys_.advise(page, kPageSize, MADV_HUGEPAGE);
    }
    if (page == nullptr) return;  // never maps again: heap pages only
    can_map_ = true;
    record(page, Origin::Mapped);
    *static_cast<void**>(page) = nullptr;
    head_.store(page);
}

GlobalPagePool::~GlobalPagePool() { releaseFreePages(); }

void GlobalPagePool::record(void* page, Origin origin) {
    std::lock_guard<std::mutex> lock(origins_lock_);
    origins_.emplace(page, origin);
}

void* GlobalPagePool::mapPage() {
    void* page = sys_.map(kPageSize, MAP_PRIVATE | MAP_ANONYMOUS);
    if (page != kMapFailed && page != nullptr) {
        sys_.advise(page, kPageSize, MADV_HUGEPAGE);
        return page;
    }
    // Only MAP_FAILED tries explicit huge pages; a null plain mapping gives up at once, and a
    // huge-page mapping gets no advice.
    if (page == kMapFailed) {
        page = sys_.map(kPageSize, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB);
        if (page != kMapFailed && page != nullptr) return page;
    }
    return nullptr;
}

void* GlobalPagePool::allocFromOS() {
    if (can_map_) {
        if (void* page = mapPage()) {
            record(page, Origin::Mapped);
            mapped_pages_.fetch_add(1);
            return page;
        }
    }
    // aligned_alloc keeps the 2 MiB alignment and malloc does not promise it; both are recorded as
    // Heap so that release frees them instead of unmapping.
    void* page = sys_.alignedAlloc(kPageSize, kPageSize);
    if (page == nullptr) page = sys_.heapAlloc(kPageSize);
    if (page != nullptr) record(page, Origin::Heap);
    return page;
}

void* GlobalPagePool::allocatePage() {
    if (!released_.load(std::memory_order_acquire)) {
        std::lock_guard<PopLock> lock(pop_lock_);
        void* page = head_.load(std::memory_order_acquire);
        while (page != nullptr) {
            void* next = *static_cast<void* const*>(page);
            if (auto pause = detail::PagePoolAccess::pop_pause.load()) pause();
            // Only pushes can run beside this pop: when one lands, the swap
            // fails and the pop retries from the new head.
            if (head_.compare_exchange_weak(page, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
                pages_out_.fetch_add(1);
                return page;
            }
        }
    }
    void* page = allocFromOS();
    if (page != nullptr) pages_out_.fetch_add(1);
    return page;
}

void GlobalPagePool::deallocatePage(void* page) {
    if (page == nullptr) return;
    if (released_.load(std::memory_order_acquire)) {
        releaseToSystem(page);
    } else {
        // The old head goes into the page's first word, which is the list link of a free page; a
        // failed swap reloads head and writes the link again.
        void* head = head_.load(std::memory_order_relaxed);
        do {
            *static_cast<void**>(page) = head;
        } while (!head_.compare_exchange_weak(head, page, std::memory_order_release, std::memory_order_relaxed));
    }
    pages_out_.fetch_sub(1);
}

void GlobalPagePool::releaseToSystem(void* page) {
    Origin origin;
    {
        std::lock_guard<std::mutex> lock(origins_lock_);
        const auto it = origins_.find(page);
        if (it == origins_.end()) return;  // not ours: never released
        origin = it->second;
        origins_.erase(it);
    }
    // The system call runs outside origins_lock_; the entry is already erased, so a second return
    // of the page releases nothing.
    if (origin == Origin::Mapped)
        sys_.unmap(page, kPageSize);
    else
        sys_.heapFree(page);
}

void GlobalPagePool::releaseFreePages() {
    // A second call returns at once; taking pop_lock_ waits out any pop in progress before the
    // list is detached.
    if (released_.exchange(true)) return;
    std::lock_guard<PopLock> pop(pop_lock_);
    void* page = head_.exchange(nullptr);
    std::size_t budget;
    {
        std::lock_guard<std::mutex> lock(origins_lock_);
        budget = origins_.size();
    }
    std::unordered_set<void*> seen;
    // At most one step per page ever obtained; a page seen twice (a cycle
    // made by a double return) or unknown to the pool ends the walk.
    while (page != nullptr && budget-- > 0) {
        {
            std::lock_guard<std::mutex> lock(origins_lock_);
            if (origins_.find(page) == origins_.end()) break;
        }
        if (!seen.insert(page).second) break;
        // Read before the release, because a freed or unmapped page can no longer be read.
        void* next = *static_cast<void* const*>(page);
        releaseToSystem(page);
        page = next;
    }
}

}  // namespace kelvo::memory
