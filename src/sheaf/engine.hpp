#pragma once
// The sheaf engine: a stalk layout checked against a configuration, its
// stalk storage (built in parallel or serially), and the two queries on it.
#include <cstdint>
#include <memory>
#include <vector>

#include "sheaf/stalk.hpp"

namespace kelvo::sheaf {

struct SheafConfig {
    std::int32_t num_stalks = 0;                // > 0: the stalk count must equal it
    std::int32_t stalk_dimension = 0;           // > 0: every dimension must equal it
    bool use_parallel = true;                   // chooses the parallel builder
    bool use_simd = true;                       // carried, not read
    std::int32_t num_threads = 0;               // passed to the builder (0 = OpenMP default)
    std::int32_t gpu_batch_size = 256;          // checked only (>= 1)
    bool use_memory_pool = true;                // carried, not read
    std::uint64_t memory_pool_size = 67108864;  // carried, not read
};

struct SheafResult {
    std::vector<float> cohomology;
    double computation_time_ms = 0.0;
    bool success = false;
};

struct SheafHardwareInfo {
    bool has_gpu = false;
    bool has_avx512 = false;
    bool has_avx2 = false;
    std::int32_t num_cores = 0;
};

class SheafEngine {
public:
    /// Copies and checks the configuration: a negative num_stalks,
    /// stalk_dimension or num_threads, or a gpu_batch_size below 1, is an
    /// invalid argument; so is a num_threads above 1024.
    explicit SheafEngine(const SheafConfig& config);
    ~SheafEngine();
    SheafEngine(const SheafEngine&) = delete;
    SheafEngine& operator=(const SheafEngine&) = delete;

    /// Checks the layout, then builds new stalk storage and only then
    /// replaces the previous sheaf: every failure (allocation included)
    /// leaves the engine as it was.  All dimensions equal (or no stalks) with
    /// use_parallel: the builder's values; otherwise zero-filled stalks.
    void buildSheaf(const std::vector<Point>& stalk_positions, const std::vector<std::int32_t>& stalk_dimensions);

    /// The cocycle back with the elapsed steady-clock time.
    SheafResult computeCohomology(const std::vector<float>& cocycle) const;

    /// The identity map of a stalk onto itself (no other map is registered).
    void applyMorphism(std::int32_t from_stalk, std::int32_t to_stalk, const std::vector<float>& input,
                       std::vector<float>& output) const;

    /// Stalks of the last successful build.
    const parallel::StalkVector& stalks() const noexcept;
    /// Sum of the stalk dimensions of the last successful build.
    std::uint64_t totalDimension() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Three flags false (nothing is probed) and the hardware thread count.
SheafHardwareInfo detectSheafHardware();

}  // namespace kelvo::sheaf
