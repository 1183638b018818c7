#pragma once
// Process-wide reproducibility switches.  They are stored for callers that
// set them; nothing in the library reads them.
#include <atomic>
#include <cstdint>

namespace kelvo::determinism {

/// Reproducibility switch written by set_cross_count_reproducible; nothing
/// reads it.  Atomic so that writers on several threads are well defined.
extern std::atomic<bool> cross_count;
/// Per-thread seed written by Python's determinism_seed; nothing reads it.
extern thread_local std::uint64_t tls_seed;

/// Reproducibility switch; stored only.
void set_cross_count_reproducible(bool enabled);
/// The current switch value.
bool cross_count_reproducible();
/// Per-thread seed set from Python's determinism_seed; stored only.
void set_thread_seed(std::uint64_t seed);
std::uint64_t thread_seed();

}  // namespace kelvo::determinism
