#pragma once
// Helpers shared by the sheaf tests.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "sheaf/sparse_morphism.hpp"

namespace sheaf_test {

/// The text of the exception f throws, or "<no exception>".
template <typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

/// The bit pattern of a float, for bit-for-bit comparisons.
inline std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

/// A map record from its five fields, unchecked.
inline kelvo::sheaf::morphism::SparseMorphism makeMap(int from, int to, std::vector<int> rp, std::vector<int> ci,
                                                      std::vector<float> v) {
    kelvo::sheaf::morphism::SparseMorphism m;
    m.from_dim = from;
    m.to_dim = to;
    m.row_ptr = std::move(rp);
    m.col_idx = std::move(ci);
    m.values = std::move(v);
    return m;
}

}  // namespace sheaf_test
