#pragma once
// The radius graph of a cloud in the engine's compact form, built the plain
// way (every pair, plain Euclidean distances).
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/clouds.hpp"
#include "persistence/engine/cohomology.hpp"

namespace kelvo_test {

/// Edges of length <= radius.  With `shift` and `total` the cloud's points
/// become vertices shift .. shift + n - 1 of a graph of `total` vertices
/// (the others isolated).
inline kelvo::persistence::CohomologyGraph csrGraph(const Cloud& c, double radius, std::uint64_t shift = 0,
                                                    std::uint64_t total = 0) {
    const std::size_t n = c.size();
    kelvo::persistence::CohomologyGraph g;
    g.n = total ? total : n;
    std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(g.n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            const double d = kelvo_test::dist(c, std::min(i, j), std::max(i, j));
            if (d <= radius) rows[i + shift].emplace_back(static_cast<std::uint32_t>(j + shift), d);
        }
    g.offsets.push_back(0);
    for (auto& r : rows) {
        for (auto& [v, d] : r) {
            g.neighbors.push_back(v);
            g.lengths.push_back(d);
        }
        g.offsets.push_back(g.neighbors.size());
    }
    return g;
}

}  // namespace kelvo_test
