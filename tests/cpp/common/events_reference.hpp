#pragma once
// Independent references for the exact persistence tests: a brute-force
// pairing by ranks of boundary submatrices over Z2 (the pairing lemma), and
// random flag complexes with ties in their filtration values.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "core/algebra/simplex.hpp"
#include "persistence/records.hpp"

namespace kelvo_test {

using kelvo::algebra::Simplex;

struct FilteredSimplex {
    Simplex simplex;
    double filtration = 0.0;
};

/// Filtration order written independently of the engine: value, dimension,
/// then the vertex lists lexicographically.
inline void sortFiltration(std::vector<FilteredSimplex>& simplices) {
    std::sort(simplices.begin(), simplices.end(), [](const FilteredSimplex& a, const FilteredSimplex& b) {
        if (a.filtration != b.filtration) return a.filtration < b.filtration;
        if (a.simplex.dimension() != b.simplex.dimension()) return a.simplex.dimension() < b.simplex.dimension();
        return std::lexicographical_compare(a.simplex.vertices().begin(), a.simplex.vertices().end(),
                                            b.simplex.vertices().begin(), b.simplex.vertices().end());
    });
}

/// Rank over Z2 of the submatrix of `columns` (each a bit row list) with rows
/// [row_lo, n) and columns [0, col_end).
inline int rankZ2(const std::vector<std::vector<char>>& boundary, std::size_t row_lo, std::size_t col_end) {
    const std::size_t n = boundary.size();
    std::vector<std::vector<char>> m;
    for (std::size_t c = 0; c < col_end; ++c) {
        std::vector<char> col(boundary[c].begin() + static_cast<std::ptrdiff_t>(row_lo), boundary[c].end());
        m.push_back(std::move(col));
    }
    int rank = 0;
    const std::size_t rows = n - row_lo;
    std::vector<char> used(m.size(), 0);
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t pick = m.size();
        for (std::size_t c = 0; c < m.size(); ++c) {
            if (!used[c] && m[c][r]) {
                pick = c;
                break;
            }
        }
        if (pick == m.size()) continue;
        used[pick] = 1;
        ++rank;
        for (std::size_t c = 0; c < m.size(); ++c) {
            if (c != pick && m[c][r]) {
                for (std::size_t k = 0; k < rows; ++k) m[c][k] ^= m[pick][k];
            }
        }
    }
    return rank;
}

/// Persistence pairs of a simplex list already in filtration order, by the
/// pairing lemma: i is paired with j exactly when
/// rank D[i.., ..j] - rank D[i+1.., ..j] + rank D[i+1.., ..j-1] - rank D[i.., ..j-1] = 1.
/// Essential classes are the positive simplices that no later simplex kills.
/// Returns every pair with its indices, unfiltered and unsorted.
inline std::vector<kelvo::Pair> bruteForcePairs(const std::vector<FilteredSimplex>& order) {
    const std::size_t n = order.size();
    std::vector<std::vector<char>> boundary(n, std::vector<char>(n, 0));
    for (std::size_t j = 0; j < n; ++j) {
        for (const Simplex& face : order[j].simplex.faces()) {
            for (std::size_t i = 0; i < j; ++i) {
                if (order[i].simplex == face) boundary[j][i] = 1;
            }
        }
    }
    std::vector<kelvo::Pair> pairs;
    std::vector<char> paired(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            const int r = rankZ2(boundary, i, j + 1) - rankZ2(boundary, i + 1, j + 1) + rankZ2(boundary, i + 1, j) -
                          rankZ2(boundary, i, j);
            if (r == 1) {
                kelvo::Pair p;
                p.birth = order[i].filtration;
                p.death = order[j].filtration;
                p.dimension = static_cast<std::int32_t>(order[i].simplex.dimension());
                p.birth_simplex = static_cast<std::int32_t>(i);
                p.death_simplex = static_cast<std::int32_t>(j);
                pairs.push_back(p);
                paired[i] = paired[j] = 1;
            }
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        const bool positive = rankZ2(boundary, 0, j + 1) == rankZ2(boundary, 0, j);
        if (positive && !paired[j]) {
            kelvo::Pair p;
            p.birth = order[j].filtration;
            p.death = std::numeric_limits<double>::infinity();
            p.dimension = static_cast<std::int32_t>(order[j].simplex.dimension());
            p.birth_simplex = static_cast<std::int32_t>(j);
            p.death_simplex = -1;
            pairs.push_back(p);
        }
    }
    return pairs;
}

/// Flag complex of a random graph on `vertices` vertices up to dimension
/// `top`; vertex values and edge weights are drawn from a coarse grid so that
/// many filtration values tie.  A simplex enters at the largest value among
/// its vertices and edges, so faces never come after their cofaces.
inline std::vector<FilteredSimplex> randomFlagComplex(std::uint32_t seed, int vertices, double edge_probability,
                                                      std::size_t top) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grid(0, 6);
    std::bernoulli_distribution edge(edge_probability);
    std::vector<double> vertex_value(static_cast<std::size_t>(vertices));
    for (double& v : vertex_value) v = 0.25 * grid(rng);
    std::vector<std::vector<double>> weight(vertices, std::vector<double>(vertices, -1.0));
    for (int a = 0; a < vertices; ++a) {
        for (int b = a + 1; b < vertices; ++b) {
            if (edge(rng)) weight[a][b] = weight[b][a] = std::max({vertex_value[a], vertex_value[b], 0.25 * grid(rng)});
        }
    }
    std::vector<FilteredSimplex> out;
    // Enumerate cliques by extending sorted vertex lists.
    std::vector<std::pair<std::vector<int>, double>> frontier;
    for (int v = 0; v < vertices; ++v) {
        frontier.push_back({{v}, vertex_value[static_cast<std::size_t>(v)]});
        out.push_back({Simplex({v}), vertex_value[static_cast<std::size_t>(v)]});
    }
    for (std::size_t d = 1; d <= top; ++d) {
        std::vector<std::pair<std::vector<int>, double>> next;
        for (const auto& [clique, value] : frontier) {
            for (int w = clique.back() + 1; w < vertices; ++w) {
                double f = value;
                bool ok = true;
                for (int u : clique) {
                    if (weight[u][w] < 0) {
                        ok = false;
                        break;
                    }
                    f = std::max(f, weight[u][w]);
                }
                if (!ok) continue;
                std::vector<int> grown = clique;
                grown.push_back(w);
                out.push_back({Simplex(grown), f});
                next.push_back({std::move(grown), f});
            }
        }
        frontier = std::move(next);
    }
    return out;
}

/// The snapshot's own post-processing applied to a reference list: keep
/// dimensions up to max_dim, drop pairs with death > 0 and |death - birth| <
/// 1e-5, order canonically.
inline std::vector<kelvo::Pair> snapshotView(std::vector<kelvo::Pair> pairs, std::size_t max_dim) {
    std::erase_if(pairs, [max_dim](const kelvo::Pair& p) {
        const double len = p.death - p.birth;
        return static_cast<std::size_t>(p.dimension) > max_dim || (p.death > 0.0 && -1e-5 < len && len < 1e-5);
    });
    std::sort(pairs.begin(), pairs.end(), [](const kelvo::Pair& a, const kelvo::Pair& b) {
        return std::make_tuple(a.dimension, a.birth, a.death, a.birth_simplex, a.death_simplex) <
               std::make_tuple(b.dimension, b.birth, b.death, b.birth_simplex, b.death_simplex);
    });
    return pairs;
}

inline bool samePair(const kelvo::Pair& a, const kelvo::Pair& b) {
    return a.dimension == b.dimension && a.birth == b.birth && a.death == b.death &&
           a.birth_simplex == b.birth_simplex && a.death_simplex == b.death_simplex;
}

}  // namespace kelvo_test
