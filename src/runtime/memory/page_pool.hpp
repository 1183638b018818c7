#pragma once
// The process-wide pool of 2 MiB pages.
//
// Pages come from the system in this order of preference: an anonymous
// mapping with transparent huge-page advice, an anonymous mapping with
// explicit huge pages (only after the first kind failed), an aligned heap
// block, a plain heap block.  A returned page goes on an intrusive free list
// (last in, first out) and is handed out again; nothing goes back to the
// system before process exit, when every free page is released the way it
// was obtained.
//
// Returning pushes without a lock; taking serialises the (rare) pops behind a
// tiny lock, so a page taken and returned by other threads between a pop's
// read of its link and its swap can never corrupt the list.  Every page the
// pool obtains is recorded with its origin, so the exit walk releases each
// free page at most once and never follows more links than pages exist, even
// when a caller broke the list by returning a page twice.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelvo::memory {

namespace detail {

/// The system calls behind the page pool, replaceable in C++ tests so that
/// every mapping path can be exercised (never reachable from Python).
struct SystemMemory {
    void* (*map)(std::size_t bytes, int flags);  ///< mmap(nullptr, bytes, RW, flags, -1, 0)
    int (*advise)(void* addr, std::size_t bytes, int advice);
    int (*unmap)(void* addr, std::size_t bytes);
    void* (*alignedAlloc)(std::size_t alignment, std::size_t bytes);
    void* (*heapAlloc)(std::size_t bytes);
    void (*heapFree)(void* p);
};
/// The real system calls.
const SystemMemory& realSystemMemory() noexcept;
class PagePoolAccess;

}  // namespace detail

class GlobalPagePool {
public:
    static constexpr std::uint64_t kPageSize = 2097152;

    /// The one process-wide pool, built on first use.  It is never destroyed
    /// (so a page returned by another static's destructor is safe); its free
    /// pages are released at process exit.
    static GlobalPagePool& instance();

    /// One 2 MiB page, or null when no memory could be had.
    void* allocatePage();
    /// Puts a page from allocatePage back on the free list; null is ignored.
    /// Each page must be returned exactly once.  After the exit release a
    /// returned page goes straight back to the system.
    void deallocatePage(void* page);

    std::uint64_t pagesAllocated() const noexcept { return pages_out_.load(); }
    std::uint64_t hugetlbPagesAllocated() const noexcept { return mapped_pages_.load(); }
    std::uint64_t pageSize() const noexcept { return kPageSize; }

    GlobalPagePool(const GlobalPagePool&) = delete;
    GlobalPagePool& operator=(const GlobalPagePool&) = delete;

private:
    friend class detail::PagePoolAccess;
    enum class Origin : std::uint8_t { Mapped, Heap };

    explicit GlobalPagePool(const detail::SystemMemory& sys);
    ~GlobalPagePool();

    void* mapPage();  // both mapping kinds, in order; null when both fail
    void* allocFromOS();
    void record(void* page, Origin origin);
    void releaseToSystem(void* page);
    /// Releases every free page (the exit walk); later returns go straight
    /// to the system.
    void releaseFreePages();

    std::atomic<void*> head_{nullptr};
    std::atomic<std::uint64_t> pages_out_{0};
    std::atomic<std::uint64_t> mapped_pages_{0};
    bool can_map_ = false;

    const detail::SystemMemory& sys_;
    // Pops hold this for a handful of instructions: a spin lock is cheaper
    // than a mutex there.
    struct PopLock {
        std::atomic_flag held = ATOMIC_FLAG_INIT;
        void lock() noexcept {
            for (unsigned spins = 0; held.test_and_set(std::memory_order_acquire); ++spins)
                if (spins >= 64) std::this_thread::yield();  // the holder may be descheduled
        }
        void unlock() noexcept { held.clear(std::memory_order_release); }
    } pop_lock_;
    std::mutex origins_lock_;
    std::unordered_map<void*, Origin> origins_;  // every page ever obtained
    std::atomic<bool> released_{false};
};

}  // namespace kelvo::memory
