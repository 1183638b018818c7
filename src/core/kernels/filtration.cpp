#include "core/kernels/filtration.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo::filtration {

void simdBatchFilterValues(double* values, std::size_t count, std::size_t /*start_dim*/, std::size_t /*end_dim*/,
                           double threshold) {
    for (std::size_t i = 0; i < count; ++i) values[i] = (values[i] < threshold) ? 0.0 : values[i];
}

void simdSortPairsByBirth(kelvo::Pair* pairs, std::size_t count) {
    if (count < 2) return;
    // `a.birth < b.birth` alone is not a strict weak order once a NaN birth
    // appears, and std::sort may then run past the range.  Treating NaN as
    // greater than every number keeps the order on all other births and makes
    // the NaN records one equivalence class at the end.
    std::sort(pairs, pairs + count, [](const kelvo::Pair& a, const kelvo::Pair& b) {
        if (std::isnan(a.birth)) return false;
        if (std::isnan(b.birth)) return true;
        return a.birth < b.birth;
    });
}

}  // namespace kelvo::filtration
