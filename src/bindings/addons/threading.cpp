// kelvo_addons.threading: the CPU topology model and thread pinning.
//
// Every call runs on the calling Python thread, so pinning binds the
// operating-system thread behind it (and threads it creates later inherit
// that mask).  Int arguments and results are 32-bit signed.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "bindings/addons/registrations.hpp"
#include "runtime/threading/cpu_topology.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

// Adds to `m` the `CpuTopology` class with its read-only counts and per-CPU queries, then the
// module-level functions that detect the topology, pin the calling thread and report where it
// runs.
void register_threading(py::module_& m) {
    using kelvo::core::CpuTopology;
    // The count fields are bound with def_readonly, so Python can read them but cannot assign to
    // them.
    py::class_<CpuTopology>(m, "CpuTopology")
        .def(py::init<>())
        .def_readonly("num_packages", &CpuTopology::num_packages)
        .def_readonly("num_cores", &CpuTopology::num_cores)
        .def_readonly("num_threads", &CpuTopology::num_threads)
        .def_readonly("numa_nodes", &CpuTopology::numa_nodes)
        .def("package_of", &CpuTopology::packageOf, py::arg("cpu_id"),
             "Return the package (socket) ID for a logical CPU")
        .def("numa_node_of", &CpuTopology::numaNodeOf, py::arg("cpu_id"), "Return the NUMA node for a logical CPU")
        .def("core_of", &CpuTopology::coreOf, py::arg("cpu_id"), "Return the physical core for a logical CPU")
        .def("same_core_as", &CpuTopology::sameCoreAs, py::arg("a"), py::arg("b"),
             "Return True if two logical CPUs share a physical core")
        .def("same_numa_as", &CpuTopology::sameNumaAs, py::arg("a"), py::arg("b"),
             "Return True if two logical CPUs share a NUMA node")
        .def("__repr__", [](const CpuTopology& t) {
            // Builds the text from the four counts; a topology with 1 package, 4 cores, 8 threads
            // and 1 NUMA node shows as "CpuTopology(packages=1, cores=4, threads=8,
            // numa_nodes=1)".
            return "CpuTopology(packages=" + std::to_string(t.num_packages) + ", cores=" + std::to_string(t.num_cores) +
                   ", threads=" + std::to_string(t.num_threads) + ", numa_nodes=" + std::to_string(t.numa_nodes) + ")";
        });

    // Each call runs a new detection and returns its CpuTopology, which converts to the Python
    // class registered above.
    m.def("detect_cpu_topology", [] { return kelvo::core::detectCpuTopology(); }, "Detect the system CPU topology");
    // Bound directly by function pointer, so pybind11 converts the keyword argument to the
    // parameter type of the core function.
    m.def("pin_current_thread_to_core", &kelvo::core::pinCurrentThreadToCore, py::arg("cpu_id"),
          "Pin the calling thread to a specific CPU core");
    m.def("pin_current_thread_to_package", &kelvo::core::pinCurrentThreadToPackage, py::arg("package_id"),
          "Pin the calling thread to a specific CPU package/socket");
    m.def("pin_current_thread_to_numa_node", &kelvo::core::pinCurrentThreadToNumaNode, py::arg("numa_node"),
          "Pin the calling thread to a specific NUMA node");
    // Takes no arguments; the CPU reported is the one at the moment of the call and can differ on
    // the next call unless the thread is pinned to a single CPU.
    m.def("get_current_cpu", &kelvo::core::getCurrentCpu, "Return the logical CPU ID of the calling thread");
    m.def("get_current_numa_node", &kelvo::core::getCurrentNumaNode, "Return the NUMA node of the calling thread");
}

}  // namespace kelvo::bindings::addons
