/*
 * Defines the process-wide reproducibility flag and the per-thread seed declared in the header;
 * the flag is read and written with relaxed atomic ordering, and the seed is plain per-thread
 * storage.
 */
#include "persistence/runtime/reproducibility.hpp"

namespace kelvo::determinism {

std::atomic<bool> cross_count{false};
thread_local std::uint64_t tls_seed = 0;

void set_cross_count_reproducible(bool enabled) { cross_count.store(enabled, std::memory_order_relaxed); }
bool cross_count_reproducible() { return cross_count.load(std::memory_order_relaxed); }
void set_thread_seed(std::uint64_t seed) { tls_seed = seed; }
std::uint64_t thread_seed() { return tls_seed; }

}  // namespace kelvo::determinism
