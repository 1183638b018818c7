#include "spectral/incidence.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/determinism/determinism_contract.hpp"

namespace kelvo::spectral::detail {

Incidence simplicialIncidence(const algebra::SimplicialComplex& complex, const char* who) {
    using algebra::Simplex;
    const core::DeterminismContract contract;
    std::vector<Simplex> simplices = complex.getSimplices(contract);
    std::sort(simplices.begin(), simplices.end(), [](const Simplex& a, const Simplex& b) {
        if (a.dimension() != b.dimension()) return a.dimension() < b.dimension();
        return a.vertices() < b.vertices();
    });
    const std::size_t n = simplices.size();
    if (n > std::numeric_limits<std::size_t>::max() / 2)
        throw std::length_error(std::string(who) + " simplex index reserve overflows");

    Incidence out;
    out.columns.resize(n);
    out.dimensions.assign(n, 0);
    std::unordered_map<Simplex, std::size_t, Simplex::Hash> index;
    index.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        index.emplace(simplices[i], i);  // the first position wins
        const std::size_t dim = simplices[i].dimension();
        if (dim > static_cast<std::size_t>(INT_MAX))
            throw std::length_error(std::string(who) + " simplex dimension exceeds int range");
        out.dimensions[i] = static_cast<std::int32_t>(dim);
        out.max_dimension = std::max(out.max_dimension, static_cast<std::int32_t>(dim));
    }
    std::vector<int> face;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& v = simplices[i].vertices();
        if (v.size() < 2) continue;
        for (std::size_t j = 0; j < v.size(); ++j) {
            face.assign(v.begin(), v.end());
            face.erase(face.begin() + static_cast<std::ptrdiff_t>(j));
            const auto it = index.find(Simplex(face));
            if (it == index.end()) continue;
            out.columns[i].emplace_back(it->second, (j % 2 == 0) ? 1.0 : -1.0);
        }
    }
    return out;
}

Incidence cellularIncidence(const algebra::CellularComplex& complex) {
    const std::size_t n = complex.numCells();
    Incidence out;
    out.columns.resize(n);
    out.dimensions.resize(n);
    out.max_dimension = complex.maxDimension();
    for (std::size_t c = 0; c < n; ++c) {
        const auto& cell = complex.getCell(static_cast<int>(c));
        out.dimensions[c] = cell.dimension;
        auto& column = out.columns[c];
        for (std::size_t j = 0; j < cell.boundary.size(); ++j) {
            const int b = cell.boundary[j];
            if (b < 0 || static_cast<std::size_t>(b) >= n) continue;
            const double sign = (j % 2 == 0) ? 1.0 : -1.0;
            auto hit = std::find_if(column.begin(), column.end(),
                                    [&](const auto& e) { return e.first == static_cast<std::size_t>(b); });
            if (hit == column.end())
                column.emplace_back(static_cast<std::size_t>(b), sign);
            else
                hit->second += sign;
        }
    }
    return out;
}

Groups groupByDimension(const Incidence& incidence) {
    Groups g;
    const std::size_t width = incidence.max_dimension < 0 ? 0 : static_cast<std::size_t>(incidence.max_dimension) + 1;
    g.members.resize(width);
    g.position.assign(incidence.dimensions.size(), 0);
    for (std::size_t i = 0; i < incidence.dimensions.size(); ++i) {
        const std::int32_t d = incidence.dimensions[i];
        if (d < 0 || static_cast<std::size_t>(d) >= width) continue;
        g.position[i] = g.members[d].size();
        g.members[d].push_back(i);
    }
    return g;
}

}  // namespace kelvo::spectral::detail
