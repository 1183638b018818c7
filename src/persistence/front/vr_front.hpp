#pragma once
// Vietoris-Rips front: from a flat buffer of point coordinates to the
// persistence pairs of the Vietoris-Rips filtration of the points.
//
// The front checks the input, picks a strategy, builds the radius graph
// (every pair of points at Euclidean distance <= max_radius, with the exact
// length of every edge), runs the Z2 cohomology engine on it, keeps the pairs
// up to max_dim and sorts them.
//
// Two paths compute the radius graph on the road from Python (strategy 0):
//   * the small-input path (n <= 200 points of dimension <= 16, no vertex with
//     more than 64 neighbours): squared distances accumulated with fused
//     multiply-add, acc = fma(diff, diff, acc);
//   * the exact path (everything else): squared distances as a plain sum of
//     squared differences.
// The two arithmetics may differ in the last bit of an edge length, and every
// birth and dimension-0 death is an edge length, so the path taken is visible
// in the low bits of the result.  Both paths return their pairs in one order:
// ascending by dimension, then birth, then death.
//
// Input check shared by every front function (first failure wins):
//   1. dimension 0, no elements, or element count not a multiple of dimension;
//   2. max_radius NaN, -inf or negative (+inf means no radius limit);
//   3. max_dim >= 2^31;
//   4. point count >= 2^31;
//   5. a coordinate not finite, or of magnitude above
//      vrCoordinateBound(dimension) = 0.25 * sqrt(DBL_MAX / dimension), which
//      keeps every squared distance finite.
// Every public function runs the check once, on entry; the paths behind it
// trust it.  The plain functions return an empty list for invalid input; the
// two wrappers return code 0x604 with an empty message.
//
// max_dim: the front caps the dimension handed to the engine at n - 1 (no
// simplex on n points lies higher, so no pair changes) and is the only place
// that does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error_result.hpp"
#include "persistence/front/vr_config.hpp"
#include "persistence/records.hpp"

namespace kelvo::persistence {

using PointsView = kelvo::core::BufferView<const double>;
using PairsResult = kelvo::errors::ErrorResult<std::vector<kelvo::Pair>>;

/// Strategy numbers of VRConfig::strategy (n = point count, d = dimension).
/// A strategy whose condition fails runs the exact path.
inline constexpr std::int32_t kStrategySmallInput = 0;      // n <= 200 and d <= 16
inline constexpr std::int32_t kStrategySmallInputWide = 1;  // n <= 1024 and d <= 16
inline constexpr std::int32_t kStrategyMediumHybrid = 2;    // 512 <= n <= 10000
inline constexpr std::int32_t kStrategyLargeWitness = 3;    // n >= 5000
inline constexpr std::int32_t kStrategyExact = 4;           // always (also any unknown value)
inline constexpr std::int32_t kStrategyDispatch = 5;        // always

/// Most neighbours a vertex may have on the small-input path; one more sends
/// the whole input to the exact path.
inline constexpr std::size_t kSmallInputRowWidth = 64;

/// Largest coordinate magnitude accepted for points of `dimension`
/// coordinates: 0.25 * sqrt(DBL_MAX / dimension), evaluated in extended
/// precision.  0 for dimension 0.
long double vrCoordinateBound(std::size_t dimension);

/// The front: input check, then the strategy table.  Invalid input gives an
/// empty list, never an error.  Throws what the cohomology engine throws
/// (exhausted memory).
std::vector<kelvo::Pair> computeVrPersistenceFast(PointsView points, std::size_t dimension,
                                                  const kelvo::common::VRConfig& config);

/// The front for input that its caller has already checked exactly as the
/// front does (kelvo::persistence::compute does): the strategy table without
/// a second scan of the points.  Input that fails the check is undefined.
std::vector<kelvo::Pair> computeVrPersistenceValidated(PointsView points, std::size_t dimension,
                                                       const kelvo::common::VRConfig& config);

/// The small-input path (fused multiply-add distances).  Inputs with more than
/// 1024 points or more than 16 coordinates are handed to
/// computeVrPersistenceFast with the same configuration; a vertex with more
/// than 64 neighbours sends the input to the exact path.
std::vector<kelvo::Pair> computeVrPersistenceFastSimd(PointsView points, std::size_t dimension,
                                                      const kelvo::common::VRConfig& config);

/// The exact path (plain-sum distances), whatever the strategy.
std::vector<kelvo::Pair> computeVrPersistenceExact(PointsView points, std::size_t dimension,
                                                   const kelvo::common::VRConfig& config);

/// The front with an error channel: code 0x604 (empty message) for invalid
/// input, 0x200 when acceleration flag [0] or [2] asks for an acceleration
/// path that is not available, else the pairs of computeVrPersistenceFast.
PairsResult computeVrPersistenceFastResult(PointsView points, std::size_t dimension,
                                           const kelvo::common::VRConfig& config);

/// The front behind the accelerator probes: code 0x604 for invalid input,
/// 0x200 when no accelerator is available (always, on this CPU-only build);
/// with an accelerator it would run the preset of getOptimalFastvrConfig.
PairsResult computeVrPersistenceAdaptiveAcceleration(PointsView points, std::size_t dimension,
                                                     const kelvo::common::VRConfig& config);

/// Whether an AVX-512 kernel path exists: always false.
bool isAvx512Available();

/// Block size hint for SIMD distance kernels: 0 for dimension 0, else 64 (128
/// for dimensions 1 to 4) without AVX-512, twice that with it.
std::size_t getOptimalSimdBlockSize(std::size_t dimension);

/// Accelerator probes: every computation runs on the CPU, so both are false.
bool is_cuda_available();
bool isAdaptiveAccelerationAvailable();

/// Preset configuration for n points of dimension d: max_dim 2, radius 1.0,
/// strategy 1 below 500 points else 4, acceleration and approximation off,
/// both tolerances 1e-6, memory budget n*d*8 bytes in MiB clamped to
/// [512, 16384].
kelvo::common::VRConfig getOptimalFastvrConfig(std::size_t n, std::size_t d);

}  // namespace kelvo::persistence
