#include "persistence/front/vr_front.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/cpu/cpu_features.hpp"
#include "core/memory/mapped_allocator.hpp"
#include "persistence/engine/cohomology.hpp"
#include "persistence/engine/team.hpp"
#include "persistence/strategies/clique_expansion.hpp"
#include "persistence/strategies/medium_hybrid.hpp"
#include "persistence/strategies/witness.hpp"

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

std::vector<kelvo::Pair> runEngine(std::size_t n, std::vector<RadiusEdge> edges, const VRConfig& config) {
    // No simplex of n vertices has dimension above n - 1, so a larger max_dim
    // changes no pair; the engine sizes its Betti table by max_dim, which the
    // front does not return, so the cap spares up to 16 GiB for max_dim near
    // 2^31 without changing the result.
    const std::uint64_t top = n > 0 ? n - 1 : 0;
    const auto max_dim = static_cast<std::int32_t>(std::min<std::uint64_t>(config.max_dim, top));
    // threads: 0 lets the engine size its team by the work, k caps it at k.
    CohomologyResult r = computeExactCohomologyZ2Fast(n, std::move(edges), max_dim, config.max_radius, config.threads);
    return finishPairs(std::move(r.pairs), config);
}

/// Squared-distance cut above which no pair can be an edge: sqrt(s) rounded
/// to double is > radius whenever s > cut, because cut exceeds radius^2 by a
/// relative 1e-12, far more than the rounding of radius * radius, of the cut
/// itself and of the square root together.  Pairs below the cut still take
/// the exact test sqrt(s) <= radius, so the cut only saves square roots.
double squaredCut(double radius) {
    const double r2 = radius * radius;  // +inf for +inf or huge radii: no cut
    // A square in the subnormal range has lost its relative precision.
    // Radius 0 is exact: any s > 0 has a positive square root.
    if (r2 < 1e-300 && radius != 0.0) return std::numeric_limits<double>::infinity();
    return r2 * (1.0 + 1e-12);
}

// ---------------------------------------------------------------------------
// Row kernels.  For a point a and the points j0 .. n-1, given the points in
// blocks of kLanes (see blockedColumns: coordinate k of point j at
// cols[(j / kLanes) * kLanes * d + k * kLanes + j % kLanes]), out[j] receives
// the squared distance accumulated over k = 0 .. d-1 in order, from 0.0:
//   plain: s = s + (a_k - x_jk) * (a_k - x_jk)
//   fused: s = fma(a_k - x_jk, a_k - x_jk, s)
// Each j is one independent lane, so the loops vectorise without changing a
// single rounding (no reassociation; -ffp-contract=off keeps the plain kernel
// free of fused operations).  The fused kernel needs the hardware FMA to be
// fast; without it std::fma is the correctly rounded library function.  The
// vector kernels keep a whole block of lanes in registers across every k and
// read the block's coordinates in address order.
// ---------------------------------------------------------------------------

constexpr std::size_t kLanes = 16;

// Lanes lo .. hi-1 (within one block, or spanning several), lane by lane.
template <typename Accumulate>
inline void rowLanes(const double* a, const double* cols, std::size_t d, std::size_t lo, std::size_t hi, double* out,
                     Accumulate accumulate) {
    while (lo < hi) {
        const std::size_t block = lo / kLanes;
        const std::size_t end = std::min(hi, (block + 1) * kLanes);
        const double* b = cols + block * kLanes * d;
        const std::size_t first = block * kLanes;
        for (std::size_t j = lo; j < end; ++j) out[j] = 0.0;
        for (std::size_t k = 0; k < d; ++k) {
            const double ak = a[k];
            const double* c = b + k * kLanes;
            for (std::size_t j = lo; j < end; ++j) {
                const double diff = ak - c[j - first];
                out[j] = accumulate(diff, out[j]);
            }
        }
        lo = end;
    }
}

constexpr auto kPlainSquareAdd = [](double diff, double s) { return s + diff * diff; };
constexpr auto kFusedSquareAdd = [](double diff, double s) { return std::fma(diff, diff, s); };

using RowKernel = void (*)(const double*, const double*, std::size_t, std::size_t, std::size_t, double*);

void plainRowGeneric(const double* a, const double* cols, std::size_t n, std::size_t d, std::size_t j0, double* out) {
    rowLanes(a, cols, d, j0, n, out, kPlainSquareAdd);
}

void fusedRowGeneric(const double* a, const double* cols, std::size_t n, std::size_t d, std::size_t j0, double* out) {
    rowLanes(a, cols, d, j0, n, out, kFusedSquareAdd);
}

// The partial first block and the partial last block lane by lane, every
// full block in between with sixteen lanes in four registers.
#define KELVO_ROW_KERNEL_BLOCKS(ACCUMULATE, LANE_ACCUMULATE)               \
    std::size_t j = std::min(n, (j0 + kLanes - 1) / kLanes * kLanes);      \
    rowLanes(a, cols, d, j0, j, out, LANE_ACCUMULATE);                     \
    for (; j + kLanes <= n; j += kLanes) {                                 \
        const double* c = cols + j * d;                                    \
        __m256d s0 = _mm256_setzero_pd();                                  \
        __m256d s1 = _mm256_setzero_pd();                                  \
        __m256d s2 = _mm256_setzero_pd();                                  \
        __m256d s3 = _mm256_setzero_pd();                                  \
        for (std::size_t k = 0; k < d; ++k, c += kLanes) {                 \
            const __m256d ak = _mm256_set1_pd(a[k]);                       \
            const __m256d d0 = _mm256_sub_pd(ak, _mm256_loadu_pd(c));      \
            const __m256d d1 = _mm256_sub_pd(ak, _mm256_loadu_pd(c + 4));  \
            const __m256d d2 = _mm256_sub_pd(ak, _mm256_loadu_pd(c + 8));  \
            const __m256d d3 = _mm256_sub_pd(ak, _mm256_loadu_pd(c + 12)); \
            s0 = ACCUMULATE(d0, s0);                                       \
            s1 = ACCUMULATE(d1, s1);                                       \
            s2 = ACCUMULATE(d2, s2);                                       \
            s3 = ACCUMULATE(d3, s3);                                       \
        }                                                                  \
        _mm256_storeu_pd(out + j, s0);                                     \
        _mm256_storeu_pd(out + j + 4, s1);                                 \
        _mm256_storeu_pd(out + j + 8, s2);                                 \
        _mm256_storeu_pd(out + j + 12, s3);                                \
    }                                                                      \
    rowLanes(a, cols, d, j, n, out, LANE_ACCUMULATE);

#define KELVO_PLAIN_SQUARE_ADD(x, s) _mm256_add_pd(s, _mm256_mul_pd(x, x))
#define KELVO_FUSED_SQUARE_ADD(x, s) _mm256_fmadd_pd(x, x, s)

__attribute__((target("avx2"))) void plainRowAvx2(const double* a, const double* cols, std::size_t n, std::size_t d,
                                                  std::size_t j0, double* out) {
    KELVO_ROW_KERNEL_BLOCKS(KELVO_PLAIN_SQUARE_ADD, kPlainSquareAdd)
}

__attribute__((target("avx2,fma"))) void fusedRowFma(const double* a, const double* cols, std::size_t n, std::size_t d,
                                                     std::size_t j0, double* out){
    KELVO_ROW_KERNEL_BLOCKS(KELVO_FUSED_SQUARE_ADD, kFusedSquareAdd)}
#undef KELVO_PLAIN_SQUARE_ADD
#undef KELVO_FUSED_SQUARE_ADD
#undef KELVO_ROW_KERNEL_BLOCKS

RowKernel plainRowKernel() {
    static const RowKernel k = kelvo::cpu::host().avx2 ? &plainRowAvx2 : &plainRowGeneric;
    return k;
}

RowKernel fusedRowKernel() {
    static const RowKernel k = (kelvo::cpu::host().avx2 && kelvo::cpu::host().fma) ? &fusedRowFma : &fusedRowGeneric;
    return k;
}

// The points in blocks of kLanes, each block coordinate-major (the last block
// padded with zeros): coordinate k of point j at
// cols[(j / kLanes) * kLanes * d + k * kLanes + j % kLanes].
std::vector<double> blockedColumns(const double* base, std::size_t n, std::size_t d) {
    const std::size_t blocks = (n + kLanes - 1) / kLanes;
    std::vector<double> cols(blocks * kLanes * d, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        double* c = cols.data() + (j / kLanes) * kLanes * d + j % kLanes;
        for (std::size_t k = 0; k < d; ++k) c[k * kLanes] = base[j * d + k];
    }
    return cols;
}

/// The exact path's scan: plain-sum squared distances; a pair is an edge
/// when the square root is finite and <= radius.  Coordinates are bounded by
/// vrCoordinateBound (the input check), so no term and no partial sum can
/// overflow.  The rows are scanned in blocks of about equal work, by the
/// calling thread alone or, when the measured pace pays for it, with helper
/// threads; the edges come out in row order (a ascending, then b) whatever
/// the thread count.
class ExactScan {
public:
    ExactScan(const double* base, std::size_t n, std::size_t d, double radius, unsigned limit)
        : base_(base),
          n_(n),
          d_(d),
          radius_(radius),
          cut_(squaredCut(radius)),
          limit_(limit),
          cols_(blockedColumns(base, n, d)),
          kernel_(plainRowKernel()) {}

    /// The edges of the radius graph.  When some vertex lies within the
    /// radius of every other one, the edges longer than the smallest such
    /// "enclosing" distance are left out: the engine cuts the filtration
    /// there anyway (a cone has no homology), and leaving them out early
    /// changes no pair as long as no tie chain (lengths within the engine's
    /// tie tolerance of each other) crosses the enclosing distance, which is
    /// checked; otherwise all edges are kept.
    std::vector<RadiusEdge> edges() {
        if (n_ < 2) return {};
        const double keep = std::min(radius_, enclosingDistance());
        Scanned s = scan(keep);
        if (keep < radius_ && !(s.shortestLeftOut - keep > kCohomologyTieTolerance)) s = scan(radius_);
        return std::move(s.edges);
    }

private:
    struct Scanned {
        std::vector<RadiusEdge> edges;
        double shortestLeftOut = std::numeric_limits<double>::infinity();  // shortest edge longer than `keep`
    };

    /// Rows [start[b], start[b + 1]) of about equal work: row i costs
    /// n - 1 - i pairs (triangular) or n - 1 (full rows).
    std::vector<std::size_t> blocks(bool triangular) const {
        const std::size_t count = std::min<std::size_t>(256, n_);
        const double total = triangular ? 0.5 * static_cast<double>(n_) * static_cast<double>(n_ - 1)
                                        : static_cast<double>(n_) * static_cast<double>(n_ - 1);
        std::vector<std::size_t> start{0};
        double done = 0.0;
        for (std::size_t i = 0; i + 1 < n_; ++i) {
            done += static_cast<double>(triangular ? n_ - 1 - i : n_ - 1);
            if (done >= total * static_cast<double>(start.size()) / static_cast<double>(count)) start.push_back(i + 1);
        }
        if (start.back() != n_) start.push_back(n_);
        return start;
    }

    /// Runs block(b, row, alone, worker) for every block, first on the calling thread
    /// alone (alone = true, blocks in order), then shared when the pace pays;
    /// row is a scratch row of n doubles of the running thread, worker its
    /// number in the team (0 alone).
    template <class Block>
    void runBlocks(std::size_t count, Block block) {
        std::vector<std::vector<double>> scratch(1, std::vector<double>(n_));
        const team::Start start =
            team::startAlone(count, limit_, false, [&](std::size_t b) { block(b, scratch[0], true, 0u); });
        if (start.size < 2) return;
        scratch.resize(start.size);
        team::share(start.next, count, start.size, [&](unsigned t, std::size_t b) {
            if (scratch[t].size() != n_) scratch[t].assign(n_, 0.0);
            block(b, scratch[t], false, t);
        });
    }

    /// Smallest over the vertices of the largest distance to any other
    /// vertex; +inf without the pass when that surely exceeds the radius
    /// (it is at least half the largest distance from vertex 0).
    double enclosingDistance() {
        const double inf = std::numeric_limits<double>::infinity();
        std::vector<double> sq(n_);
        kernel_(base_, cols_.data(), n_, d_, 1, sq.data());
        const double far0 = std::sqrt(*std::max_element(sq.begin() + 1, sq.end()));
        if (!(radius_ >= 0.499 * far0)) return inf;
        const std::vector<std::size_t> start = blocks(false);
        std::vector<double> rowMax(n_, 0.0);
        runBlocks(start.size() - 1, [&](std::size_t b, std::vector<double>& row, bool, unsigned) {
            for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
                kernel_(base_ + i * d_, cols_.data(), n_, d_, 0, row.data());
                row[i] = 0.0;
                rowMax[i] = std::sqrt(*std::max_element(row.begin(), row.end()));
            }
        });
        return *std::min_element(rowMax.begin(), rowMax.end());
    }

    /// The edges of length <= keep, and the shortest one above it (up to
    /// the radius).
    Scanned scan(double keep) {
        const std::vector<std::size_t> start = blocks(true);
        const std::size_t count = start.size() - 1;
        // Once the team starts, each thread appends the edges of its blocks
        // to its own list, mapped on its own so that its pages leave the
        // process as soon as it is released; a block records where its
        // edges lie.
        using EdgeList = std::vector<RadiusEdge, kelvo::core::MappedAllocator<RadiusEdge>>;
        struct Slot {
            unsigned worker = 0;
            std::size_t begin = 0, end = 0;
            double shortestLeftOut = std::numeric_limits<double>::infinity();
        };
        std::vector<Slot> slots(count);
        std::vector<EdgeList> lists(std::max(1u, limit_));  // a team never exceeds the limit
        Scanned out;
        // The calling thread's blocks before the team starts come in order
        // and go straight to the result.
        std::size_t solo = 0;
        runBlocks(count, [&](std::size_t b, std::vector<double>& row, bool alone, unsigned worker) {
            if (alone) {
                solo = b + 1;
                scanBlock(start[b], start[b + 1], keep, row, out.edges, out.shortestLeftOut);
                return;
            }
            EdgeList& list = lists[worker];
            Slot& slot = slots[b];
            slot.worker = worker;
            slot.begin = list.size();
            scanBlock(start[b], start[b + 1], keep, row, list, slot.shortestLeftOut);
            slot.end = list.size();
        });
        std::size_t total = out.edges.size();
        for (std::size_t b = solo; b < count; ++b) total += slots[b].end - slots[b].begin;
        out.edges.reserve(total);
        for (std::size_t b = solo; b < count; ++b) {
            const EdgeList& list = lists[slots[b].worker];
            out.edges.insert(out.edges.end(), list.begin() + static_cast<std::ptrdiff_t>(slots[b].begin),
                             list.begin() + static_cast<std::ptrdiff_t>(slots[b].end));
            out.shortestLeftOut = std::min(out.shortestLeftOut, slots[b].shortestLeftOut);
        }
        return out;
    }

    /// Rows lo .. hi - 1 of the scan into edges / shortestLeftOut.
    template <class Edges>
    void scanBlock(std::size_t lo, std::size_t hi, double keep, std::vector<double>& row, Edges& edges,
                   double& shortestLeftOut) const {
        for (std::size_t i = lo; i < hi; ++i) {
            kernel_(base_ + i * d_, cols_.data(), n_, d_, i + 1, row.data());
            for (std::size_t j = i + 1; j < n_; ++j) {
                if (!(row[j] <= cut_)) continue;
                const double dist = std::sqrt(row[j]);
                if (!std::isfinite(dist) || !(dist <= radius_)) continue;
                if (dist <= keep)
                    edges.push_back(RadiusEdge{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), dist});
                else
                    shortestLeftOut = std::min(shortestLeftOut, dist);
            }
        }
    }

    const double* base_;
    std::size_t n_, d_;
    double radius_, cut_;
    unsigned limit_;
    std::vector<double> cols_;
    RowKernel kernel_;
};

/// The library strategies: 2 the medium-size hybrid path, 3 the witness path
/// (landmark count chosen automatically), 5 the dispatch with its own
/// configuration (edge collapse off).
std::vector<kelvo::Pair> runLibraryStrategy(PointsView points, std::size_t dimension, const VRConfig& config) {
    switch (config.strategy) {
        case kStrategyMediumHybrid:
            return computeVrPersistenceMediumHybrid(points, dimension, config);
        case kStrategyLargeWitness:
            return computeVrPersistenceLargeWitness(points, dimension, config, 0);
        case kStrategyDispatch: {
            VRDispatchConfig dispatch;
            dispatch.max_dim = config.max_dim;
            dispatch.max_radius = config.max_radius;
            dispatch.enable_edge_collapse = false;
            dispatch.enable_apparent_pairs = true;
            dispatch.enable_clearing = true;
            dispatch.enable_profiling = false;
            dispatch.enable_verbose = false;
            dispatch.threads = static_cast<std::int32_t>(
                std::min<std::uint64_t>(config.threads, static_cast<std::uint64_t>(INT32_MAX)));
            dispatch.collapse_min_points = 100;
            dispatch.collapse_min_reduction = 0.2;
            return computeVrPersistenceDispatch(points, dimension, dispatch);
        }
        default:
            return computeVrPersistenceExact(points, dimension, config);
    }
}

}  // namespace

long double vrCoordinateBound(std::size_t dimension) {
    if (dimension == 0) return 0.0L;
    const long double q = static_cast<long double>(kMaxFinite) / static_cast<long double>(dimension);
    return 0.25L * std::sqrt(q);
}

namespace {

// The three paths behind the input check: each trusts that its input passed
// frontInputValid and calls the others directly.
std::vector<kelvo::Pair> smallInputPath(PointsView points, std::size_t dimension, const VRConfig& config);
std::vector<kelvo::Pair> exactPath(PointsView points, std::size_t dimension, const VRConfig& config);

// The strategy table.
std::vector<kelvo::Pair> strategyTable(PointsView points, std::size_t dimension, const VRConfig& config) {
    const std::size_t n = points.size / dimension;
    switch (config.strategy) {
        case kStrategySmallInput:
            if (n <= 200 && dimension <= 16) return smallInputPath(points, dimension, config);
            break;
        case kStrategySmallInputWide:
            if (n <= 1024 && dimension <= 16) return smallInputPath(points, dimension, config);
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
    return exactPath(points, dimension, config);
}

std::vector<kelvo::Pair> smallInputPath(PointsView points, std::size_t dimension, const VRConfig& config) {
    const std::size_t n = points.size / dimension;
    if (n > 1024 || dimension > 16) return strategyTable(points, dimension, config);

    // Fixed-width neighbour rows on the heap: row v holds at most 64
    // neighbours and their edge lengths.  Rows come out ascending without a
    // sort: row v first receives the i < v in ascending i, then the j > v in
    // ascending j.
    constexpr std::size_t W = kSmallInputRowWidth;
    std::vector<std::uint8_t> count(n, 0);
    std::vector<std::uint32_t> row(n * W);
    std::vector<double> row_len(n * W);
    const double radius = config.max_radius;
    const double cut = squaredCut(radius);
    const std::vector<double> cols = blockedColumns(points.data, n, dimension);
    const RowKernel kernel = fusedRowKernel();
    std::vector<double> sq(n);
    bool overflow = false;

    for (std::size_t i = 0; i + 1 < n && !overflow; ++i) {
        kernel(points.data + i * dimension, cols.data(), n, dimension, i + 1, sq.data());
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!(sq[j] <= cut)) continue;
            const double dist = std::sqrt(sq[j]);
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
        return strategyTable(points, dimension, exact);
    }

    // Rows are ascending: the edges {v < u} row by row come a-major, b ascending.
    std::vector<RadiusEdge> edges;
    std::size_t total = 0;
    for (std::size_t v = 0; v < n; ++v) total += count[v];
    edges.reserve(total / 2);
    for (std::size_t v = 0; v < n; ++v)
        for (std::size_t q = 0; q < count[v]; ++q)
            if (row[v * W + q] > v)
                edges.push_back(RadiusEdge{static_cast<std::uint32_t>(v), row[v * W + q], row_len[v * W + q]});
    return runEngine(n, std::move(edges), config);
}

std::vector<kelvo::Pair> exactPath(PointsView points, std::size_t dimension, const VRConfig& config) {
    const std::size_t n = points.size / dimension;
    std::vector<RadiusEdge> edges =
        ExactScan(points.data, n, dimension, config.max_radius, team::limit(config.threads)).edges();
    return runEngine(n, std::move(edges), config);
}

}  // namespace

std::vector<kelvo::Pair> computeVrPersistenceFast(PointsView points, std::size_t dimension, const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) return {};
    return strategyTable(points, dimension, config);
}

std::vector<kelvo::Pair> computeVrPersistenceValidated(PointsView points, std::size_t dimension,
                                                       const VRConfig& config) {
    return strategyTable(points, dimension, config);
}

std::vector<kelvo::Pair> computeVrPersistenceFastSimd(PointsView points, std::size_t dimension,
                                                      const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) return {};
    return smallInputPath(points, dimension, config);
}

std::vector<kelvo::Pair> computeVrPersistenceExact(PointsView points, std::size_t dimension, const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) return {};
    return exactPath(points, dimension, config);
}

PairsResult computeVrPersistenceFastResult(PointsView points, std::size_t dimension, const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) {
        return PairsResult::error(kelvo::errors::kPersistenceInvalidInput, "");
    }
    if ((config.acceleration_flags[0] || config.acceleration_flags[2]) && !isAdaptiveAccelerationAvailable()) {
        return PairsResult::error(kelvo::errors::kAccelerationUnavailable, "");
    }
    return PairsResult(strategyTable(points, dimension, config));
}

PairsResult computeVrPersistenceAdaptiveAcceleration(PointsView points, std::size_t dimension, const VRConfig& config) {
    if (!frontInputValid(points, dimension, config)) {
        return PairsResult::error(kelvo::errors::kPersistenceInvalidInput, "");
    }
    if (!is_cuda_available()) return PairsResult::error(kelvo::errors::kAccelerationUnavailable, "");
    if ((config.acceleration_flags[0] || config.acceleration_flags[2]) && !isAdaptiveAccelerationAvailable()) {
        return PairsResult::error(kelvo::errors::kAccelerationUnavailable, "");
    }
    const VRConfig preset = getOptimalFastvrConfig(points.size / dimension, dimension);
    return PairsResult(strategyTable(points, dimension, preset));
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
