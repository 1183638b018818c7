#pragma once
// Sparse neighbourhood graphs of a point cloud in compressed sparse row form:
// the epsilon graph (ordered pairs of distinct points at Euclidean distance
// strictly below epsilon, columns ascending) and the directed k-nearest-
// neighbour graph (each row in search order), plus conversions from and to a
// dense matrix.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::algorithms {

template <typename T>
class SparseDistanceMatrixComputer {
public:
    struct Config {
        enum class Mode : std::uint8_t {
            EPSILON = 0,
            KNN = 1,
        };

        T epsilon = T(0);
        std::size_t k = 0;
        Mode mode = Mode::EPSILON;
    };

    struct SparseMatrix {
        std::vector<T> values;
        std::vector<std::size_t> columns;
        /// n_rows + 1 entries; row i is [row_ptr[i], row_ptr[i + 1]).
        std::vector<std::size_t> row_ptr;
        std::size_t n_rows = 0;
        std::size_t n_cols = 0;
        std::size_t nnz = 0;
    };

    explicit SparseDistanceMatrixComputer(Config config) : config_(config) {}

    const Config& config() const noexcept { return config_; }

    /// Validates the points, then builds the graph config.mode selects.
    SparseMatrix compute(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    SparseMatrix compute_epsilon(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    SparseMatrix compute_knn(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// Entries v <= threshold of a dense n_rows x n_cols matrix.
    static SparseMatrix from_dense(std::span<const T> dense, std::size_t n_rows, std::size_t n_cols, T threshold);

    /// n_rows x n_cols: +inf off the pattern, 0 on the diagonal unless an
    /// entry sets it; a later entry for the same cell wins.
    static std::vector<T> to_dense(const SparseMatrix& matrix);

private:
    Config config_;
};

extern template class SparseDistanceMatrixComputer<float>;
extern template class SparseDistanceMatrixComputer<double>;
extern template class SparseDistanceMatrixComputer<long double>;

}  // namespace kelvo::algorithms
