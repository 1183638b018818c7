#pragma once
// Test access to the page pool: private pools over replaceable system calls
// and a pause inside the pop.  C++ tests only; never reachable from Python.
#include <atomic>
#include <memory>

#include "runtime/memory/page_pool.hpp"

namespace kelvo::memory::detail {

class PagePoolAccess {
public:
    /// A pool of its own over `sys` (the process-wide one is untouched).
    struct Deleter {
        void operator()(GlobalPagePool* p) const { delete p; }
    };
    static std::unique_ptr<GlobalPagePool, Deleter> make(const SystemMemory& sys) {
        return std::unique_ptr<GlobalPagePool, Deleter>(new GlobalPagePool(sys));
    }
    static void releaseFreePages(GlobalPagePool& pool) { pool.releaseFreePages(); }
    /// Called by a pop between its read of the head page's link and its swap.
    static std::atomic<void (*)()> pop_pause;
};

}  // namespace kelvo::memory::detail
