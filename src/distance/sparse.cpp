// Sparse neighbourhood graphs in compressed sparse row form.
//
// The epsilon graph measures every ordered pair once: each row collects its
// own (column, distance) hits in a single parallel pass, and the CSR arrays
// are sized from those lists and filled from them.  Counting and filling can
// therefore never disagree, and no n x n buffer is held.
#include "distance/sparse.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/parallel/parallel_trap.hpp"
#include "distance/distance_checks.hpp"
#include "distance/knn.hpp"
#include "distance/metrics.hpp"
#include "distance/work_estimate.hpp"

namespace kelvo::algorithms {

namespace {

// Each parallel iteration owns kRowTile consecutive rows, so every hits[i] is written by exactly
// one thread and needs no lock.
constexpr std::size_t kRowTile = 32;
// Columns are measured in chunks of kColChunk, so a thread's scratch buffer holds at most kRowTile
// x kColChunk (32 x 512) distances whatever n is.
constexpr std::size_t kColChunk = 512;

// One row's epsilon hits. Chunks and columns are visited in increasing order, so the columns come
// out ascending, and values[k] belongs to columns[k].
template <typename T>
struct RowHits {
    std::vector<std::size_t> columns;
    std::vector<T> values;
};

}  // namespace

// A mode outside the two enumerators falls out of the switch and reaches the throw.
template <typename T>
typename SparseDistanceMatrixComputer<T>::SparseMatrix SparseDistanceMatrixComputer<T>::compute(
    std::span<const T> points, std::size_t n_points, std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    switch (config_.mode) {
        case Config::Mode::EPSILON:
            return compute_epsilon(points, n_points, dim);
        case Config::Mode::KNN:
            return compute_knn(points, n_points, dim);
    }
    throw std::invalid_argument("unsupported sparse distance matrix mode");
}

template <typename T>
typename SparseDistanceMatrixComputer<T>::SparseMatrix SparseDistanceMatrixComputer<T>::compute_epsilon(
    std::span<const T> points, std::size_t n_points, std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    (void)checked_size_product(n_points, n_points, "sparse epsilon traversal");
    const std::size_t n = n_points;
    const T epsilon = config_.epsilon;
    const T* base = points.data();

    // Each row fills its own list in the parallel pass. The lists are then concatenated serially,
    // so CSR counts and contents come from the same data.
    std::vector<RowHits<T>> hits(n);
    // Ceiling division gives the tile count: n = 70 gives 3 tiles (rows 0-31, 32-63, 64-69), and n
    // = 0 gives no tiles and an empty 0 x 0 matrix.
    const std::size_t tiles = (n + kRowTile - 1) / kRowTile;
    // Row stride of the tile: a chunk of columns, or all of them when fewer
    // (a small call takes a small tile).
    const std::size_t width = std::min(n, kColChunk);
    // The team size comes from an estimate of n*n scalar pair costs; it picks the thread count
    // only and never changes a value.
    const core::OmpRegion region =
        core::omp_team_for(detail::as_double(n) * detail::as_double(n) * detail::scalar_pair_ns<T>(dim), tiles);
    // Exceptions must not escape an OpenMP region, so each body runs inside trap.run, which holds
    // the exception until rethrow.
    core::ParallelTrap trap;
#pragma omp parallel num_threads(region.team())
    {
        region.enter();
        // Each thread has its own tile buffer. It is sized inside trap so that a failed allocation
        // is captured rather than thrown out of the region.
        std::vector<T> buf;
        trap.run([&] { buf.resize(kRowTile * width); });
#pragma omp for schedule(dynamic, 1)
        // Tiles are handed out one at a time, which balances the load when threads run at
        // different speeds.
        for (std::size_t t = 0; t < tiles; ++t) {
            trap.run([&] {
                const std::size_t i0 = t * kRowTile;
                const std::size_t i1 = std::min(n, i0 + kRowTile);
                // Example with n = 1200: the chunks are [0,512), [512,1024) and [1024,1200), and
                // the last one uses only 176 of the width slots.
                for (std::size_t c0 = 0; c0 < n; c0 += kColChunk) {
                    const std::size_t c1 = std::min(n, c0 + kColChunk);
                    // Euclidean distance of rows i and j (row i first), as
                    // euclidean_distance computes it, without the result check.
                    for (std::size_t i = i0; i < i1; ++i) {
                        // The row stride is width, not kColChunk; this holds because c1 - c0 never
                        // exceeds width.
                        T* row = buf.data() + (i - i0) * width;
                        for (std::size_t j = c0; j < c1; ++j) {
                            // (i, j) and (j, i) are measured separately with the row-i point
                            // first, so each ordered pair gets its own value.
                            row[j - c0] = std::sqrt(squared_euclidean_sum(base + i * dim, base + j * dim, dim));
                        }
                    }
                    for (std::size_t i = i0; i < i1; ++i) {
                        const T* row = buf.data() + (i - i0) * width;
                        RowHits<T>& h = hits[i];
                        for (std::size_t j = c0; j < c1; ++j) {
                            // The comparison is strict and the diagonal is skipped. A NaN distance
                            // fails the comparison, so that pair is left out.
                            if (j != i && row[j - c0] < epsilon) {
                                h.columns.push_back(j);
                                h.values.push_back(row[j - c0]);
                            }
                        }
                    }
                }
            });
        }
    }
    // Re-raises the captured exception on the calling thread only after the whole team has
    // finished.
    trap.rethrow();

    SparseMatrix m;
    m.n_rows = n;
    m.n_cols = n;
    m.row_ptr.assign(row_ptr_size(n), 0);
    std::size_t total = 0;
    // row_ptr is a running prefix sum: hit counts 2, 0, 3 give row_ptr 0, 2, 2, 5, and row_ptr[0]
    // stays 0 from assign.
    for (std::size_t i = 0; i < n; ++i) {
        total += hits[i].columns.size();
        m.row_ptr[i + 1] = total;
    }
    m.nnz = total;
    m.values.resize(total);
    m.columns.resize(total);
    for (std::size_t i = 0; i < n; ++i) {
        std::copy(hits[i].values.begin(), hits[i].values.end(),
                  m.values.begin() + static_cast<std::ptrdiff_t>(m.row_ptr[i]));
        std::copy(hits[i].columns.begin(), hits[i].columns.end(),
                  m.columns.begin() + static_cast<std::ptrdiff_t>(m.row_ptr[i]));
        // Each row's lists are freed once copied, so the CSR arrays and the per-row lists never
        // both hold everything at once.
        hits[i] = RowHits<T>();  // release as we go
    }
    return m;
}

template <typename T>
typename SparseDistanceMatrixComputer<T>::SparseMatrix SparseDistanceMatrixComputer<T>::compute_knn(
    std::span<const T> points, std::size_t n_points, std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    typename KNNComputer<T>::Config kc;
    kc.k = config_.k;
    kc.algorithm = KNNComputer<T>::Config::Algorithm::BRUTE_FORCE;
    kc.metric = KNNComputer<T>::Config::Metric::EUCLIDEAN;
    kc.use_openmp = true;
    kc.reserved1 = 16;
    kc.reserved2 = 200;
    kc.reserved3 = 100;
    kc.reserved4 = 42;
    // The search is always brute force with the Euclidean metric, whatever the caller configured
    // beyond k.
    const typename KNNComputer<T>::Result knn = KNNComputer<T>(kc).compute(points, n_points, dim);

    SparseMatrix m;
    m.n_rows = n_points;
    m.n_cols = n_points;
    m.row_ptr.assign(row_ptr_size(n_points), 0);
    m.values.reserve(knn.distances.size());
    m.columns.reserve(knn.indices.size());
    // Results are read with the stride knn.k rather than config_.k, so the layout follows what the
    // search returned. Every row gets exactly k_eff entries.
    const std::size_t k_eff = knn.k;
    for (std::size_t i = 0; i < n_points; ++i) {
        m.row_ptr[i] = m.values.size();
        for (std::size_t r = 0; r < k_eff; ++r) {
            m.values.push_back(knn.distances[i * k_eff + r]);
            m.columns.push_back(knn.indices[i * k_eff + r]);
        }
    }
    // The last entry closes the final row. The loop above wrote only the starts of rows 0 to
    // n_points-1.
    m.row_ptr[n_points] = m.values.size();
    m.nnz = m.values.size();
    return m;
}

template <typename T>
typename SparseDistanceMatrixComputer<T>::SparseMatrix SparseDistanceMatrixComputer<T>::from_dense(
    std::span<const T> dense, std::size_t n_rows, std::size_t n_cols, T threshold) {
    check_span_shape(dense, n_rows, n_cols, "dense");
    SparseMatrix m;
    m.n_rows = n_rows;
    m.n_cols = n_cols;
    m.row_ptr.assign(row_ptr_size(n_rows), 0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        m.row_ptr[i] = m.values.size();
        for (std::size_t j = 0; j < n_cols; ++j) {
            const T v = dense[i * n_cols + j];
            // The threshold is inclusive. A NaN entry always fails the test and is dropped, and a
            // diagonal value at or below the threshold is kept.
            if (v <= threshold) {
                m.values.push_back(v);
                m.columns.push_back(j);
            }
        }
    }
    m.row_ptr[n_rows] = m.values.size();
    m.nnz = m.values.size();
    return m;
}

template <typename T>
std::vector<T> SparseDistanceMatrixComputer<T>::to_dense(const SparseMatrix& matrix) {
    // The sizes are checked before any allocation, so malformed input throws instead of indexing
    // out of range.
    if (matrix.values.size() != matrix.columns.size() || matrix.values.size() != matrix.nnz) {
        throw std::invalid_argument("sparse values, columns, and nnz must agree");
    }
    if (matrix.row_ptr.size() != row_ptr_size(matrix.n_rows)) {
        throw std::invalid_argument("sparse row_ptr must have n_rows + 1 entries");
    }
    const std::size_t n_cols = matrix.n_cols;
    // The product is checked, so an overflowing n_rows x n_cols throws rather than allocating a
    // wrapped size.
    const std::size_t size = checked_size_product(matrix.n_rows, n_cols, "dense sparse matrix");
    std::vector<T> out(size, std::numeric_limits<T>::infinity());
    for (std::size_t i = 0; i < matrix.n_rows; ++i) {
        const std::size_t start = matrix.row_ptr[i];
        const std::size_t stop = matrix.row_ptr[i + 1];
        // Each row's range is validated when the row is reached. An invalid later row throws after
        // earlier rows were written, but the partial result is discarded with the exception.
        if (stop < start || stop > matrix.values.size()) {
            throw std::invalid_argument("sparse row_ptr entries are inconsistent with values");
        }
        // The diagonal is set before the row's entries, so an explicit diagonal entry overwrites
        // the 0. Rows at index n_cols and above have no diagonal cell.
        if (i < n_cols) {
            out[i * n_cols + i] = T(0);
        }
        for (std::size_t e = start; e < stop; ++e) {
            const std::size_t c = matrix.columns[e];
            if (c >= n_cols) {
                throw std::invalid_argument("sparse column index is out of bounds");
            }
            out[i * n_cols + c] = matrix.values[e];
        }
    }
    return out;
}

// These explicit instantiations supply the three types that the header declares extern.
template class SparseDistanceMatrixComputer<float>;
template class SparseDistanceMatrixComputer<double>;
template class SparseDistanceMatrixComputer<long double>;

}  // namespace kelvo::algorithms
