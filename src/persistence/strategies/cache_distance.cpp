/*
 * Computes full n x n Euclidean distance matrices from row-major point buffers, in three
 * double-precision block layouts and one single-precision variant. Each double routine first
 * passes pointsAcceptable, allocates a zero-filled n*n output, and hands upper-triangle blocks to
 * kernelBlock, which writes each pair and its mirror, so the diagonal stays 0. The tiled and
 * partitioned routines share that work across an OpenMP team; each worker keeps only the first
 * exception, which is rethrown after the region ends. Tile and block widths come from the detected
 * cache sizes through tileSizeForL2.
 */
#include "persistence/strategies/cache_distance.hpp"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/cpu/cpu_features.hpp"
#include "core/parallel/team_size.hpp"

namespace kelvo::persistence {
namespace {

// Point-buffer check shared by the double routines.
bool pointsAcceptable(const std::vector<double>& points, std::uint64_t dim, std::uint64_t n) {
    // An empty cloud or zero-width points are rejected, so the callers return an empty vector
    // rather than a 0 x 0 matrix.
    if (dim == 0 || n == 0) return false;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(dim, n, &total)) return false;
    if (points.size() != total) return false;
    // With |x| at most 0.25*sqrt(DBL_MAX/dim), a difference is at most 0.5*sqrt(DBL_MAX/dim) and
    // its square is at most 0.25*DBL_MAX/dim. The sum over dim coordinates therefore stays below
    // 0.25*DBL_MAX and cannot overflow to infinity.
    const long double limit = 0.25L * std::sqrt(static_cast<long double>(DBL_MAX) / static_cast<long double>(dim));
    for (double x : points) {
        if (!std::isfinite(x)) return false;
        if (std::fabs(static_cast<long double>(x)) > limit) return false;
    }
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(n, n, &cells)) return false;
    // Capping n*n below 2^60 lets the callers form n*n and allocate that many doubles without the
    // product wrapping.
    if (cells >= (std::uint64_t{1} << 60)) return false;
    return true;
}

// Distances of rows [r0, r1) against columns [c0, c1), j > i only, both mirrors written.
inline void kernelBlock(const double* pts, std::size_t dim, std::size_t n, double* out, std::size_t r0, std::size_t r1,
                        std::size_t c0, std::size_t c1) {
    for (std::size_t i = r0; i < r1; ++i) {
        const double* xi = pts + i * dim;
        // Starting at max(c0, i+1) keeps each block strictly above the diagonal. Each unordered
        // pair is computed once, so the two mirrored stores of different blocks never touch the
        // same cell.
        for (std::size_t j = std::max(c0, i + 1); j < c1; ++j) {
            const double* xj = pts + j * dim;
            double s = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                const double d = xi[k] - xj[k];
                s += d * d;
            }
            const double d = std::sqrt(s);
            out[i * n + j] = d;
            out[j * n + i] = d;
        }
    }
}

}  // namespace

CacheSizes detectCacheSizes() {
    // A level the processor does not report keeps its default size.
    CacheSizes sizes;
    const kelvo::cpu::CacheSizes found = kelvo::cpu::cacheSizes();
    if (found.l1 != 0) sizes.l1 = found.l1;
    if (found.l2 != 0) sizes.l2 = found.l2;
    if (found.l3 != 0) sizes.l3 = found.l3;
    return sizes;
}

// Worked values: l2 = 262144 gives q = 170 and 64*sqrt(170) = 834, which is clamped to 512. l2 =
// 32768 gives q = 21 and 293, which is masked down to 288. A cache under 1536 bytes gives q = 0, t
// = 0, and is clamped to 16.
std::uint64_t tileSizeForL2(std::uint64_t l2) {
    if (l2 == 0) return 64;
    const std::uint64_t q = l2 / 1536;
    auto t = static_cast<std::uint64_t>(64.0 * std::sqrt(static_cast<double>(q)));
    t = std::clamp<std::uint64_t>(t, 16, 512);
    // Both clamp bounds are multiples of 16, so rounding down after the clamp keeps the result
    // inside 16..512.
    return t & ~std::uint64_t{15};
}

std::uint64_t getOptimalTileSize() { return tileSizeForL2(detectCacheSizes().l2); }

std::vector<double> computeDistanceMatrixTiled(const std::vector<double>& points, std::uint64_t dim, std::uint64_t n,
                                               std::uint64_t tile_size) {
    if (!pointsAcceptable(points, dim, n)) return {};
    // The product cannot wrap, because pointsAcceptable required n*n < 2^60.
    std::vector<double> out(n * n, 0.0);
    // A tile wider than the matrix is one tile; computing the count and the
    // tile ends without n + tile (which would wrap for a huge tile size).
    const std::uint64_t tile = std::min<std::uint64_t>(tile_size == 0 ? getOptimalTileSize() : tile_size, n);
    // The tile is at least 1, since a chosen size is at least 16 and n is non-zero, so the
    // division is safe. Example: n = 1000 with tile 512 gives 1 + 1 = 2 tiles.
    const std::int64_t tiles = static_cast<std::int64_t>(n / tile + (n % tile != 0 ? 1 : 0));
    const double* pts = points.data();
    double* dst = out.data();
    std::exception_ptr failure;
    const kelvo::core::OmpRegion region = kelvo::core::omp_team_unsized();
#pragma omp parallel num_threads(region.team())
    {
        region.enter();
#pragma omp for schedule(dynamic, 1) nowait
        // Row tile a pairs with column tiles a .. tiles-1, so early rows carry more work; dynamic
        // scheduling with chunk 1 spreads that imbalance.
        for (std::int64_t a = 0; a < tiles; ++a) {
            try {
                const std::size_t r0 = static_cast<std::size_t>(a) * tile;
                const std::size_t r1 = std::min<std::size_t>(n, r0 + tile);
                for (std::int64_t b = a; b < tiles; ++b) {
                    const std::size_t c0 = static_cast<std::size_t>(b) * tile;
                    const std::size_t c1 = std::min<std::size_t>(n, c0 + tile);
                    kernelBlock(pts, dim, n, dst, r0, r1, c0, c1);
                }
            } catch (...) {
#pragma omp critical(kelvo_tiled_failure)
                // Only the first exception is kept; later ones are dropped, and the other
                // iterations still run to completion.
                if (!failure) failure = std::current_exception();
            }
        }
    }
    // Exceptions cannot cross the parallel region, so the captured one is rethrown only after
    // every thread has joined.
    if (failure) std::rethrow_exception(failure);
    return out;
}

std::vector<double> computeDistanceMatrixNumaAware(const std::vector<double>& points, std::uint64_t dim,
                                                   std::uint64_t n, std::int32_t partitions) {
    if (!pointsAcceptable(points, dim, n)) return {};
    std::vector<double> out(n * n, 0.0);
    const std::uint64_t P = partitions <= 0 ? 1 : static_cast<std::uint64_t>(partitions);
    // This is a ceiling division. Example: n = 10 and P = 4 give 3 rows each, so the runs are 0-2,
    // 3-5, 6-8 and 9.
    const std::uint64_t rows_per = (n + P - 1) / P;
    const double* pts = points.data();
    double* dst = out.data();
    std::exception_ptr failure;
    const kelvo::core::OmpRegion region = kelvo::core::omp_team_unsized();
#pragma omp parallel num_threads(region.team())
    {
        region.enter();
        try {
            const std::uint64_t threads = static_cast<std::uint64_t>(omp_get_num_threads());
            const std::uint64_t t = static_cast<std::uint64_t>(omp_get_thread_num());
            // Partitions are dealt out as contiguous runs. Example: P = 5 on 2 threads gives
            // thread 0 partitions 0..2 and thread 1 partitions 3..4. A thread numbered at or above
            // P gets a count of 0.
            const std::uint64_t base = P / threads, extra = P % threads;
            const std::uint64_t first = t * base + std::min(t, extra);
            const std::uint64_t count = base + (t < extra ? 1 : 0);
            for (std::uint64_t p = first; p < first + count; ++p) {
                const std::uint64_t r0 = p * rows_per;
                // Later partitions start further down, so once one starts at or past n the rest
                // are empty too. Example: n = 10, P = 8, rows_per = 2 leaves partitions 5..7
                // empty.
                if (r0 >= n) break;
                const std::uint64_t r1 = std::min<std::uint64_t>(n, r0 + rows_per);
                // The column range is the whole matrix, but kernelBlock keeps only j > i, so each
                // row fills its upper part. The rows are disjoint between threads.
                kernelBlock(pts, dim, n, dst, r0, r1, 0, n);
            }
        } catch (...) {
#pragma omp critical(kelvo_numa_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

std::vector<double> computeDistanceMatrixHierarchical(const std::vector<double>& points, std::uint64_t dim,
                                                      std::uint64_t n) {
    if (!pointsAcceptable(points, dim, n)) return {};
    std::vector<double> out(n * n, 0.0);
    const CacheSizes caches = detectCacheSizes();
    // Example: the default l3 of 8388608 gives sqrt(1048576) = 1024 points per block. The floor of
    // 64 applies only below roughly 32 KiB of L3.
    const std::uint64_t block =
        std::max<std::uint64_t>(64, static_cast<std::uint64_t>(std::sqrt(static_cast<double>(caches.l3 / 8))));
    const std::uint64_t tile = std::max<std::uint64_t>(1, getOptimalTileSize());
    const double* pts = points.data();
    double* dst = out.data();
    for (std::uint64_t r = 0; r < n; r += block) {
        const std::uint64_t r_end = std::min<std::uint64_t>(n, r + block);
        for (std::uint64_t c = r; c < n; c += block) {
            const std::uint64_t c_end = std::min<std::uint64_t>(n, c + block);
            for (std::uint64_t tr = r; tr < r_end; tr += tile) {
                const std::uint64_t tr_end = std::min<std::uint64_t>(r_end, tr + tile);
                // Tiles step by tile from the same start r, so starting tc at tr skips the tiles
                // below the diagonal inside a diagonal block. For blocks right of the diagonal,
                // max(tr, c) is simply c.
                for (std::uint64_t tc = std::max(tr, c); tc < c_end; tc += tile) {
                    const std::uint64_t tc_end = std::min<std::uint64_t>(c_end, tc + tile);
                    kernelBlock(pts, dim, n, dst, tr, tr_end, tc, tc_end);
                }
            }
        }
    }
    return out;
}

std::vector<float> computeDistanceMatrixTiledF32(const std::vector<float>& points, std::uint64_t dim, std::uint64_t n) {
    std::uint64_t total = 0;
    // Zero-width points are accepted and yield an all-zero matrix. A buffer longer than dim*n is
    // accepted; its extra values are never read.
    if (n == 0 || __builtin_mul_overflow(dim, n, &total) || points.size() < total || n >= (std::uint64_t{1} << 31))
        return {};
    // Because n < 2^31, n*n is below 2^62 and does not wrap before this comparison. Oversized
    // products throw instead of returning an empty vector.
    if (n * n > (std::uint64_t{1} << 61) - 1)
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<float> out(n * n);
    const float* pts = points.data();
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* xi = pts + i * dim;
        // Unlike the double routines, every ordered pair is computed on its own, the diagonal
        // included, which is 0 for finite coordinates.
        for (std::uint64_t j = 0; j < n; ++j) {
            const float* xj = pts + j * dim;
            float s = 0.0f;
            for (std::uint64_t k = 0; k < dim; ++k) {
                const float d = xi[k] - xj[k];
                s += d * d;
            }
            out[i * n + j] = s;
        }
    }
    return out;
}

}  // namespace kelvo::persistence
