#pragma once
// Persistence entry points: a point cloud and PersistenceOptions in, pairs,
// Betti numbers and diagnostics out, as a value-or-error result.  The entry
// points never throw their failures at the caller:
//   * code 0x604 with a fixed message for invalid options or points;
//   * code 0x600 with the exception's text when the computation throws a
//     standard exception other than std::bad_alloc.
// Exhausted memory is not a failure of the input: std::bad_alloc (and the
// types derived from it), during the computation or after it, propagates as
// it is, which Python sees as MemoryError.  A size beyond what a container
// can hold (std::length_error) is a failed result like any other exception.
//
// Checks of compute, in order (first failure wins):
//   "persistence max_radius must be non-negative"              finite, < 0
//   "persistence max_radius must be finite and non-negative"   NaN or -inf (+inf = no limit)
//   "persistence error_tolerance must be finite and non-negative"
//   "persistence max_dim must be below 2147483648"
//   "point dimension must be positive"
//   "point buffer must not be empty"
//   "point buffer size must be divisible by point dimension"
//   "point count must be below 2147483648"
//   "point coordinates must be finite"
//   "point coordinate magnitude exceeds the safe distance range ..." (bound
//     0.25 * sqrt(DBL_MAX / dimension), see vrCoordinateBound)
//
// These are the checks of the whole road from Python: the binding only
// converts (its own error messages for shapes and non-finite values are part
// of the Python interface), and the front runs behind them without scanning
// the points again (computeVrPersistenceValidated).  The front caps the
// dimensions handed to the engine at n - 1 for n points (no simplex, hence no
// pair, lies above that), whatever max_dim says; the diagnostics echo the
// options unchanged.
//
// The result keeps the front's pair order: by dimension, then birth, then
// death.
#include <cstddef>
#include <vector>

#include "core/error_result.hpp"
#include "persistence/records.hpp"

namespace kelvo::persistence {

using PersistenceOutcome = kelvo::errors::ErrorResult<PersistenceResult>;

/// Vietoris-Rips persistence of `points` (row after row, `dimension`
/// coordinates each).  The view is read in place and never kept.
PersistenceOutcome compute(kelvo::core::BufferView<const double> points, std::size_t dimension,
                           const PersistenceOptions& options);

/// compute with max_dim capped at 4, 5 and 6 respectively.
PersistenceOutcome computePersistencePh4(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                         const PersistenceOptions& options);
PersistenceOutcome computePersistencePh5(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                         const PersistenceOptions& options);
PersistenceOutcome computePersistencePh6(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                         const PersistenceOptions& options);

/// compute with backend CPU_ADAPTIVE_ACCELERATION: the same pairs, backend 1
/// in the diagnostics.
PersistenceOutcome computePersistenceCohomology(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                                const PersistenceOptions& options);

/// Option check shared with the event-stream entry point: code 0x604 with a
/// message, or success holding a default-constructed result.
PersistenceOutcome validatePersistenceOptions(double max_radius, double error_tolerance);

/// Removes, in place, every pair whose death is not +inf and whose
/// |death - birth| is strictly below `tolerance`; the survivors keep their
/// order and a NaN death is kept.
void filterPairsByPersistence(std::vector<kelvo::Pair>& pairs, double tolerance);

/// Entry k counts the pairs of dimension k with death +inf; 1 + the largest
/// non-negative dimension entries (one entry when there is none).  Pairs of
/// negative dimension are ignored.
std::vector<std::size_t> bettiNumbersFromPairs(const std::vector<kelvo::Pair>& pairs);

}  // namespace kelvo::persistence
