#pragma once
// Exhaustive k-nearest-neighbour search.
//
// Every row of a result lists the k_eff best candidates of its point in the
// candidate order: ascending distance (compared after the square root), ties
// broken by the smaller index.  Rows are independent, so the search runs as
// one OpenMP loop over points; results do not depend on the thread count.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::algorithms {

template <typename T>
class KNNComputer {
public:
    struct Config {
        enum class Algorithm : std::uint8_t {
            BRUTE_FORCE = 0,
        };
        /// Codes of the searches' metric (metric_from_code without
        /// Chebyshev): any other value selects Euclidean.
        enum class Metric : std::uint8_t {
            EUCLIDEAN = 0,
            MANHATTAN = 1,
            COSINE = 2,
        };

        std::size_t k = 5;
        Algorithm algorithm = Algorithm::BRUTE_FORCE;  // not consulted
        Metric metric = Metric::EUCLIDEAN;
        bool use_openmp = true;  // false: a team of one thread
        std::int32_t reserved1 = 16;
        std::int32_t reserved2 = 200;
        std::int32_t reserved3 = 100;
        std::uint64_t reserved4 = 42;
    };

    struct Result {
        /// n_points x k row-major, each row ascending.
        std::vector<T> distances;
        /// Same shape: the point (or reference) index of each distance.
        std::vector<std::size_t> indices;
        /// Number of rows (points, or queries for compute_query).
        std::size_t n_points = 0;
        /// Effective neighbour count: the row length.
        std::size_t k = 0;
    };

    explicit KNNComputer(Config config) : config_(config) {}

    const Config& config() const noexcept { return config_; }

    /// Validates the points, then compute_brute_force().
    Result compute(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// Neighbours of every point among the other points (a point never lists
    /// itself); k_eff = min(k, n_points - 1), 0 for an empty cloud.
    Result compute_brute_force(std::span<const T> points, std::size_t n_points, std::size_t dim) const;

    /// compute_brute_force() written straight into caller memory: row p of
    /// the n_points x k_eff table goes to distances[p * k_eff, (p + 1) *
    /// k_eff) and indices[...] alike; returns k_eff.  Same checks,
    /// exceptions and bits as compute_brute_force().  Every check and every
    /// allocation of the search comes before the first store, so after an
    /// exception both outputs are as they were (as long as nobody changes
    /// the points during the call: a distance that overflows only because
    /// the values changed after they were checked fails the call after rows
    /// were written).  Every entry is written and none is read before it
    /// was, so the outputs may be uninitialised memory.  Neither output may
    /// overlap the points or the other output, and both may be null only
    /// when the table is empty (else std::invalid_argument "distances must
    /// not be null" / "indices must not be null").
    std::size_t compute_brute_force_into(std::span<const T> points, std::size_t n_points, std::size_t dim, T* distances,
                                         std::size_t* indices) const;

    /// Neighbours of every query among the reference rows; k_eff = min(k,
    /// n_ref).
    Result compute_query(std::span<const T> reference, std::size_t n_ref, std::span<const T> queries,
                         std::size_t n_query, std::size_t dim) const;

    /// Writes into out the indices of the min(k, values.size(), out.size())
    /// smallest values, ordered by (value, index) with NaN values after every
    /// number; the rest of out is left as it was.
    static void find_k_smallest(std::span<T> values, std::span<std::size_t> out, std::size_t k);

private:
    /// The rows of compute_brute_force() for validated points and 1 <= k_eff
    /// <= n_points - 1.
    void search_into(std::span<const T> points, std::size_t n_points, std::size_t dim, std::size_t k_eff, T* distances,
                     std::size_t* indices) const;

    Config config_;
};

extern template class KNNComputer<float>;
extern template class KNNComputer<double>;
extern template class KNNComputer<long double>;

}  // namespace kelvo::algorithms
