#pragma once
// Plain records exchanged between the persistence engine and its callers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error_result.hpp"

namespace kelvo {

/// One persistence pair.  death is +inf for a class that never dies.
struct Pair {
    double birth = 0.0;
    double death = std::numeric_limits<double>::infinity();
    std::int32_t dimension = 0;
    std::int32_t birth_simplex = -1;  // -1 when the producer has none
    std::int32_t death_simplex = -1;
};

}  // namespace kelvo

namespace kelvo::persistence {

using Diagram = std::vector<Pair>;  // a persistence diagram: its pairs in order

enum class PersistenceMode : std::int32_t { EXACT = 0, APPROX = 1 };

enum class PersistenceBackend : std::int32_t {
    CPU_EXACT = 0,
    CPU_ADAPTIVE_ACCELERATION = 1,
    CUDA_HYBRID = 2,
};

struct PersistenceOptions {
    PersistenceMode mode = PersistenceMode::EXACT;
    PersistenceBackend backend = PersistenceBackend::CPU_EXACT;
    std::uint64_t max_dim = 2;  // highest homology dimension reported
    double max_radius = 1.0;    // Vietoris-Rips radius
    // Thread limit of a call: 0 the OpenMP thread count (OMP_NUM_THREADS,
    // else every core), k at most k threads; a k above 256
    // (kelvo::core::kMaxTeam) acts as 256.  Only the dispatch strategy reads it.
    std::uint64_t threads = 0;
    double error_tolerance = 1e-12;
};

struct PersistenceResult {
    std::vector<Pair> pairs;
    std::vector<std::size_t> betti_numbers;  // entry k = Betti number of dimension k
    double elapsed_ms = 0.0;
    std::uint64_t operations = 0;
    std::uint64_t pair_count = 0;
    std::uint64_t memory_bytes = 0;
    std::uint32_t backend = 0;
    std::uint32_t mode = 0;
    bool approximation_applied = false;
    double approximation_tolerance = 0.0;
};

}  // namespace kelvo::persistence
