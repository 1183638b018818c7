// Vietoris-Rips persistent cohomology over Z2 (temporary stub: the real
// engine replaces it).
#include "persistence/cohomology.hpp"

#include <stdexcept>

namespace kelvo::persistence {

CohomologyResult computeExactCohomologyZ2Fast(std::int32_t n, std::int32_t max_dim, double radius,
                                              const std::vector<std::vector<std::int32_t>>& adjacency,
                                              const std::unordered_map<std::uint64_t, double>& edge_lengths) {
    (void)radius; (void)adjacency; (void)edge_lengths;
    CohomologyResult r;
    if (max_dim >= 0) r.betti_numbers.assign(static_cast<std::size_t>(max_dim) + 1, 0);
    for (std::int32_t v = 0; v < n; ++v) r.pairs.push_back(kelvo::Pair{});
    if (n > 0 && max_dim >= 0) r.betti_numbers[0] = static_cast<std::uint64_t>(n);
    return r;
}

CohomologyResult computeExactCohomologyZ2Fast(const CohomologyGraph& graph, std::int32_t max_dim, double radius) {
    (void)radius;
    CohomologyResult r;
    if (max_dim >= 0) r.betti_numbers.assign(static_cast<std::size_t>(max_dim) + 1, 0);
    return r;
}

}  // namespace kelvo::persistence
