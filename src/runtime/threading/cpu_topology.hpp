#pragma once
// A simple model of the machine's processors and binding of threads to them.
//
// The model is built from the number of logical processors alone: one
// package, one NUMA node and two logical CPUs per core (n / 2 cores, n when
// n <= 1), with CPU i on core i mod cores.  The model assumes SMT pairs even
// where the machine has none: a 2-CPU container reports 1 core.  No system
// file is read.
//
// The pin functions bind a thread to exactly one logical CPU through a
// 1024-CPU affinity mask.  They report nothing: an id outside 0..1023, or a
// CPU the operating system refuses (for example one outside the process's
// CPU set), leaves the thread's affinity as it was.
#include <cstdint>
#include <thread>
#include <vector>

namespace kelvo::core {

struct CpuTopology {
    std::int32_t num_packages = 0;
    std::int32_t num_cores = 0;
    std::int32_t num_threads = 0;
    std::int32_t numa_nodes = 1;
    std::vector<std::int32_t> cpu_to_numa;  ///< NUMA node of each logical CPU
    std::vector<std::int32_t> cpu_to_core;  ///< core of each logical CPU

    /// `cpu_to_numa[id]` when id indexes the table, else 0.
    std::int32_t numaNodeOf(std::int32_t cpu_id) const;
    /// `numaNodeOf(id)` when there is more than one node, else 0.
    std::int32_t packageOf(std::int32_t cpu_id) const;
    /// `cpu_to_core[id]` when id indexes the table, else the id itself.
    std::int32_t coreOf(std::int32_t cpu_id) const;
    bool sameCoreAs(std::int32_t a, std::int32_t b) const;
    bool sameNumaAs(std::int32_t a, std::int32_t b) const;
};

/// The topology of this machine, from std::thread::hardware_concurrency()
/// (asked afresh on each call; 0 when the library cannot tell).
CpuTopology detectCpuTopology();
/// The topology the model gives for n logical processors (n < 0 counts as 0).
CpuTopology detectCpuTopology(std::int32_t processors);

/// Bind the calling thread to logical CPU `cpu_id` alone.
void pinCurrentThreadToCore(std::int32_t cpu_id);
/// Bind `thread` to logical CPU `cpu_id` alone; a thread that is not joinable
/// (default-constructed, joined or detached) is left alone.
void pinThreadToCore(std::thread& thread, std::int32_t cpu_id);
/// Bind the calling thread to the first CPU (in id order, of a freshly
/// detected topology) whose package is `package_id`; nothing when none is.
void pinCurrentThreadToPackage(std::int32_t package_id);
/// Bind the calling thread to the first CPU whose NUMA node is `numa_node`;
/// nothing when none is.
void pinCurrentThreadToNumaNode(std::int32_t numa_node);

/// The logical CPU the calling thread runs on now, -1 when it cannot tell.
std::int32_t getCurrentCpu();
/// Always 0: the model has one NUMA node.
std::int32_t getCurrentNumaNode();

}  // namespace kelvo::core
