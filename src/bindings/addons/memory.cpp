// kelvo_addons.memory: the global allocation counters, the page pool and the
// pools and allocators.
//
// Addresses cross to Python as opaque capsules that carry a name of our own
// and the identity of the object that issued them (an identity never reused;
// reset() gives a pool a new one).  Every issuer keeps a count per address
// handed out and not yet taken back (allocate(0) can share an address with
// the next block), so a capsule that is foreign, was issued by another object,
// was already returned or was made stale by reset() or by its issuer's
// destruction raises ValueError, and nothing is freed, written or counted.
// None is the null pointer and changes nothing.
#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <unordered_map>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "runtime/memory/allocators.hpp"
#include "runtime/memory/memory_stats.hpp"
#include "runtime/memory/page_pool.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {
namespace {

using namespace kelvo::memory;

// Capsules are checked against this exact name before any other field is read, so a capsule from
// other code, even one holding one of our addresses, fails in claim().
constexpr const char* kCapsuleName = "kelvo_addons.memory.address";

// Ids start at 1 and the atomic fetch_add gives each call its own value, even across threads, so
// an id is never handed out twice. A capsule with no context reads back as 0 and so matches no
// issuer.
std::uint64_t nextIssuerId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

// Bookkeeping shared by the page pool and each pool or allocator object: it wraps addresses into
// capsules stamped with its id and counts, per address, how many are still out.
class Issuer {
public:
    Issuer() : id_(nextIssuerId()) {}

    // Null comes back as None and is not counted. Two zero-byte allocations can return the same
    // address, so the count goes to 2 and each return lowers it by one.
    py::object hand(void* p) {
        if (p == nullptr) return py::none();
        ++out_[p];
        py::capsule cap(p, kCapsuleName);
        // The id is stored as the context, an integer the size of a pointer; a nonzero result
        // means Python set an error, which is raised as it is.
        if (PyCapsule_SetContext(cap.ptr(), reinterpret_cast<void*>(id_)) != 0) throw py::error_already_set();
        return cap;
    }

    /// The address of a capsule this issuer handed out and has not taken
    /// back; ValueError otherwise.  Call give_back() once the library took it.
    void* claim(const py::capsule& cap, const char* what) const {
        // The name is checked first so that the context and pointer are read only from capsules of
        // this module.
        if (!PyCapsule_IsValid(cap.ptr(), kCapsuleName))
            throw py::value_error(std::string(what) + ": not an address issued by kelvo_addons.memory");
        // This fails for a capsule from another issuer and for one made before renew(), whose id
        // is now different.
        if (reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(cap.ptr())) != id_)
            throw py::value_error(std::string(what) +
                                  ": issued by another object, or made stale by reset() or by its issuer's end");
        void* p = PyCapsule_GetPointer(cap.ptr(), kCapsuleName);
        // An address with no count left has already been given back as often as it was handed out.
        if (out_.find(p) == out_.end())
            throw py::value_error(std::string(what) + ": already returned or never handed out");
        return p;
    }

    // Precondition: claim() accepted p just before. The erase at zero keeps out_ to addresses
    // still out, which the NumaAwareAllocator destructor walks.
    void give_back(void* p) {
        const auto it = out_.find(p);
        if (--it->second == 0) out_.erase(it);
    }

    /// Forget everything handed out: earlier capsules become stale.
    void renew() {
        // With a new id every earlier capsule fails claim(); clearing the counts means nothing
        // from before reset() counts as outstanding.
        id_ = nextIssuerId();
        out_.clear();
    }

    // Read by ~PyNumaAwareAllocator to free what Python still holds.
    const std::unordered_map<void*, std::uint64_t>& outstanding() const { return out_; }

private:
    std::uint64_t id_;
    std::unordered_map<void*, std::uint64_t> out_;
};

// Created on first use and never deleted, so it stays valid for any later call on the singleton
// pool.
Issuer& pageIssuer() {
    static Issuer* issuer = new Issuer();  // lives as long as the pool
    return *issuer;
}

// Each Python RawArrayPool has its own Issuer, so a capsule from one pool is refused by another.
struct PyRawArrayPool {
    RawArrayPool pool;
    Issuer issuer;
    PyRawArrayPool(std::uint64_t initial_bytes, bool use_hugepages) : pool(initial_bytes, use_hugepages) {}
};

struct PyNumaAwareAllocator {
    NumaAwareAllocator alloc;
    Issuer issuer;
    explicit PyNumaAwareAllocator(int node) : alloc(node) {}
    // Blocks still out can no longer be returned once the allocator is gone.
    ~PyNumaAwareAllocator() {
        // Each outstanding address is freed once, whatever its count, and with 0 as the byte size.
        for (const auto& [p, count] : issuer.outstanding()) alloc.deallocate(p, 0);
    }
};

// Default-constructed; Python creates it through py::init<>().
struct PySizeClassAllocator {
    SizeClassAllocator alloc;
    Issuer issuer;
};

}  // namespace

void register_memory(py::module_& m) {
    py::enum_<SizeClass>(m, "SizeClass")
        .value("TINY16", SizeClass::TINY16)
        .value("TINY32", SizeClass::TINY32)
        .value("TINY64", SizeClass::TINY64)
        .value("TINY128", SizeClass::TINY128)
        .value("TINY256", SizeClass::TINY256)
        .value("SMALL512", SizeClass::SMALL512)
        .value("SMALL1024", SizeClass::SMALL1024)
        .value("SMALL2048", SizeClass::SMALL2048)
        .value("SMALL4096", SizeClass::SMALL4096)
        .value("MEDIUM8192", SizeClass::MEDIUM8192)
        .value("MEDIUM16384", SizeClass::MEDIUM16384)
        .value("MEDIUM32768", SizeClass::MEDIUM32768)
        .value("LARGE65536", SizeClass::LARGE65536)
        .value("LARGE131072", SizeClass::LARGE131072)
        .value("HUGE262144", SizeClass::HUGE262144)
        .export_values();

    // The nodelete holder keeps Python from ever deleting the singleton returned by instance().
    py::class_<GlobalPagePool, std::unique_ptr<GlobalPagePool, py::nodelete>>(m, "GlobalPagePool")
        .def_static("instance", &GlobalPagePool::instance, py::return_value_policy::reference,
                    "Get the global page pool singleton")
        .def(
            "allocate_page", [](GlobalPagePool& pool) { return pageIssuer().hand(pool.allocatePage()); },
            "Allocate a huge page from the OS")
        .def(
            "deallocate_page",
            [](GlobalPagePool& pool, std::optional<py::capsule> page) {
                // None is the null pointer: nothing is claimed, freed or counted.
                if (!page) return;
                // Claiming first means a foreign or stale capsule raises before the pool is
                // touched; give_back runs only after deallocatePage returned, so if it throws the
                // address stays outstanding and can be returned again.
                void* p = pageIssuer().claim(*page, "page");
                pool.deallocatePage(p);
                pageIssuer().give_back(p);
            },
            py::arg("page"), "Deallocate a page back to the OS")
        .def("pages_allocated", &GlobalPagePool::pagesAllocated, "Number of pages currently allocated")
        .def("hugetlb_pages_allocated", &GlobalPagePool::hugetlbPagesAllocated, "Number of huge TLB pages allocated")
        .def_property_readonly("page_size", &GlobalPagePool::pageSize, "Size of each page in bytes");

    // The default initial size 67108864 is 64 × 1024 × 1024 bytes, that is 64 MiB.
    py::class_<PyRawArrayPool>(m, "RawArrayPool")
        .def(py::init<std::uint64_t, bool>(), py::arg("initial_bytes") = std::uint64_t{67108864},
             py::arg("use_hugepages") = false, "Create a RawArrayPool with the given initial size")
        .def(
            "allocate",
            [](PyRawArrayPool& self, std::uint64_t bytes) { return self.issuer.hand(self.pool.allocate(bytes)); },
            py::arg("bytes"), "Allocate memory from the pool")
        .def(
            "deallocate",
            [](PyRawArrayPool& self, std::optional<py::capsule> ptr, std::uint64_t bytes) {
                if (!ptr) return;
                // Same order as deallocate_page: claim, free, then give back; the byte count is
                // passed through unchecked.
                void* p = self.issuer.claim(*ptr, "ptr");
                self.pool.deallocate(p, bytes);
                self.issuer.give_back(p);
            },
            py::arg("ptr"), py::arg("bytes"), "Deallocate memory back to the pool")
        .def_property_readonly(
            "total_allocated", [](const PyRawArrayPool& self) { return self.pool.totalAllocated(); },
            "Total bytes allocated")
        .def_property_readonly(
            "peak_utilization", [](const PyRawArrayPool& self) { return self.pool.peakUtilization(); },
            "Peak bytes used")
        .def(
            "reset",
            [](PyRawArrayPool& self) {
                // Every block is freed by the pool, so renew() right after makes all capsules
                // handed out before it stale.
                self.pool.reset();
                self.issuer.renew();
            },
            "Reset the pool, freeing all allocations");

    py::class_<PyNumaAwareAllocator>(m, "NumaAwareAllocator")
        .def(py::init<int>(), py::arg("preferred_node") = -1,
             "Create a NUMA-aware allocator, optionally pinned to a node")
        .def(
            "allocate",
            [](PyNumaAwareAllocator& self, std::uint64_t bytes, std::uint64_t alignment) {
                // Alignment defaults to 64 bytes; null from the allocator reaches Python as None.
                return self.issuer.hand(self.alloc.allocate(bytes, alignment));
            },
            py::arg("bytes"), py::arg("alignment") = std::uint64_t{64},
            "Allocate aligned memory, preferring the configured NUMA node")
        .def(
            "deallocate",
            [](PyNumaAwareAllocator& self, std::optional<py::capsule> ptr, std::uint64_t bytes) {
                if (!ptr) return;
                // The capsule is checked against this allocator's own issuer, so a block from
                // another NumaAwareAllocator is refused.
                void* p = self.issuer.claim(*ptr, "ptr");
                self.alloc.deallocate(p, bytes);
                self.issuer.give_back(p);
            },
            py::arg("ptr"), py::arg("bytes"), "Deallocate memory allocated by this allocator")
        .def_property(
            "preferred_node", [](const PyNumaAwareAllocator& self) { return self.alloc.getPreferredNode(); },
            [](PyNumaAwareAllocator& self, int node) { self.alloc.setPreferredNode(node); },
            "Get or set the preferred NUMA node");

    py::class_<PySizeClassAllocator>(m, "SizeClassAllocator")
        .def(py::init<>(), "Create a size-class allocator")
        .def(
            "allocate",
            [](PySizeClassAllocator& self, std::uint64_t bytes) {
                // A null result reaches Python as None and is not counted by the issuer.
                return self.issuer.hand(self.alloc.allocate(bytes));
            },
            py::arg("bytes"), "Allocate memory from the best-fit size class")
        .def(
            "deallocate",
            [](PySizeClassAllocator& self, std::optional<py::capsule> ptr, std::uint64_t bytes) {
                if (!ptr) return;
                // A block from another SizeClassAllocator fails the identity check and is not
                // freed here.
                void* p = self.issuer.claim(*ptr, "ptr");
                self.alloc.deallocate(p, bytes);
                self.issuer.give_back(p);
            },
            py::arg("ptr"), py::arg("bytes"), "Deallocate memory back to its size class pool")
        .def(
            "total_allocated", [](const PySizeClassAllocator& self) { return self.alloc.totalAllocated(); },
            "Total bytes allocated across all size classes")
        .def(
            "get_size_class",
            [](const PySizeClassAllocator& self, std::uint64_t bytes) { return self.alloc.getSizeClass(bytes); },
            py::arg("bytes"), "Get the size class for a given byte count");

    // These counters are process-wide and separate from the issuers above: they count only what
    // the memory library itself records.
    m.def("get_global_allocation_count", &getGlobalAllocationCount, "Total number of tracked allocations");
    m.def("get_global_deallocation_count", &getGlobalDeallocationCount, "Total number of tracked deallocations");
    m.def("get_global_current_bytes", &getGlobalCurrentBytes, "Currently allocated bytes");
    m.def("get_global_peak_bytes", &getGlobalPeakBytes, "Peak allocated bytes");
    // Only the counters change; no memory is allocated or freed.
    m.def("track_alloc_event", &trackAllocEvent, py::arg("bytes"), "Record an allocation event");
    m.def("track_free_event", &trackFreeEvent, py::arg("bytes"), "Record a deallocation event");
    m.def("reset_global_memory_stats", &resetGlobalMemoryStats, "Reset all global memory tracking statistics");
    m.def("get_slab_allocator_diagnostic_count", &getSlabAllocatorDiagnosticCount,
          "Get slab allocator diagnostic count");
    // slab_capacity defaults to 256 when the caller leaves it out.
    m.def("estimate_memory_overhead", &estimateMemoryOverhead, py::arg("object_count"), py::arg("object_size"),
          py::arg("slab_capacity") = std::uint64_t{256}, "Estimate memory overhead for a given number of objects");
}

}  // namespace kelvo::bindings::addons
