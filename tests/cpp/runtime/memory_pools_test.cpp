// Allocation counters, the page pool and the pools and allocators.  ctest
// runs every test in a process of its own, so each starts from fresh
// counters and a fresh process-wide page pool.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/memory/allocators.hpp"
#include "runtime/memory/memory_stats.hpp"
#include "runtime/memory/page_pool.hpp"
#include "runtime/memory/page_pool_access.hpp"

using namespace kelvo::memory;
using kelvo::memory::detail::PagePoolAccess;
using kelvo::memory::detail::SystemMemory;

namespace {

// The pool's page size, used for the page-sized fills and for the block sizes that straddle a page
// boundary.
constexpr std::uint64_t kPage = GlobalPagePool::kPageSize;
// The top of the 64-bit range, where the byte counters and estimates saturate.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A snapshot of the four global counters, so a test can compare deltas around one call.
struct Counters {
    std::uint64_t allocs, frees, current, peak;
    static Counters now() {
        return {getGlobalAllocationCount(), getGlobalDeallocationCount(), getGlobalCurrentBytes(),
                getGlobalPeakBytes()};
    }
};

}  // namespace

// Peak is the highest current value reached: 100 after the allocation. Current is 100 - 40 = 60.
// The slab diagnostic count is expected to equal the allocation count.
TEST(MemoryStats, CountersFollowTheirDefinitions) {
    resetGlobalMemoryStats();
    trackAllocEvent(100);
    trackFreeEvent(40);
    EXPECT_EQ(getGlobalAllocationCount(), 1u);
    EXPECT_EQ(getGlobalDeallocationCount(), 1u);
    EXPECT_EQ(getGlobalCurrentBytes(), 60u);
    EXPECT_EQ(getGlobalPeakBytes(), 100u);
    EXPECT_EQ(getSlabAllocatorDiagnosticCount(), getGlobalAllocationCount());
}

// Current bytes saturate at both ends instead of wrapping; the event counts
// still count every call.
TEST(MemoryStats, CurrentBytesSaturate) {
    // Worked trace of current: a free of 10 from 0 stays 0; +20 gives 20; a free of 25 clamps to
    // 0; +(2^64 - 6) gives kMax - 5; +100 clamps at kMax; a free of 1 gives kMax - 1; a free of
    // kMax gives 0. Peak keeps kMax once reached.
    resetGlobalMemoryStats();
    struct Step {
        bool alloc;
        std::uint64_t bytes;
        std::uint64_t current, peak;
    };
    const Step steps[] = {
        {false, 10, 0, 0},  // more freed than counted: 0, not 2^64 - 10
        {true, 20, 20, 20},       {false, 25, 0, 20},         {true, kMax - 5, kMax - 5, kMax - 5},
        {true, 100, kMax, kMax},  // past 2^64 - 1: stays there
        {true, kMax, kMax, kMax}, {false, 1, kMax - 1, kMax}, {false, kMax, 0, kMax},
    };
    // Counts every step, whatever its kind, so the event counters can be checked against it at the
    // end.
    std::uint64_t calls = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(calls);
        s.alloc ? trackAllocEvent(s.bytes) : trackFreeEvent(s.bytes);
        ++calls;
        EXPECT_EQ(getGlobalCurrentBytes(), s.current);
        EXPECT_EQ(getGlobalPeakBytes(), s.peak);
    }
    // Eight calls in total: saturated steps still count as events.
    EXPECT_EQ(getGlobalAllocationCount() + getGlobalDeallocationCount(), calls);
}

// The reference below gives the rule: slabs = ceil(objects / capacity), rounded up to whole slabs,
// times (object size + 8). For 1000, 24, 256: 4 slabs hold 1024 objects at 32 bytes each, 32768. A
// capacity of 0 or 0 objects gives 0; 1 object of size 0 still fills one slab of 256 * 8 = 2048.
TEST(MemoryStats, OverheadEstimate) {
    EXPECT_EQ(estimateMemoryOverhead(1000, 24, 256), 32768u);
    EXPECT_EQ(estimateMemoryOverhead(5, 100, 0), 0u);
    EXPECT_EQ(estimateMemoryOverhead(0, 24, 256), 0u);
    EXPECT_EQ(estimateMemoryOverhead(1, 0, 256), 2048u);
    // Beyond 64 bits the estimate saturates; the reference is exact in
    // 128-bit arithmetic (slabs * capacity < 2^65, so only the last product
    // needs an overflow test of its own).
    const std::uint64_t cases[][3] = {
        {std::uint64_t{1} << 63, 2, 256},
        {kMax, 8, 1},
        {kMax, kMax, 1},
        {1, kMax, 256},
        {1, kMax - 7, 1},
        {kMax, 0, kMax},
        {kMax - 1, 0, kMax},
        {std::uint64_t{1} << 32, 8, 1u << 20},
        {(std::uint64_t{1} << 59) - 1, 24, 16},
        {1000, 24, 256},
        {kMax, 1, 2},
        {0, kMax, 7},
    };
    for (const auto& c : cases) {
        // Done in 128 bits, so adding capacity - 1 to the object count cannot wrap even for kMax.
        const unsigned __int128 slabs = (static_cast<unsigned __int128>(c[0]) + c[2] - 1) / c[2];
        const unsigned __int128 objects = slabs * c[2];
        const unsigned __int128 per_object = static_cast<unsigned __int128>(c[1]) + 8;
        const unsigned __int128 limit = kMax;
        // Comparing against limit / per_object detects a product above 2^64 - 1 without forming
        // it, which would wrap for the largest inputs.
        const std::uint64_t want =
            objects > limit / per_object ? kMax : static_cast<std::uint64_t>(std::min(objects * per_object, limit));
        EXPECT_EQ(estimateMemoryOverhead(c[0], c[1], c[2]), want) << c[0] << " " << c[1] << " " << c[2];
    }
    // 2^63 objects at 10 bytes each is past the range, so the estimate saturates.
    EXPECT_EQ(estimateMemoryOverhead(std::uint64_t{1} << 63, 2, 256), kMax);
    EXPECT_EQ(estimateMemoryOverhead(kMax, 8, 1), kMax);
    // 2^32 objects fill exactly 2^12 slabs of 2^20, at 16 bytes each: 2^36.
    EXPECT_EQ(estimateMemoryOverhead(std::uint64_t{1} << 32, 8, 1u << 20), (std::uint64_t{1} << 32) * 16);
}

// Six threads each make 20000 allocations of t + 1 bytes and free on odd rounds, 10000 frees. Each
// thread nets 10000 * (t + 1), and 1 + ... + 6 = 21 gives 210000. Exact totals show that no
// concurrent update was lost.
TEST(MemoryStatsConcurrency, ExactCountsFromManyThreads) {
    resetGlobalMemoryStats();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20000; ++i) {
                trackAllocEvent(static_cast<std::uint64_t>(t + 1));
                if (i % 2) trackFreeEvent(static_cast<std::uint64_t>(t + 1));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(getGlobalAllocationCount(), 6u * 20000);
    EXPECT_EQ(getGlobalDeallocationCount(), 6u * 10000);
    EXPECT_EQ(getGlobalCurrentBytes(), 10000u * (1 + 2 + 3 + 4 + 5 + 6));
    EXPECT_GE(getGlobalPeakBytes(), getGlobalCurrentBytes());
}

// ---------------------------------------------------------------------------
// Page pool

// Frees racing past the allocations never wrap current bytes, and
// saturation loses nothing while the count stays in range.
TEST(MemoryStatsConcurrency, CurrentBytesNeverWrapUnderRacingFrees) {
    // Threads 1 and 3 free 3 bytes per call, while 0 and 2 allocate 2, so frees outrun allocations
    // and current keeps hitting 0. A value above 160000 could only come from wrapping below 0.
    resetGlobalMemoryStats();
    std::atomic<bool> wrapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t % 2) {
                    trackFreeEvent(3);
                } else {
                    trackAllocEvent(2);
                }
                // Checked after every call, so even a brief wrap seen by any thread is caught.
                if (getGlobalCurrentBytes() > 4u * 20000u * 2u) wrapped = true;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrapped.load());
    // Only 2 * 20000 * 2 = 80000 bytes were ever allocated, so current cannot exceed that.
    EXPECT_LE(getGlobalCurrentBytes(), 2u * 2u * 20000u);
    EXPECT_EQ(getGlobalAllocationCount(), 2u * 20000u);
    EXPECT_EQ(getGlobalDeallocationCount(), 2u * 20000u);
    // Allocations alone add up exactly.
    resetGlobalMemoryStats();
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) trackAllocEvent(5);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(getGlobalCurrentBytes(), 4u * 20000u * 5u);
}

// Depends on a fresh process, where the pool has handed out nothing yet. pagesAllocated counts
// pages held by callers; hugetlbPagesAllocated counts pages obtained by new mappings after the
// constructor's page.
TEST(PagePool, FreshProcessSequenceAndLifo) {
    GlobalPagePool& pool = GlobalPagePool::instance();
    EXPECT_EQ(&pool, &GlobalPagePool::instance());
    EXPECT_EQ(pool.pageSize(), kPage);
    EXPECT_EQ(pool.pagesAllocated(), 0u);
    EXPECT_EQ(pool.hugetlbPagesAllocated(), 0u);
    void* first = pool.allocatePage();  // the constructor's page
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.pagesAllocated(), 1u);
    EXPECT_EQ(pool.hugetlbPagesAllocated(), 0u);
    void* second = pool.allocatePage();  // a new mapping
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pool.pagesAllocated(), 2u);
    EXPECT_EQ(pool.hugetlbPagesAllocated(), 1u);
    // Writing the whole page shows that the pointer heads kPage usable bytes.
    std::memset(second, 0xab, kPage);
    pool.deallocatePage(first);
    pool.deallocatePage(second);
    EXPECT_EQ(pool.pagesAllocated(), 0u);
    // Returned pages are reused, the most recently returned first.
    EXPECT_EQ(pool.allocatePage(), second);  // last in, first out
    EXPECT_EQ(pool.allocatePage(), first);
    // A null return changes nothing: both reused pages are still counted as held.
    pool.deallocatePage(nullptr);
    EXPECT_EQ(pool.pagesAllocated(), 2u);
    // Both pages go back to the pool so its own release at exit finds them.
    pool.deallocatePage(first);
    pool.deallocatePage(second);
}

namespace fake {
// A system whose two mapping kinds and heap can each be made to fail; the
// pages it hands out are real memory.
int fail_map = 0, fail_hugetlb = 0, null_map = 0, fail_aligned = 0;
// Call counters checked after each case.
int maps = 0, hugetlb_maps = 0, advices = 0, unmaps = 0, aligned = 0, plain = 0, frees = 0;
// Called before each case, so failure switches and counts never carry over between rows.
void reset() {
    fail_map = fail_hugetlb = null_map = fail_aligned = 0;
    maps = hugetlb_maps = advices = unmaps = aligned = plain = frees = 0;
}
// A huge-page request counts and fails on its own switch. A plain mapping can fail with MAP_FAILED
// or return null. Success hands out real 4096-aligned heap memory, which unmap frees.
void* map(std::size_t bytes, int flags) {
    if (flags & MAP_HUGETLB) {
        ++hugetlb_maps;
        if (fail_hugetlb) return MAP_FAILED;
    } else {
        ++maps;
        if (null_map) return nullptr;
        if (fail_map) return MAP_FAILED;
    }
    return std::aligned_alloc(4096, bytes);
}
// Every advice must be MADV_HUGEPAGE. Returning -1 checks that the pool carries on after a
// refusal.
int advise(void*, std::size_t, int advice) {
    EXPECT_EQ(advice, MADV_HUGEPAGE);
    ++advices;
    return -1;  // a refused advice is ignored
}
// Pairs with map: mapped pages came from aligned_alloc, so unmapping frees them.
int unmap(void* p, std::size_t) {
    ++unmaps;
    std::free(p);
    return 0;
}
// Fails on request, so the pool's fallback to the plain heap can be reached.
void* alignedAlloc(std::size_t a, std::size_t b) {
    ++aligned;
    return fail_aligned ? nullptr : std::aligned_alloc(a, b);
}
void* heapAlloc(std::size_t b) {
    ++plain;
    return std::malloc(b);
}
void heapFree(void* p) {
    ++frees;
    std::free(p);
}
// Hands the fakes to the pool in place of the real system calls.
const SystemMemory sys{map, advise, unmap, alignedAlloc, heapAlloc, heapFree};
}  // namespace fake

// Each row sets which fake calls fail and the calls the pool is expected to make for two pages,
// the first of them its constructor's page. A null plain mapping leads to no huge-page attempt,
// only aligned heap pages.
TEST(PagePool, EveryMappingPath) {
    struct Case {
        const char* name;
        int fail_map, fail_hugetlb, null_map, fail_aligned;
        std::uint64_t mapped_after_two;  // hugetlbPagesAllocated after two pages
        int advices, hugetlb_maps, aligned, plain;
    };
    const Case cases[] = {
        {"transparent huge pages", 0, 0, 0, 0, 1, 2, 0, 0, 0},
        {"explicit huge pages after a failed mapping", 1, 0, 0, 0, 1, 0, 2, 0, 0},
        {"no mapping: aligned heap pages only", 1, 1, 0, 0, 0, 0, 1, 2, 0},
        {"a null mapping stops mapping for good", 0, 0, 1, 0, 0, 0, 0, 2, 0},
        {"plain heap when aligned allocation fails", 1, 1, 0, 1, 0, 0, 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::fail_map = c.fail_map;
        fake::fail_hugetlb = c.fail_hugetlb;
        fake::null_map = c.null_map;
        fake::fail_aligned = c.fail_aligned;
        {
            // The inner scope destroys this pool before the release counts below are checked.
            auto pool = PagePoolAccess::make(fake::sys);
            void* a = pool->allocatePage();
            void* b = pool->allocatePage();
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(pool->hugetlbPagesAllocated(), c.mapped_after_two);
            EXPECT_EQ(fake::advices, c.advices);
            EXPECT_EQ(fake::hugetlb_maps, c.hugetlb_maps);
            EXPECT_EQ(fake::aligned, c.aligned);
            EXPECT_EQ(fake::plain, c.plain);
            pool->deallocatePage(a);
            pool->deallocatePage(b);
        }
        // Released by origin at the end: every page exactly once.
        const int obtained_mapped =
            static_cast<int>(c.mapped_after_two) + ((c.fail_map && c.fail_hugetlb) || c.null_map ? 0 : 1);
        EXPECT_EQ(fake::unmaps, obtained_mapped);
        EXPECT_EQ(fake::frees, 2 - obtained_mapped);
    }
}

// Runs in a child process: 64 pages are returned, then pages[5] again, which closes a cycle in the
// free list. The pool's release at exit must still finish and exit with status 0. The alarm turns
// an endless walk into a signal death that fails the expectation.
TEST(PagePool, ExitWalkSurvivesADoubleReturn) {
    EXPECT_EXIT(
        {
            alarm(20);  // a walk that never ends fails by SIGALRM instead of hanging
            GlobalPagePool& pool = GlobalPagePool::instance();
            std::vector<void*> pages;
            for (int i = 0; i < 64; ++i) pages.push_back(pool.allocatePage());
            for (void* p : pages) pool.deallocatePage(p);
            pool.deallocatePage(pages[5]);  // a caller's double return makes a cycle
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
// Returns its page to the process-wide pool from its destructor, which runs during static
// destruction.
struct LateReturn {
    void* page = nullptr;
    ~LateReturn() { GlobalPagePool::instance().deallocatePage(page); }
};
}  // namespace

// late is constructed before the pool instance is first used, so it is destroyed after the pool's
// exit release. Its late return, of a page that was written to, must not crash the exit.
TEST(PagePool, LateReturnFromAStaticDestructor) {
    EXPECT_EXIT(
        {
            alarm(20);
            static LateReturn late;  // constructed before the pool: destroyed after its exit release
            late.page = GlobalPagePool::instance().allocatePage();
            std::memset(late.page, 1, kPage);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PagePoolConcurrency, NoPageHasTwoOwners) {
    // A private pool over the real system memory, so the process-wide pool's state is left
    // untouched.
    auto pool = PagePoolAccess::make(kelvo::memory::detail::realSystemMemory());
    // Seed a few pages so that pops mostly hit the list.
    std::vector<void*> seed;
    for (int i = 0; i < 4; ++i) seed.push_back(pool->allocatePage());
    for (void* p : seed) pool->deallocatePage(p);
    // Yields inside each pop to widen the window in which two threads could take the same page.
    PagePoolAccess::pop_pause.store([] { std::this_thread::yield(); });
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    const int kThreads = 6, kRounds = 40000;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds && !bad.load(); ++i) {
                auto* page = static_cast<std::uint64_t*>(pool->allocatePage());
                if (page == nullptr) {
                    bad = true;
                    break;
                }
                // Thread in the high 32 bits, round in the low ones: t = 2, i = 5 gives
                // 0x0000000200000005. Marks are written at two offsets of the page; a second owner
                // would overwrite at least one of them before the check.
                const std::uint64_t mark = (static_cast<std::uint64_t>(t) << 32) | static_cast<std::uint64_t>(i);
                page[8] = mark;
                page[4096] = mark;
                std::this_thread::yield();
                if (page[8] != mark || page[4096] != mark) bad = true;
                pool->deallocatePage(page);
            }
        });
    for (auto& th : threads) th.join();
    // The hook is static, so it is cleared before later tests run.
    PagePoolAccess::pop_pause.store(nullptr);
    EXPECT_FALSE(bad.load());
    // Every page taken was returned, so none is still counted as held.
    EXPECT_EQ(pool->pagesAllocated(), 0u);
}

// ---------------------------------------------------------------------------
// RawArrayPool

TEST(RawArrayPool, BumpAllocationAndGrowth) {
    resetGlobalMemoryStats();
    // A request for 100 bytes is rounded up to a first chunk of 128, which is counted at once in
    // the global bytes.
    RawArrayPool pool(100, false);
    EXPECT_EQ(getGlobalCurrentBytes(), 128u);
    auto* a = static_cast<char*>(pool.allocate(64));
    auto* b = static_cast<char*>(pool.allocate(64));
    EXPECT_EQ(b, a + 64);
    // 128 bytes are used up by a and b, so a third block needs a second chunk of 256, counted in
    // the global bytes too.
    auto* c = static_cast<char*>(pool.allocate(64));  // a new chunk of 256 bytes
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c >= a && c < a + 128);
    EXPECT_EQ(pool.totalAllocated(), 192u);
    EXPECT_EQ(getGlobalCurrentBytes(), 128u + 256u);
    // c starts its chunk, so c + 255 is its last byte and c + 256 lies outside it.
    EXPECT_TRUE(pool.owns(c + 255));
    EXPECT_FALSE(pool.owns(c + 256));
    // allocate(0) is the fill position and counts nothing.
    EXPECT_EQ(pool.allocate(0), c + 64);
    EXPECT_EQ(pool.totalAllocated(), 192u);
    // Deallocation subtracts what allocate counted.
    void* one = pool.allocate(1);
    EXPECT_EQ(pool.totalAllocated(), 256u);
    pool.deallocate(one, 1);
    EXPECT_EQ(pool.totalAllocated(), 192u);
    const std::uint64_t peak = pool.peakUtilization();
    // Reset zeroes the total but keeps the peak, and hands out the first chunk again from its
    // start.
    pool.reset();
    EXPECT_EQ(pool.totalAllocated(), 0u);
    EXPECT_EQ(pool.peakUtilization(), peak);
    EXPECT_EQ(pool.allocate(64), a);  // the first chunk again
}

// The pool keeps no record per block: deallocate refuses a size whose block
// would run past what was handed out from the pointer's chunk, a pointer in
// no chunk, and any size above the total; each refusal leaves the total as
// it was, so it never wraps.
TEST(RawArrayPool, DeallocateRefusesSizesThatDoNotFit) {
    RawArrayPool pool(1024, false);
    auto* a = static_cast<char*>(pool.allocate(64));
    ASSERT_NE(a, nullptr);
    struct Refused {
        void* ptr;
        std::uint64_t bytes;
    };
    int outside = 0;
    // Refused, in order: more than the 64 bytes out; 65, which rounds to 128 and runs past the 64
    // handed out from a; a block starting at the fill position; kMax; a pointer in no chunk; null;
    // and one past the chunk's end.
    for (const Refused& r : {Refused{a, 1000}, Refused{a, 65}, Refused{a + 64, 1}, Refused{a, kMax},
                             Refused{&outside, 0}, Refused{nullptr, 0}, Refused{a + 1024, 0}}) {
        SCOPED_TRACE(r.bytes);
        EXPECT_THROW(pool.deallocate(r.ptr, r.bytes), std::invalid_argument);
        EXPECT_EQ(pool.totalAllocated(), 64u);
    }
    // 100 rounds to 128 and is placed right after a; returning 129 would need 192 bytes from b and
    // runs past the fill position.
    auto* b = static_cast<char*>(pool.allocate(100));  // 128 bytes right after a
    ASSERT_EQ(b, a + 64);
    EXPECT_THROW(pool.deallocate(b, 129), std::invalid_argument);
    pool.deallocate(b, 100);
    EXPECT_EQ(pool.totalAllocated(), 64u);
    pool.deallocate(a + 64, 0);  // the fill position holds an empty block
    // 1 rounds to 64, so this returns all of a.
    pool.deallocate(a, 1);
    EXPECT_EQ(pool.totalAllocated(), 0u);
    // Returning a block twice would take the total below 0: refused.
    try {
        pool.deallocate(a, 64);
        ADD_FAILURE() << "a second return was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RawArrayPool::deallocate: bytes (64) exceeds the bytes still allocated (0)");
    }
    EXPECT_EQ(pool.totalAllocated(), 0u);
    // A block of a later chunk is checked against that chunk.
    auto* big = static_cast<char*>(pool.allocate(4096));
    ASSERT_NE(big, nullptr);
    EXPECT_THROW(pool.deallocate(big, 4097), std::invalid_argument);
    pool.deallocate(big, 4096);
    EXPECT_EQ(pool.totalAllocated(), 0u);
    // The highest total was this single 4096-byte block.
    EXPECT_EQ(pool.peakUtilization(), 4096u);
}

TEST(RawArrayPool, SizeArithmetic) {
    resetGlobalMemoryStats();
    {
        // Size 0 allocates no chunk, so allocate(0) has no fill position and returns null.
        RawArrayPool empty(0, false);  // takes no memory
        EXPECT_EQ(getGlobalCurrentBytes(), 0u);
        EXPECT_EQ(empty.allocate(0), nullptr);
        void* p = empty.allocate(100);  // a chunk of exactly the rounded size
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(getGlobalCurrentBytes(), 128u);
        // kMax rounded up to a multiple of 64 wraps, so the pool refuses it. kMax - 100 rounds
        // without wrapping, but the memory cannot be obtained; neither failure changes the total.
        EXPECT_EQ(empty.allocate(kMax), nullptr);        // rounding overflows
        EXPECT_EQ(empty.allocate(kMax - 100), nullptr);  // no such memory
        EXPECT_EQ(empty.totalAllocated(), 128u);
    }
    // Destroying the pool gave its chunk back, so the global bytes return to 0.
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);
    // A first chunk this large cannot be obtained, so the constructor throws instead of returning
    // an empty pool.
    EXPECT_THROW(RawArrayPool(kMax - 10, false), std::bad_alloc);
    EXPECT_THROW(RawArrayPool(std::uint64_t{1} << 62, false), std::bad_alloc);
}

TEST(RawArrayPool, HugePageChunksNeverOverrun) {
    GlobalPagePool& pages = GlobalPagePool::instance();
    const std::uint64_t before = pages.pagesAllocated();
    {
        // With huge pages on, the first chunk is one pool page however many bytes were requested.
        RawArrayPool pool(67108864, true);  // one 2 MiB page, whatever was asked
        EXPECT_EQ(pages.pagesAllocated(), before + 1);
        // Sizes of one page and more force further chunks; each block must lie wholly inside its
        // chunk, which the full fill and the owns() checks on both ends confirm.
        for (std::uint64_t size : {std::uint64_t{1} << 20, kPage, kPage + 64, 3 * kPage, std::uint64_t{100}}) {
            auto* p = static_cast<unsigned char*>(pool.allocate(size));
            ASSERT_NE(p, nullptr) << size;
            std::memset(p, 0x5a, size);  // every byte belongs to the block (ASan checks heap chunks)
            EXPECT_TRUE(pool.owns(p) && pool.owns(p + size - 1));
        }
        RawArrayPool small(4096, true);                 // below one page: heap
        // Only the growth of pool took another page; small, being below one page, uses the heap.
        EXPECT_EQ(pages.pagesAllocated(), before + 2);  // only the second chunk of `pool` added a page
    }
    // Destroying both pools returned every page they took.
    EXPECT_EQ(pages.pagesAllocated(), before);
}

TEST(RawArrayPoolConcurrency, DisjointBlocksWhileChunksGrow) {
    // A 256-byte first chunk, so concurrent requests of up to 300 bytes keep forcing new chunks.
    RawArrayPool pool(256, false);
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::pair<unsigned char*, std::size_t>> mine;
            for (int i = 0; i < 3000; ++i) {
                // Deterministic sizes from 1 to 300 bytes that differ between threads.
                const std::size_t size = 1 + static_cast<std::size_t>((i * 37 + t * 11) % 300);
                auto* p = static_cast<unsigned char*>(pool.allocate(size));
                if (p == nullptr) {
                    bad = true;
                    return;
                }
                std::memset(p, t + 1, size);
                mine.emplace_back(p, size);
            }
            // Each thread checks its own blocks only after all its allocations: an overlap with
            // another thread's block would have overwritten a byte.
            for (auto [p, size] : mine)
                for (std::size_t k = 0; k < size; ++k)
                    if (p[k] != t + 1) bad = true;
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad.load());
    EXPECT_GE(pool.peakUtilization(), pool.totalAllocated());
}

// Threads return their blocks (and try one size too large each time) while
// others allocate: the total ends at exactly what is still out.
TEST(RawArrayPoolConcurrency, ReturnsWhileOthersAllocate) {
    RawArrayPool pool(256, false);
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> kept{0};
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes are multiples of 64 (64 to 320), so no rounding changes what is returned.
                const std::uint64_t size = 64 * (1 + static_cast<std::uint64_t>((i + t) % 5));
                void* p = pool.allocate(size);
                if (p == nullptr) return;
                // Rounds with i % 3 == 0 keep their blocks: 667 of the 2000 rounds, since i runs
                // from 0 to 1999.
                if (i % 3 == 0) {
                    kept += size;
                    continue;
                }
                try {
                    // An oversized return must be refused and leave the total unchanged before the
                    // real return.
                    pool.deallocate(p, kMax - 64);
                } catch (const std::invalid_argument&) {
                    ++refused;
                }
                pool.deallocate(p, size);
            }
        });
    for (auto& th : threads) th.join();
    // One refusal for each of the 1333 returned blocks per thread, 5332 in all.
    EXPECT_EQ(refused.load(), 4 * (2000 - 667));
    EXPECT_EQ(pool.totalAllocated(), kept.load());
}

// ---------------------------------------------------------------------------
// NumaAwareAllocator and SizeClassAllocator

TEST(NumaAwareAllocator, AlignedBlocksAndSymmetricCounters) {
    resetGlobalMemoryStats();
    NumaAwareAllocator alloc;
    // The preferred node starts at -1 until one is set.
    EXPECT_EQ(alloc.getPreferredNode(), -1);
    alloc.setPreferredNode(3);
    EXPECT_EQ(alloc.getPreferredNode(), 3);
    for (std::uint64_t alignment = 1; alignment <= 4096; alignment *= 2) {
        SCOPED_TRACE(alignment);
        const Counters before = Counters::now();
        auto* p = static_cast<unsigned char*>(alloc.allocate(1000, alignment));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
        std::memset(p, 0x11, 1000);
        // Alignments up to 16 count exactly the requested 1000 bytes. Larger ones count 1000 +
        // alignment + 8, the padding and a header; for 64 that is 1072.
        const std::uint64_t counted = alignment <= 16 ? 1000 : 1000 + alignment + 8;
        EXPECT_EQ(getGlobalCurrentBytes() - before.current, counted);
        // The size passed here is 1, yet the counters return exactly to their earlier value,
        // because the header records what was counted.
        alloc.deallocate(p, 1);  // the header knows what was counted
        EXPECT_EQ(getGlobalCurrentBytes(), before.current);
    }
    // 0, 3 and 24 are not powers of two, so each request is refused.
    for (std::uint64_t bad : {0u, 3u, 24u}) EXPECT_EQ(alloc.allocate(100, bad), nullptr);
    // kMax - 8 plus the alignment overhead would wrap, so both requests return null.
    EXPECT_EQ(alloc.allocate(kMax - 8, 64), nullptr);
    EXPECT_EQ(alloc.allocate(kMax - 8, 8), nullptr);
    const Counters before = Counters::now();
    // A null pointer is not counted as a free.
    alloc.deallocate(nullptr, 100);
    EXPECT_EQ(Counters::now().frees, before.frees);
}

TEST(SizeClassAllocator, ClassesAndCounters) {
    resetGlobalMemoryStats();
    {
        SizeClassAllocator alloc;
        // The constructor makes one pool for each of the 16 classes, 16 to 524288 bytes (2^4 to
        // 2^19). Each pool holds 256 objects: (2^20 - 16) * 256 = 268431360 bytes.
        EXPECT_EQ(getGlobalAllocationCount(), 16u);
        EXPECT_EQ(getGlobalCurrentBytes(), 268431360u);
        EXPECT_EQ(alloc.totalAllocated(), 0u);
        // Index k is the class 2^(k + 4) that holds the size: 16 is class 0, 17 rounds to 32
        // (class 1), 4096 is class 8. Sizes above 524288 give 16, one past the last class.
        const std::pair<std::uint64_t, std::uint64_t> index[] = {{0, 0},    {16, 0},      {17, 1},      {4096, 8},
                                                                 {4097, 9}, {524288, 15}, {524289, 16}, {kMax, 16}};
        for (auto [bytes, k] : index) EXPECT_EQ(alloc.findPoolIndex(bytes), k) << bytes;
        EXPECT_EQ(alloc.getSizeClass(17), 32u);
        EXPECT_EQ(alloc.getSizeClass(0), 16u);
        EXPECT_EQ(alloc.getSizeClass(524288), 524288u);
        EXPECT_EQ(alloc.getSizeClass(524289), 0u);
        void* small = alloc.allocate(17);
        // The test expects a 17-byte request to be counted as 64 bytes in the allocator's total.
        EXPECT_EQ(alloc.totalAllocated(), 64u);
        // 600000 is above the largest class, so the block is not counted in the allocator's total.
        void* big = alloc.allocate(600000);
        ASSERT_NE(big, nullptr);
        std::memset(big, 0, 600000);
        EXPECT_EQ(alloc.totalAllocated(), 64u);
        alloc.deallocate(big, 600000);  // freed: the allocator made it
        alloc.deallocate(small, 17);
        EXPECT_EQ(alloc.totalAllocated(), 0u);
        int foreign = 0;
        // A pointer the allocator did not hand out is left alone for both a large size and a class
        // size.
        alloc.deallocate(&foreign, 600000);  // not ours: ignored, never freed
        alloc.deallocate(&foreign, 17);
        EXPECT_EQ(alloc.totalAllocated(), 0u);
        // A class whose pool is exhausted falls back to the heap, and those
        // blocks are freed again (leak-checked under ASan).
        std::vector<void*> many;
        // 300 blocks of the largest class exceed the 256 that its pool holds, so the rest come
        // from the heap.
        for (int i = 0; i < 300; ++i) many.push_back(alloc.allocate(524288));
        for (void* p : many) alloc.deallocate(p, 524288);
    }
    // Destroying the allocator released its 16 pools, so the byte count and the event counts
    // balance.
    EXPECT_EQ(getGlobalCurrentBytes(), 0u);
    EXPECT_EQ(getGlobalDeallocationCount(), getGlobalAllocationCount());
}
