#pragma once
// Small complexes for the spectral tests.
#include <vector>

#include "core/algebra/simplicial_complex.hpp"

namespace spectral_test {

/// A simplicial complex holding the given simplices, in the given order.
inline kelvo::algebra::SimplicialComplex complexOf(const std::vector<std::vector<int>>& simplices) {
    kelvo::algebra::SimplicialComplex c;
    const kelvo::core::DeterminismContract contract;
    for (const auto& s : simplices) c.addSimplex(kelvo::algebra::Simplex(s), contract);
    return c;
}

}  // namespace spectral_test
