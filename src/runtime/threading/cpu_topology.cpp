/*
 * Builds the topology model from a processor count and binds threads through pthread affinity
 * masks. Lookups fall back when an id does not index the tables: numaNodeOf gives 0 and coreOf
 * gives the id. The package and NUMA pins detect a fresh topology, scan CPU ids upward and pin the
 * first match as pinCurrentThreadToCore does.
 */
#include "runtime/threading/cpu_topology.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <climits>

namespace kelvo::core {

namespace {

std::int32_t lookup(const std::vector<std::int32_t>& table, std::int32_t id, std::int32_t otherwise) {
    // Negative ids are rejected before the cast, so they never become huge indexes.
    if (id < 0 || static_cast<std::size_t>(id) >= table.size()) return otherwise;
    return table[static_cast<std::size_t>(id)];
}

/// A 1024-CPU mask holding only `cpu_id`, or empty when the id does not fit
/// (the operating system refuses an empty mask, so the affinity stays).
cpu_set_t single_cpu_mask(std::int32_t cpu_id) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu_id >= 0 && cpu_id < CPU_SETSIZE) CPU_SET(static_cast<std::size_t>(cpu_id), &set);
    return set;
}

void pin_handle(pthread_t handle, std::int32_t cpu_id) {
    const cpu_set_t set = single_cpu_mask(cpu_id);
    // The result is deliberately ignored: pinning is best effort and silent.
    (void)pthread_setaffinity_np(handle, sizeof(set), &set);
}

template <typename Matches>
void pin_to_first_matching(Matches matches) {
    // With the model's single node, package or node 0 matches CPU 0; any other id matches nothing,
    // as does every id when no processors were reported.
    const CpuTopology topology = detectCpuTopology();
    for (std::int32_t cpu = 0; cpu < topology.num_threads; ++cpu) {
        if (matches(topology, cpu)) {
            pinCurrentThreadToCore(cpu);
            return;
        }
    }
}

}  // namespace

std::int32_t CpuTopology::numaNodeOf(std::int32_t cpu_id) const { return lookup(cpu_to_numa, cpu_id, 0); }

std::int32_t CpuTopology::packageOf(std::int32_t cpu_id) const { return numa_nodes > 1 ? numaNodeOf(cpu_id) : 0; }

std::int32_t CpuTopology::coreOf(std::int32_t cpu_id) const { return lookup(cpu_to_core, cpu_id, cpu_id); }

bool CpuTopology::sameCoreAs(std::int32_t a, std::int32_t b) const { return coreOf(a) == coreOf(b); }

bool CpuTopology::sameNumaAs(std::int32_t a, std::int32_t b) const { return numaNodeOf(a) == numaNodeOf(b); }

CpuTopology detectCpuTopology(std::int32_t processors) {
    const std::int32_t n = std::max<std::int32_t>(processors, 0);
    CpuTopology t;
    t.num_packages = 1;
    t.num_threads = n;
    // Example: n = 8 gives 4 cores with CPU 5 on core 1; n = 3 gives 1 core holding all three; n =
    // 1 keeps 1 core, so the modulo below never divides by zero, and n = 0 runs no iteration.
    t.num_cores = n <= 1 ? n : n / 2;
    t.numa_nodes = 1;
    t.cpu_to_numa.assign(static_cast<std::size_t>(n), 0);
    t.cpu_to_core.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) t.cpu_to_core[static_cast<std::size_t>(i)] = i % t.num_cores;
    return t;
}

CpuTopology detectCpuTopology() {
    const unsigned reported = std::thread::hardware_concurrency();
    // Clamped before the cast so a huge count cannot turn negative; a report of 0 gives an empty
    // topology.
    return detectCpuTopology(static_cast<std::int32_t>(std::min<unsigned>(reported, INT32_MAX)));
}

void pinCurrentThreadToCore(std::int32_t cpu_id) { pin_handle(pthread_self(), cpu_id); }

void pinThreadToCore(std::thread& thread, std::int32_t cpu_id) {
    // A thread that is not joinable has no valid handle.
    if (!thread.joinable()) return;
    pin_handle(thread.native_handle(), cpu_id);
}

void pinCurrentThreadToPackage(std::int32_t package_id) {
    pin_to_first_matching(
        [package_id](const CpuTopology& t, std::int32_t cpu) { return t.packageOf(cpu) == package_id; });
}

void pinCurrentThreadToNumaNode(std::int32_t numa_node) {
    pin_to_first_matching(
        [numa_node](const CpuTopology& t, std::int32_t cpu) { return t.numaNodeOf(cpu) == numa_node; });
}

std::int32_t getCurrentCpu() {
    const int cpu = sched_getcpu();
    // sched_getcpu signals failure with a negative value, reported as -1.
    return cpu < 0 ? -1 : static_cast<std::int32_t>(cpu);
}

std::int32_t getCurrentNumaNode() { return 0; }

}  // namespace kelvo::core
