#pragma once
// Dense distance matrices: the full symmetric n x n matrix, the cross matrix
// between two point sets and the packed strict upper triangle, under the
// Euclidean, Manhattan, cosine and Chebyshev distances.
//
// Each per-pair value is fixed to the bit: one accumulator in index order
// (Manhattan for float/double: in-order sum of chunk sums of 16 floats or 8
// doubles), no fused multiply-add, no expansion of |a - b|^2.  The fast paths
// reorganise the loops (several pairs per vector lane, cache tiles, threads)
// without changing any of the per-pair arithmetic.  Results do not depend on
// the number of threads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::algorithms {

template <typename T>
class DistanceMatrixComputer {
public:
    struct Config {
        /// Values above CHEBYSHEV are accepted and treated as EUCLIDEAN.
        enum class Metric : std::uint8_t {
            EUCLIDEAN = 0,
            MANHATTAN = 1,
            COSINE = 2,
            CHEBYSHEV = 3,
        };

        Metric metric = Metric::EUCLIDEAN;
        /// With EUCLIDEAN: false together with 0 < block_size < n selects the
        /// tiled path of compute().
        bool use_simd = true;
        /// false runs every parallel loop on a team of one thread.
        bool use_openmp = true;
        /// Tile edge for the tiled Euclidean path of compute().
        std::size_t block_size = 64;
    };

    explicit DistanceMatrixComputer(Config config) : config_(config) {}

    const Config& config() const noexcept { return config_; }

    /// n x n matrix (row-major, symmetric, zero diagonal) under the
    /// configured metric.
    std::vector<T> compute(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// compute() written straight into caller memory: the n_points x
    /// n_points matrix goes to out[0, n_points * n_points), row-major.  Every
    /// entry is written (the diagonal included) and none is read before, so
    /// `out` may be uninitialised memory, e.g. a freshly allocated NumPy
    /// array.  For float and double every entry is stored by the thread
    /// that owns its row block, so the pages of the result are first touched
    /// in parallel.  Same
    /// checks, exceptions and bits as compute(); `out` must not overlap the
    /// points and may be null only for an empty matrix (else
    /// std::invalid_argument "out must not be null").  After an exception
    /// the content of `out` is unspecified.
    void compute_into(std::span<const T> points, std::size_t n_points, std::size_t dim, T* out) const;

    /// n_a x n_b cross matrix: entry (i, j) = d(a_i, b_j) at i * n_b + j.
    std::vector<T> compute_pairwise(std::span<const T> set_a, std::size_t n_a, std::span<const T> set_b,
                                    std::size_t n_b, std::size_t dim) const;

    /// compute_pairwise() written straight into out[0, n_a * n_b), under the
    /// same contract as compute_into().
    void compute_pairwise_into(std::span<const T> set_a, std::size_t n_a, std::span<const T> set_b, std::size_t n_b,
                               std::size_t dim, T* out) const;

    /// Packed strict upper triangle (0,1), (0,2), ..., (n-2,n-1); serial.
    std::vector<T> compute_symmetric(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// Euclidean n x n matrix computed tile by tile (block_size 0 means 64),
    /// plain loops; equal bit for bit to compute_euclidean().
    std::vector<T> compute_blocked(std::span<const T> points, std::size_t n_points, std::size_t dim,
                                   std::size_t block_size) const;

    /// n x n matrix under the configured metric, serial and tiled; chunk_size
    /// 0 or >= n_points falls back to compute().  Computes the diagonal.
    std::vector<T> compute_chunked(std::span<const T> points, std::size_t n_points, std::size_t dim,
                                   std::size_t chunk_size) const;

    /// Euclidean n x n matrix whatever the configured metric.
    std::vector<T> compute_euclidean(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// Exactly compute_euclidean().
    std::vector<T> compute_euclidean_simd(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// Manhattan n x n matrix whatever the configured metric.
    std::vector<T> compute_manhattan(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// The per-pair distance under the configured metric; checks only the
    /// result (std::overflow_error "<metric> distance overflowed").
    T compute_single(const T* a, const T* b, std::size_t dim) const;

private:
    Config config_;
};

extern template class DistanceMatrixComputer<float>;
extern template class DistanceMatrixComputer<double>;
extern template class DistanceMatrixComputer<long double>;

}  // namespace kelvo::algorithms
