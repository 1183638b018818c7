#pragma once
// In-place routines over filtration values and persistence pairs.
#include <cstddef>

#include "persistence/records.hpp"

namespace kelvo::filtration {

/// Every value strictly below `threshold` becomes +0; values equal to or above
/// it, and NaN, stay.  `start_dim` and `end_dim` are accepted for interface
/// compatibility and have no effect.
void simdBatchFilterValues(double* values, std::size_t count, std::size_t start_dim, std::size_t end_dim,
                           double threshold);

/// Sorts whole records by birth ascending with an unstable sort.  Pairs whose
/// birth is NaN are ordered after every other pair (a strict weak order, so
/// the sort never leaves the `count` records).  Ties keep no particular order.
void simdSortPairsByBirth(kelvo::Pair* pairs, std::size_t count);

}  // namespace kelvo::filtration
