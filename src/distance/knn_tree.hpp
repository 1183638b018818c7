#pragma once
// Exact k-nearest-neighbour search over a k-d tree, for the Euclidean and
// Manhattan metrics at low dimension.
//
// The result is the exhaustive search's, bit for bit: every row lists the
// k first candidates in the candidate order (distance, then index), each
// distance computed by the metric's own per-pair function with the query row
// first.  Only fewer candidates are measured: a subtree is skipped when a
// lower bound of the distance to its bounding box shows that none of its
// points can precede the row's current worst entry (ties included).
#include <cstddef>

#include "distance/metrics.hpp"

namespace kelvo::algorithms {

/// Largest dimension the tree search is built for.
inline constexpr std::size_t kKnnTreeMaxDim = 8;

/// True when the tree search is expected to be faster than the exhaustive
/// one for this metric, dimension, reference count, row count and row
/// length, for values of type T.
template <typename T>
bool knn_tree_pays(Metric metric, std::size_t dim, std::size_t n_ref, std::size_t n_query, std::size_t k_eff) noexcept;

/// The k_eff nearest reference rows of every query row, written row-major
/// into out_dist / out_idx (n_query x k_eff each).  queries == nullptr is
/// the search of the reference cloud against itself (n_query = n_ref, a
/// point never lists itself).  Requires a Euclidean or Manhattan metric,
/// 1 <= dim <= kKnnTreeMaxDim, rows already validated, and 1 <= k_eff <=
/// the number of candidates of a row.  leaf_size 0 takes the tuned default
/// (tests pass small leaves to exercise deep trees).  use_openmp false runs
/// on a team of one thread; the result does not depend on the team.
template <typename T>
void knn_tree_search(const T* reference, std::size_t n_ref, const T* queries, std::size_t n_query, std::size_t dim,
                     Metric metric, std::size_t k_eff, bool use_openmp, T* out_dist, std::size_t* out_idx,
                     std::size_t leaf_size = 0);

extern template void knn_tree_search<float>(const float*, std::size_t, const float*, std::size_t, std::size_t, Metric,
                                            std::size_t, bool, float*, std::size_t*, std::size_t);
extern template void knn_tree_search<double>(const double*, std::size_t, const double*, std::size_t, std::size_t,
                                             Metric, std::size_t, bool, double*, std::size_t*, std::size_t);
extern template void knn_tree_search<long double>(const long double*, std::size_t, const long double*, std::size_t,
                                                  std::size_t, Metric, std::size_t, bool, long double*, std::size_t*,
                                                  std::size_t);

}  // namespace kelvo::algorithms
