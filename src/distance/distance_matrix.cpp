// Dense distance matrices.
//
// Float and double run the blocked kernels of dense_kernels.hpp: the points
// are packed once into column panels, a row block of 64 points is measured
// against column chunks of 512 points, the chunk is finished in place (square
// root, cosine formula, result check) and, on the symmetric paths, mirrored
// into the lower triangle.  Every value equals the per-pair reference of
// table_distances.hpp bit for bit; blocks write disjoint entries, so the
// result does not depend on the number of threads.  Long double runs plain
// per-pair loops.  Every parallel loop runs on the team its estimated work
// pays for (work_estimate.hpp), so small matrices stay on one thread.
#include "distance/distance_matrix.hpp"

#ifndef KELVO_MIRROR_MIN_DIM
#define KELVO_MIRROR_MIN_DIM 32
#endif

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/parallel/parallel_trap.hpp"
#include "core/parallel/quiet_wait.hpp"
#include "core/simd/dispatch.hpp"
#include "distance/dense_kernels.hpp"
#include "distance/distance_checks.hpp"
#include "distance/metrics.hpp"
#include "distance/result_buffer.hpp"
#include "distance/table_distances.hpp"
#include "distance/work_estimate.hpp"

namespace kelvo::algorithms {

namespace {

/// The computed metric of a configuration (codes above CHEBYSHEV select
/// Euclidean).
template <typename ConfigMetric>
Metric computed_metric(ConfigMetric m) {
    return metric_from_code(m, true);
}

const char* result_name(Metric kind) {
    switch (kind) {
        case Metric::MANHATTAN:
            return "manhattan distance";
        case Metric::COSINE:
            return "cosine distance";
        case Metric::CHEBYSHEV:
            return "chebyshev distance";
        default:
            return "euclidean distance";
    }
}

constexpr std::size_t kRowBlock = 64;   // rows per task (a multiple of every panel width)
constexpr std::size_t kColChunk = 512;  // fewest columns per kernel call (likewise)

/// Columns per kernel call: as many as keep their packed panels within
/// 128 KiB (they are reread for every row group), at least kColChunk, a
/// multiple of kRowBlock.  Short rows thus get long runs of stores.
template <typename T>
std::size_t col_chunk(std::size_t dim) {
    const std::size_t cols = (std::size_t(128) << 10) / (sizeof(T) * std::max<std::size_t>(dim, 1));
    return std::max(kColChunk, cols / kRowBlock * kRowBlock);
}
constexpr std::size_t kMirrorMinDim = KELVO_MIRROR_MIN_DIM;  // below: measure rows in full

/// The per-pair distance under `kind`, result-checked.
template <typename T>
T pair_distance(Metric kind, const T* a, const T* b, std::size_t dim) {
    if constexpr (std::is_same_v<T, long double>) {
        switch (kind) {
            case Metric::MANHATTAN:
                return manhattan_distance(a, b, dim);
            case Metric::COSINE:
                return cosine_distance(a, b, dim);
            case Metric::CHEBYSHEV:
                return detail::chebyshev(a, b, dim);
            default:
                return euclidean_distance(a, b, dim);
        }
    } else {
        switch (kind) {
            case Metric::MANHATTAN:
                return detail::table_manhattan(a, b, dim);
            case Metric::COSINE:
                return detail::table_cosine(a, b, dim);
            case Metric::CHEBYSHEV:
                return detail::chebyshev(a, b, dim);
            default:
                return detail::table_euclidean(a, b, dim);
        }
    }
}

[[noreturn]] void throw_overflow(Metric kind) {
    throw std::overflow_error(detail::join_message(result_name(kind), " overflowed"));
}

/// Everything the blocked kernels need about one point set.
template <typename T>
struct PackedSet {
    std::vector<T> panels;
    std::vector<T> norms;  // Euclidean norms (cosine only)
};

template <typename T>
PackedSet<T> pack_set(Metric kind, const T* points, std::size_t n, std::size_t dim) {
    PackedSet<T> set;
    set.panels = dense::pack_panels(points, n, dim);
    if (kind == Metric::COSINE) {
        simd::simd_init();
        set.norms.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            set.norms[i] = detail::TableOps<T>::norm2(points + i * dim, dim);
        }
    }
    return set;
}

template <typename T>
dense::Op op_of(Metric kind) {
    switch (kind) {
        case Metric::MANHATTAN:
            return dense::Op::ABSDIFF;
        case Metric::COSINE:
            return dense::Op::DOT;
        case Metric::CHEBYSHEV:
            return dense::Op::MAXABS;
        default:
            return dense::Op::SQDIFF;
    }
}

/// Rows [i0, i1) of `rows_src` against columns [c0, c1) of `cols`, finished
/// (square root, cosine formula) and checked inside the kernel and written
/// to out[i * ldo + j] (row i and column j relative to the matrix).
template <typename T>
void measure_chunk(Metric kind, dense::BlockFn<T> kernel, const T* rows_src, const PackedSet<T>& rows_set,
                   std::size_t i0, std::size_t i1, const PackedSet<T>& cols, std::size_t c0, std::size_t c1,
                   std::size_t dim, T* out, std::size_t ldo) {
    constexpr std::size_t P = dense::kPanel<T>;
    const std::size_t chunk = detail::TableOps<T>::kChunk;
    dense::Epilogue<T> epi;
    epi.check = true;
    if (kind == Metric::EUCLIDEAN) {
        epi.finish = dense::Finish::SQRT;
    } else if (kind == Metric::COSINE) {
        epi.finish = dense::Finish::COSINE;
        epi.row_norms = rows_set.norms.data() + i0;
        epi.col_norms = cols.norms.data();
    }
    if (!kernel(op_of<T>(kind), chunk, rows_src + i0 * dim, i1 - i0, cols.panels.data(), c0 / P, (c1 + P - 1) / P, c1,
                dim, out + i0 * ldo + c0, ldo, epi)) {
        throw_overflow(kind);
    }
}

/// Rows [i0, i1) of the lower triangle, columns [0, i0), copied from the
/// upper triangle (out[j * n + i] for i in the rows) through a small tile
/// buffer: the source is read along its rows and the destination written
/// along its rows, never with a stride of n.
template <typename T>
void fill_lower_rows(T* out, std::size_t n, std::size_t i0, std::size_t i1) {
    constexpr std::size_t kTile = kRowBlock;
    T tile[kTile * kTile];
    const std::size_t rows = i1 - i0;
    for (std::size_t j0 = 0; j0 < i0; j0 += kTile) {
        const std::size_t cols = std::min(i0 - j0, kTile);
        for (std::size_t jj = 0; jj < cols; ++jj) {
            const T* src = out + (j0 + jj) * n + i0;
            if (j0 + kTile + jj < i0) {
                // The same row segment of the next tile: it comes from memory.
                const char* next = reinterpret_cast<const char*>(src + kTile * n);
                for (std::size_t b = 0; b < rows * sizeof(T); b += 64) {
                    __builtin_prefetch(next + b);
                }
            }
            for (std::size_t ii = 0; ii < rows; ++ii) {
                tile[ii * kTile + jj] = src[ii];
            }
        }
        for (std::size_t ii = 0; ii < rows; ++ii) {
            std::copy(tile + ii * kTile, tile + ii * kTile + cols, out + (i0 + ii) * n + j0);
        }
    }
}

/// Symmetric n x n matrix through the blocked kernels, every entry written
/// once (out may be uninitialised).  The diagonal is computed (0 for the
/// difference metrics) unless zero_diagonal is set, which writes 0 there.
template <typename T>
void blocked_square(Metric kind, const T* points, std::size_t n, std::size_t dim, bool use_openmp, bool zero_diagonal,
                    T* out) {
    const PackedSet<T> set = pack_set(kind, points, n, dim);
    const dense::BlockFn<T> kernel = dense::best_block_kernel<T>();
    const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
    // Each unordered pair is measured once and mirrored, unless the rows are
    // so short that measuring a pair costs less than reading it back for the
    // mirror: then every row is measured in full, left to right.  Both give
    // the same bits, since every metric here is symmetric in its two
    // arguments operation by operation.
    //
    // Mirroring runs in two passes so that a row block is only ever written
    // by the thread that owns it: first every block measures its part on
    // and above the diagonal, then (after the barrier) every block copies
    // its part below the diagonal from the rows above it, tile by tile.
    const bool mirror = dim > kMirrorMinDim;
    const std::size_t chunk_cols = col_chunk<T>(dim);
    const double rows = detail::as_double(n);
    const double pairs = mirror ? rows * (rows + 1) / 2 : rows * rows;
    const core::OmpRegion region =
        detail::team_for(use_openmp, pairs * detail::blocked_pair_ns<T>(dim), blocks, rows * rows * sizeof(T));
    core::ParallelTrap trap;
    core::QuietBarrier measured;
    core::QuietEnd end;
#pragma omp parallel if (use_openmp) num_threads(region.team())
    {
        region.enter();
#pragma omp for schedule(dynamic, 1) nowait
        for (std::size_t b = 0; b < blocks; ++b) {
            trap.run([&] {
                const std::size_t i0 = b * kRowBlock;
                const std::size_t i1 = std::min(n, i0 + kRowBlock);
                for (std::size_t c0 = mirror ? i0 : 0; c0 < n; c0 += chunk_cols) {
                    const std::size_t c1 = std::min(n, c0 + chunk_cols);
                    measure_chunk(kind, kernel, points, set, i0, i1, set, c0, c1, dim, out, n);
                }
                if (zero_diagonal) {
                    for (std::size_t i = i0; i < i1; ++i) {
                        out[i * n + i] = T(0);
                    }
                }
            });
        }
        if (mirror) {
            measured.arriveAndWait();
            // The last blocks have the most to copy: hand them out first.
#pragma omp for schedule(dynamic, 1) nowait
            for (std::size_t r = 0; r < blocks; ++r) {
                trap.run([&] {
                    const std::size_t b = blocks - 1 - r;
                    const std::size_t i0 = b * kRowBlock;
                    fill_lower_rows(out, n, i0, std::min(n, i0 + kRowBlock));
                });
            }
        }
        end.finish();
    }
    trap.rethrow();
}

/// Symmetric n x n matrix by plain per-pair loops (long double); every
/// entry is written (the diagonal as 0 unless with_diagonal).
template <typename T>
void plain_square(Metric kind, const T* points, std::size_t n, std::size_t dim, bool use_openmp, bool with_diagonal,
                  T* out) {
    const double pairs = detail::as_double(n) * detail::as_double(n) / 2;
    const core::OmpRegion region = detail::team_for(use_openmp, pairs * detail::blocked_pair_ns<T>(dim), n);
    core::ParallelTrap trap;
    core::QuietEnd end;
#pragma omp parallel if (use_openmp) num_threads(region.team())
    {
        region.enter();
#pragma omp for schedule(dynamic, 1) nowait
        for (std::size_t i = 0; i < n; ++i) {
            trap.run([&] {
                const T* a = points + i * dim;
                if (!with_diagonal) {
                    out[i * n + i] = T(0);
                }
                for (std::size_t j = with_diagonal ? i : i + 1; j < n; ++j) {
                    const T v = pair_distance(kind, a, points + j * dim, dim);
                    out[i * n + j] = v;
                    out[j * n + i] = v;
                }
            });
        }
        end.finish();
    }
    trap.rethrow();
}

template <typename T>
void square_matrix(Metric kind, const T* points, std::size_t n, std::size_t dim, bool use_openmp, bool with_diagonal,
                   T* out) {
    if constexpr (std::is_same_v<T, long double>) {
        plain_square(kind, points, n, dim, use_openmp, with_diagonal, out);
    } else {
        // The difference metrics give exactly 0 on the diagonal; cosine must
        // leave it at 0 when the diagonal is not part of the computation.
        blocked_square(kind, points, n, dim, use_openmp, kind == Metric::COSINE && !with_diagonal, out);
    }
}

/// The tiled Euclidean matrix of compute_blocked(): every entry written.
template <typename T>
void blocked_euclidean(const T* base, std::size_t n, std::size_t dim, std::size_t block_size, bool use_openmp, T* res) {
    if constexpr (std::is_same_v<T, long double>) {
        // Tiles on and above the diagonal, each tile one parallel loop.
        const std::size_t B = block_size == 0 ? 64 : block_size;
        for (std::size_t r = 0; r < n; r += B) {
            const std::size_t re = std::min(n, r + B);
            for (std::size_t c = r; c < n; c += B) {
                const std::size_t ce = std::min(n, c + B);
                const core::OmpRegion region = detail::team_for(
                    use_openmp, detail::as_double(re - r) * detail::as_double(ce - c) * detail::blocked_pair_ns<T>(dim),
                    re - r);
                core::ParallelTrap trap;
#pragma omp parallel if (use_openmp) num_threads(region.team())
                {
                    region.enter();
#pragma omp for schedule(dynamic, 1)
                    for (std::size_t i = r; i < re; ++i) {
                        trap.run([&] {
                            for (std::size_t j = std::max(i, c); j < ce; ++j) {
                                const T v = euclidean_distance(base + i * dim, base + j * dim, dim);
                                res[i * n + j] = v;
                                res[j * n + i] = v;
                            }
                        });
                    }
                }
                trap.rethrow();
            }
        }
    } else {
        // The blocked kernels already tile the matrix for the cache and give
        // the in-order sums of the tile loop bit for bit.
        square_matrix(Metric::EUCLIDEAN, base, n, dim, use_openmp, true, res);
    }
}

/// The n_a x n_b cross matrix into res (every entry written).
template <typename T>
void pairwise_matrix(Metric kind, const T* a, std::size_t n_a, const T* b, std::size_t n_b, std::size_t dim,
                     bool use_openmp, T* res) {
    const double work = detail::as_double(n_a) * detail::as_double(n_b) * detail::blocked_pair_ns<T>(dim);
    core::ParallelTrap trap;
    if constexpr (std::is_same_v<T, long double>) {
        const core::OmpRegion region = detail::team_for(use_openmp, work, n_a);
#pragma omp parallel if (use_openmp) num_threads(region.team())
        {
            region.enter();
#pragma omp for schedule(dynamic, 1)
            for (std::size_t i = 0; i < n_a; ++i) {
                trap.run([&] {
                    for (std::size_t j = 0; j < n_b; ++j) {
                        res[i * n_b + j] = pair_distance(kind, a + i * dim, b + j * dim, dim);
                    }
                });
            }
        }
    } else {
        const PackedSet<T> cols = pack_set(kind, b, n_b, dim);
        PackedSet<T> rows;
        if (kind == Metric::COSINE) {
            rows.norms.resize(n_a);
            for (std::size_t i = 0; i < n_a; ++i) {
                rows.norms[i] = detail::TableOps<T>::norm2(a + i * dim, dim);
            }
        }
        const dense::BlockFn<T> kernel = dense::best_block_kernel<T>();
        const std::size_t blocks = (n_a + kRowBlock - 1) / kRowBlock;
        const std::size_t chunk_cols = col_chunk<T>(dim);
        core::QuietEnd end;
        const core::OmpRegion region =
            detail::team_for(use_openmp, work, blocks, detail::as_double(n_a) * detail::as_double(n_b) * sizeof(T));
#pragma omp parallel if (use_openmp) num_threads(region.team())
        {
            region.enter();
#pragma omp for schedule(dynamic, 1) nowait
            for (std::size_t blk = 0; blk < blocks; ++blk) {
                trap.run([&] {
                    const std::size_t i0 = blk * kRowBlock;
                    const std::size_t i1 = std::min(n_a, i0 + kRowBlock);
                    for (std::size_t c0 = 0; c0 < n_b; c0 += chunk_cols) {
                        const std::size_t c1 = std::min(n_b, c0 + chunk_cols);
                        measure_chunk(kind, kernel, a, rows, i0, i1, cols, c0, c1, dim, res, n_b);
                    }
                });
            }
            end.finish();
        }
    }
    trap.rethrow();
}

template <typename T>
void check_out(const T* out, std::size_t size) {
    if (out == nullptr && size > 0) {
        throw std::invalid_argument("out must not be null");
    }
}

/// The full n x n matrix of one metric with its zero diagonal, after the
/// shape checks shared by the per-metric entry points.
template <typename T>
std::vector<T> full_square(Metric kind, std::span<const T> points, std::size_t n_points, std::size_t dim,
                           bool use_openmp) {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t size = checked_size_product(n_points, n_points, "distance matrix");
    std::vector<T> out = detail::zeroed_result<T>(size);
    square_matrix(kind, points.data(), n_points, dim, use_openmp, true, out.data());
    return out;
}

}  // namespace

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute(std::span<const T> points, std::size_t n_points,
                                                  std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t size = checked_size_product(n_points, n_points, "distance matrix");
    std::vector<T> out = detail::zeroed_result<T>(size);
    compute_into(points, n_points, dim, out.data());
    return out;
}

template <typename T>
void DistanceMatrixComputer<T>::compute_into(std::span<const T> points, std::size_t n_points, std::size_t dim,
                                             T* out) const {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t size = checked_size_product(n_points, n_points, "distance matrix");
    check_out(out, size);
    if (size == 0) {
        return;
    }
    const Metric kind = computed_metric(config_.metric);
    if (config_.metric == Config::Metric::EUCLIDEAN && !config_.use_simd && config_.block_size > 0 &&
        config_.block_size < n_points) {
        blocked_euclidean(points.data(), n_points, dim, config_.block_size, config_.use_openmp, out);
        return;
    }
    // Euclidean and Manhattan compute their (zero) diagonal; cosine and
    // Chebyshev leave it at 0.
    const bool with_diagonal = kind == Metric::EUCLIDEAN || kind == Metric::MANHATTAN;
    square_matrix(kind, points.data(), n_points, dim, config_.use_openmp, with_diagonal, out);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_euclidean(std::span<const T> points, std::size_t n_points,
                                                            std::size_t dim) const {
    return full_square<T>(Metric::EUCLIDEAN, points, n_points, dim, config_.use_openmp);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_euclidean_simd(std::span<const T> points, std::size_t n_points,
                                                                 std::size_t dim) const {
    return compute_euclidean(points, n_points, dim);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_manhattan(std::span<const T> points, std::size_t n_points,
                                                            std::size_t dim) const {
    return full_square<T>(Metric::MANHATTAN, points, n_points, dim, config_.use_openmp);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_blocked(std::span<const T> points, std::size_t n_points,
                                                          std::size_t dim, std::size_t block_size) const {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t size = checked_size_product(n_points, n_points, "distance matrix");
    std::vector<T> out = detail::zeroed_result<T>(size);
    if (n_points > 0) {
        blocked_euclidean(points.data(), n_points, dim, block_size, config_.use_openmp, out.data());
    }
    return out;
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_pairwise(std::span<const T> set_a, std::size_t n_a,
                                                           std::span<const T> set_b, std::size_t n_b,
                                                           std::size_t dim) const {
    check_span_shape(set_a, n_a, dim, "set_a");
    check_span_shape(set_b, n_b, dim, "set_b");
    const std::size_t size = checked_size_product(n_a, n_b, "pairwise distance matrix");
    std::vector<T> out = detail::zeroed_result<T>(size);
    compute_pairwise_into(set_a, n_a, set_b, n_b, dim, out.data());
    return out;
}

template <typename T>
void DistanceMatrixComputer<T>::compute_pairwise_into(std::span<const T> set_a, std::size_t n_a,
                                                      std::span<const T> set_b, std::size_t n_b, std::size_t dim,
                                                      T* out) const {
    check_span_shape(set_a, n_a, dim, "set_a");
    check_span_shape(set_b, n_b, dim, "set_b");
    const std::size_t size = checked_size_product(n_a, n_b, "pairwise distance matrix");
    check_out(out, size);
    if (size == 0) {
        return;
    }
    pairwise_matrix(computed_metric(config_.metric), set_a.data(), n_a, set_b.data(), n_b, dim, config_.use_openmp,
                    out);
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_symmetric(std::span<const T> points, std::size_t n_points,
                                                            std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    std::vector<T> out;
    if (n_points < 2) {
        return out;
    }
    const std::size_t n = n_points;
    const std::size_t count = (n % 2 == 1) ? checked_size_product(n, (n - 1) / 2, "packed distance matrix")
                                           : checked_size_product(n / 2, n - 1, "packed distance matrix");
    out.reserve(count);
    const T* base = points.data();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            out.push_back(compute_single(base + i * dim, base + j * dim, dim));
        }
    }
    return out;
}

template <typename T>
std::vector<T> DistanceMatrixComputer<T>::compute_chunked(std::span<const T> points, std::size_t n_points,
                                                          std::size_t dim, std::size_t chunk_size) const {
    check_span_shape(points, n_points, dim, "points");
    if (chunk_size == 0 || chunk_size >= n_points) {
        return compute(points, n_points, dim);
    }
    const std::size_t size = checked_size_product(n_points, n_points, "distance matrix");
    std::vector<T> out = detail::zeroed_result<T>(size);
    const std::size_t n = n_points;
    const std::size_t C = chunk_size;
    const T* base = points.data();
    for (std::size_t r = 0; r < n; r += C) {
        const std::size_t re = std::min(n, r + C);
        for (std::size_t c = r; c < n; c += C) {
            const std::size_t ce = std::min(n, c + C);
            for (std::size_t i = r; i < re; ++i) {
                for (std::size_t j = std::max(c, i); j < ce; ++j) {
                    const T v = compute_single(base + i * dim, base + j * dim, dim);
                    out[i * n + j] = v;
                    out[j * n + i] = v;
                }
            }
        }
    }
    return out;
}

template <typename T>
T DistanceMatrixComputer<T>::compute_single(const T* a, const T* b, std::size_t dim) const {
    return pair_distance(computed_metric(config_.metric), a, b, dim);
}

template class DistanceMatrixComputer<float>;
template class DistanceMatrixComputer<double>;
template class DistanceMatrixComputer<long double>;

}  // namespace kelvo::algorithms
