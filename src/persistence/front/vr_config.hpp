#pragma once
// Configuration of the Vietoris-Rips front (see vr_front.hpp).
#include <array>
#include <cstdint>
#include <string>

namespace kelvo::common {

/// Configuration of the Vietoris-Rips pipeline.  Only max_dim, max_radius,
/// threads, strategy and the acceleration flags steer a computation; the
/// tuning fields are carried and copied whole but read by no operation.
struct VRConfig {
    std::uint64_t max_dim = 2;
    double max_radius = 1.0;
    std::uint64_t threads = 0;  // thread limit of the engine (0: automatic); passed on by the dispatch strategy
    std::int32_t strategy = 0;  // see the strategy numbers below
    // Tuning fields.
    std::int32_t simd_level = 0;
    double sparsity_threshold = 0.0;
    std::uint64_t batch_size = 1000;
    bool enable_prefetch = true;
    bool enable_apparent_pairs = true;
    std::uint64_t cache_line_hint = 0;
    bool enable_clearing = true;
    double memory_fraction = 0.8;
    bool verbose = false;
    std::string log_level = "info";
    bool profile = false;
    /// [0] adaptive acceleration, [1] accelerated distances, [2] accelerated
    /// reduction, [3] accelerated matrices.  The wrappers look at [0] and [2].
    std::array<bool, 4> acceleration_flags{false, false, false, false};
    bool use_sparse_filtration = false;
    bool use_edge_collapse_hint = false;
    bool use_landmark_hint = false;
    bool approximate = false;  // mode is APPROX
    double time_budget_ms = 100.0;
    double memory_budget_mb = 8192.0;
    double numerical_epsilon = 1e-10;
    std::int64_t random_seed = 0;
    std::uint64_t chunk_size = 65536;
    double approximation_tolerance = 1e-6;
    double relative_tolerance = 1e-6;
    bool adaptive_radius = false;
    std::uint64_t min_landmarks = 1024;
    std::uint64_t max_landmarks = 10000;
    bool deterministic = true;
    std::uint64_t tile_size = 1024;
    bool numa_aware = true;
    double collapse_threshold = 0.1;
    bool collect_metrics = false;
    std::uint64_t cpu_affinity_mask = 0;
    bool pin_threads = false;
};

}  // namespace kelvo::common
