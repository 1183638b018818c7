#pragma once
// Configuration records of the spectral operators and the inert host-side
// accelerator state.  No accelerator is ever used: the records are stored and
// echoed, and every computation runs on the CPU.
#include <cstdint>
#include <unordered_map>

namespace kelvo::spectral {

/// Options of a Laplacian build.  Only `threshold` is read: a complex with at
/// least that many cells creates the process-wide host state once (which
/// never reports a ready device, so the CPU path runs).  `enable_gpu`,
/// `prefer_tiled_kernels` and `max_gpu_memory_mb` are stored, never read.
struct LaplacianConfig {
    bool enable_gpu = false;
    std::uint64_t threshold = 1000;
    bool prefer_tiled_kernels = true;
    std::uint64_t max_gpu_memory_mb = 0;
};

/// Spectral options exposed to Python; no library operation reads them.
struct SpectralConfig {
    std::uint64_t num_eigenpairs = 50;
    double convergence_tolerance = 1e-8;
    std::uint64_t max_iterations = 1000;
    double spectral_shift = 0.0;
};

}  // namespace kelvo::spectral

namespace kelvo::gpu {

/// Accelerator settings kept for interface compatibility: every field has a
/// fixed default and nothing reads any of them.
struct Config {
    Config();

    bool enabled = true;
    std::int64_t min_problem_size = 1000;
    bool use_tiling = true;
    bool use_streams = true;
    std::int64_t tile_size = 4096;
    std::unordered_map<std::int32_t, bool> kernel_enabled;
    std::unordered_map<std::int32_t, std::int64_t> kernel_threshold;
    std::int64_t device_id = 0;
    std::int64_t num_streams = 4;
    bool fallback_to_cpu = true;
    bool profile = false;
    bool verbose = false;
};

namespace detail {

/// Process-wide host state behind the accelerator gate.  Its two readiness
/// flags are never set, so every caller stays on the CPU path.
struct HostGpuState {
    Config config;
    std::int64_t allocated_bytes = 0;
    std::int64_t peak_bytes = 0;
    double utilisation = 1.0;
    std::int64_t kernels_launched = 0;
    std::int64_t transfers = 0;
    bool initialised = false;
    bool failed = false;
    std::int64_t last_error = 0;
    bool device_ready = false;
    bool context_ready = false;
};

/// The one host state, built on first use (thread-safe) and kept until exit.
HostGpuState& hostGpuState();

}  // namespace detail
}  // namespace kelvo::gpu
