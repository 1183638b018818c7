#include "persistence/vr_front.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "persistence/cohomology.hpp"

namespace kelvo::persistence {
namespace {

using kelvo::common::VRConfig;

constexpr std::uint64_t kTwoPow31 = std::uint64_t{1} << 31;
constexpr double kMaxFinite = std::numeric_limits<double>::max();

/// The input check shared by every front function.
bool frontInputValid(PointsView points, std::size_t dimension, const VRConfig& config) {
    if (dimension == 0 || points.size == 0 || points.size % dimension != 0) return false;
    const double radius = config.max_radius;
    // +inf is "no radius limit"; NaN and negative radii are rejected.
    if (std::isnan(radius) || radius < 0.0) return false;
    if (config.max_dim >= kTwoPow31) return false;
    if (points.size / dimension >= kTwoPow31) return false;
    const long double bound = vrCoordinateBound(dimension);
    for (std::size_t i = 0; i < points.size; ++i) {
        const double x = points.data[i];
        if (!std::isfinite(x) || static_cast<long double>(std::fabs(x)) > bound) return false;
    }
    return true;
}

/// Output step of both paths: keep dimensions up to max_dim, then one
/// canonical order (dimension, birth, death).  Pairs equal in all three keys
/// are identical (the engine leaves the simplex indices at -1), so the order
/// is fully determined.
std::vector<kelvo::Pair> finishPairs(std::vector<kelvo::Pair> pairs, const VRConfig& config) {
    const auto max_dim = static_cast<std::int32_t>(config.max_dim);
    std::erase_if(pairs, [max_dim](const kelvo::Pair& p) { return p.dimension > max_dim; });
    std::sort(pairs.begin(), pairs.end(), [](const kelvo::Pair& a, const kelvo::Pair& b) {
        if (a.dimension != b.dimension) return a.dimension < b.dimension;
        if (a.birth != b.birth) return a.birth < b.birth;
        return a.death < b.death;
    });
    return pairs;
}

std::vector<kelvo::Pair> runEngine(const CohomologyGraph& graph, const VRConfig& config) {
    CohomologyResult r =
        computeExactCohomologyZ2Fast(graph, static_cast<std::int32_t>(config.max_dim), config.max_radius);
    return finishPairs(std::move(r.pairs), config);
}

/// Squared distance of the exact path: a plain sum in coordinate order.  A
/// term that could overflow the sum leaves the pair without an edge (false).
inline bool exactSquaredDistance(const double* a, const double* b, std::size_t d, double& out) {
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
        const double diff = a[k] - b[k];
        const double t = diff * diff;
        if (t > kMaxFinite || kMaxFinite - t < sum) return false;
        sum += t;
    }
    out = sum;
    return true;
}

/// Edge test of the exact path; `length` receives the edge length.
inline bool exactEdge(const double* a, const double* b, std::size_t d, double radius, double& length) {
    double sq;
    if (!exactSquaredDistance(a, b, d, sq)) return false;
    const double dist = std::sqrt(sq);
    if (!std::isfinite(dist) || !(dist <= radius)) return false;
    length = dist;
    return true;
}

/// Squared distance of the small-input path: fused multiply-add accumulation.
inline double fmaSquaredDistance(const double* a, const double* b, std::size_t d) {
    double acc = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
        const double diff = a[k] - b[k];
        acc = std::fma(diff, diff, acc);
    }
    return acc;
}

/// What the library strategies (medium hybrid, witness, dispatch) compute on
/// this build: the exact path, which gives the exact persistence of the
/// same filtration.
std::vector<kelvo::Pair> runLibraryStrategy(PointsView points, std::size_t dimension, const VRConfig& config) {
    return computeVrPersistenceExact(points, dimension, config);
}

}  // namespace

long double vrCoordinateBound(std::size_t dimension) {
    if (dimension == 0) return 0.0L;
    const long double q = static_cast<long double>(kMaxFinite) / static_cast<long double>(dimension);
    return 0.25L * std::sqrt(q);
}

std::vector<kelvo::Pair> computeVrPersistenceFast(PointsView points, std::size_t dimension,
                                                  const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) return {};
    const std::size_t n = points.size / dimension;
    switch (config.strategy) {
        case kStrategySmallInput:
            if (n <= 200 && dimension <= 16) return computeVrPersistenceFastSimd(points, dimension, config);
            break;
        case kStrategySmallInputWide:
            if (n <= 1024 && dimension <= 16) return computeVrPersistenceFastSimd(points, dimension, config);
            break;
        case kStrategyMediumHybrid:
            if (n >= 512 && n <= 10000) return runLibraryStrategy(points, dimension, config);
            break;
        case kStrategyLargeWitness:
            if (n >= 5000) return runLibraryStrategy(points, dimension, config);
            break;
        case kStrategyDispatch:
            return runLibraryStrategy(points, dimension, config);
        default:
            break;
    }
    return computeVrPersistenceExact(points, dimension, config);
}

std::vector<kelvo::Pair> computeVrPersistenceFastSimd(PointsView points, std::size_t dimension,
                                                      const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) return {};
    const std::size_t n = points.size / dimension;
    if (n > 1024 || dimension > 16) return computeVrPersistenceFast(points, dimension, config);

    // Fixed-width neighbour rows on the heap: row v holds at most 64
    // neighbours and their edge lengths.  Rows come out ascending without a
    // sort: row v first receives the i < v in ascending i, then the j > v in
    // ascending j.
    constexpr std::size_t W = kSmallInputRowWidth;
    std::vector<std::uint8_t> count(n, 0);
    std::vector<std::uint32_t> row(n * W);
    std::vector<double> row_len(n * W);
    const double radius = config.max_radius;
    const double* base = points.data;
    bool overflow = false;

    for (std::size_t i = 0; i + 1 < n && !overflow; ++i) {
        const double* a = base + i * dimension;
        for (std::size_t j = i + 1; j < n; ++j) {
            const double* b = base + j * dimension;
            __builtin_prefetch(a + 8);
            __builtin_prefetch(b + 8);
            const double dist = std::sqrt(fmaSquaredDistance(a, b, dimension));
            if (!std::isfinite(dist) || !(dist <= radius)) continue;
            if (count[i] < W && count[j] < W) {
                row[i * W + count[i]] = static_cast<std::uint32_t>(j);
                row_len[i * W + count[i]] = dist;
                row[j * W + count[j]] = static_cast<std::uint32_t>(i);
                row_len[j * W + count[j]] = dist;
                ++count[i];
                ++count[j];
            } else {
                // A vertex with more than 64 neighbours: the fixed rows cannot
                // hold this graph, so the exact path computes it instead.
                overflow = true;
                break;
            }
        }
    }
    if (overflow) {
        VRConfig exact = config;
        exact.strategy = kStrategyExact;
        return computeVrPersistenceFast(points, dimension, exact);
    }

    CohomologyGraph graph;
    graph.n = n;
    graph.offsets.resize(n + 1);
    graph.offsets[0] = 0;
    for (std::size_t v = 0; v < n; ++v) graph.offsets[v + 1] = graph.offsets[v] + count[v];
    const std::size_t edges2 = graph.offsets[n];
    graph.neighbors.resize(edges2);
    graph.lengths.resize(edges2);
    for (std::size_t v = 0; v < n; ++v) {
        const std::size_t o = graph.offsets[v];
        std::copy_n(row.data() + v * W, count[v], graph.neighbors.data() + o);
        std::copy_n(row_len.data() + v * W, count[v], graph.lengths.data() + o);
    }
    return runEngine(graph, config);
}

std::vector<kelvo::Pair> computeVrPersistenceExact(PointsView points, std::size_t dimension,
                                                   const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) return {};
    const std::size_t n = points.size / dimension;
    const double radius = config.max_radius;
    const double* base = points.data;

    // Two passes over the vertex pairs (degrees, then rows) build the
    // compact graph directly; both passes run the same arithmetic, so they
    // see the same edges.  Rows come out ascending as on the small path.
    CohomologyGraph graph;
    graph.n = n;
    graph.offsets.assign(n + 1, 0);
    double length = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double* a = base + i * dimension;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (exactEdge(a, base + j * dimension, dimension, radius, length)) {
                ++graph.offsets[i + 1];
                ++graph.offsets[j + 1];
            }
        }
    }
    for (std::size_t v = 0; v < n; ++v) graph.offsets[v + 1] += graph.offsets[v];
    const std::size_t edges2 = graph.offsets[n];
    graph.neighbors.resize(edges2);
    graph.lengths.resize(edges2);
    std::vector<std::uint64_t> cursor(graph.offsets.begin(), graph.offsets.end() - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double* a = base + i * dimension;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (exactEdge(a, base + j * dimension, dimension, radius, length)) {
                const std::uint64_t ci = cursor[i]++;
                const std::uint64_t cj = cursor[j]++;
                graph.neighbors[ci] = static_cast<std::uint32_t>(j);
                graph.lengths[ci] = length;
                graph.neighbors[cj] = static_cast<std::uint32_t>(i);
                graph.lengths[cj] = length;
            }
        }
    }
    return runEngine(graph, config);
}

PairsResult computeVrPersistenceFastResult(PointsView points, std::size_t dimension, const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) {
        return PairsResult::error(kelvo::errors::kPersistenceInvalidInput, "");
    }
    if ((config.acceleration_flags[0] || config.acceleration_flags[2]) && !isAdaptiveAccelerationAvailable()) {
        return PairsResult::error(kelvo::errors::kAccelerationUnavailable, "");
    }
    return PairsResult(computeVrPersistenceFast(points, dimension, config));
}

PairsResult computeVrPersistenceAdaptiveAcceleration(PointsView points, std::size_t dimension,
                                                     const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) {
        return PairsResult::error(kelvo::errors::kPersistenceInvalidInput, "");
    }
    if (!is_cuda_available()) return PairsResult::error(kelvo::errors::kAccelerationUnavailable, "");
    if ((config.acceleration_flags[0] || config.acceleration_flags[2]) && !isAdaptiveAccelerationAvailable()) {
        return PairsResult::error(kelvo::errors::kAccelerationUnavailable, "");
    }
    const VRConfig preset = getOptimalFastvrConfig(points.size / dimension, dimension);
    return PairsResult(computeVrPersistenceFast(points, dimension, preset));
}

bool isAvx512Available() { return false; }

std::size_t getOptimalSimdBlockSize(std::size_t dimension) {
    if (dimension == 0) return 0;
    const bool wide = isAvx512Available();
    if (dimension <= 4) return wide ? 256 : 128;
    return wide ? 128 : 64;
}

bool is_cuda_available() { return false; }

bool isAdaptiveAccelerationAvailable() { return false; }

kelvo::common::VRConfig getOptimalFastvrConfig(std::size_t n, std::size_t d) {
    VRConfig c;
    c.max_dim = 2;
    c.max_radius = 1.0;
    c.threads = 0;
    c.strategy = n < 500 ? kStrategySmallInputWide : kStrategyExact;
    c.acceleration_flags = {false, false, false, false};
    c.approximate = false;
    c.approximation_tolerance = 1e-6;
    c.relative_tolerance = 1e-6;
    const double mib = static_cast<double>(n) * static_cast<double>(d) * 8.0 * (1.0 / 1048576.0);
    c.memory_budget_mb = std::clamp(mib, 512.0, 16384.0);
    return c;
}

}  // namespace kelvo::persistence
