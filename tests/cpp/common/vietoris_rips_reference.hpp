/*
 * Cliques are grown depth-first from each vertex, then sorted into one filtration order, then
 * reduced left to right. Each column's row set is XORed with earlier reduced columns until its
 * lowest row is free or the column is empty. A non-empty column pairs its lowest row with itself,
 * and the pair passes through the output filter. Simplices still unpaired at the end become
 * infinite pairs and Betti counts, but only up to max_dim; the extra top dimension exists only to
 * kill classes.
 */
#pragma once
// Brute-force Vietoris-Rips persistence, independent of the engine: every
// clique up to dimension max_dim + 1, ordered by (tie group of the
// filtration, dimension, colex order descending), boundary matrix reduced
// over Z2 column by column; deaths of dimension >= 1 quantised and pairs
// filtered as the engine's output rules say.  (The pairing-lemma reference
// of the exact event engine is in events_reference.hpp.)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <vector>

#include "common/clouds.hpp"
#include "persistence/records.hpp"

namespace kelvo_test {

using kelvo::Pair;

inline double refQuantise(double f) {
    const std::int64_t q = static_cast<std::int64_t>(std::trunc(f * 1000000.0 + 0.5));
    return static_cast<double>(q) * 0.000001;
}

// pairs holds finite and infinite pairs, all with simplex indices -1; betti counts the infinite
// pairs per dimension 0..max_dim.
struct VietorisRipsReference {
    std::vector<Pair> pairs;
    std::vector<std::uint64_t> betti;
};

// D keeps infinity for the diagonal and for pairs farther apart than radius, which the clique
// growth reads as no edge; vals gathers each admitted length.
inline VietorisRipsReference bruteForceVietorisRips(const Cloud& c, double radius, int max_dim) {
    const std::size_t n = c.size();
    std::vector<std::vector<double>> D(n, std::vector<double>(n, std::numeric_limits<double>::infinity()));
    std::vector<double> vals;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = dist(c, i, j);
            if (d <= radius) {
                D[i][j] = D[j][i] = d;
                vals.push_back(d);
            }
        }
    std::sort(vals.begin(), vals.end());
    vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
    std::vector<int> grp(vals.size(), 0);
    // Sorted distinct lengths whose gap to the previous one is at most 1e-12 share a group, and
    // this chains: 1.0, 1.0+5e-13 and 1.0+9e-13 all land in one group.
    for (std::size_t i = 1; i < vals.size(); ++i) grp[i] = grp[i - 1] + (vals[i] - vals[i - 1] > 1e-12 ? 1 : 0);
    // lower_bound finds the exact entry, since it is only called with a value that is itself some
    // admitted edge length.
    auto groupOf = [&](double v) { return grp[std::lower_bound(vals.begin(), vals.end(), v) - vals.begin()]; };

    struct S {
        std::vector<int> v;
        double f;
        int g;
    };
    std::vector<S> simp;
    std::vector<int> cur;
    std::function<void(double)> extend = [&](double f) {
        // Vertices get value 0 and group -1, which puts them before every edge whatever its group.
        const int g = cur.size() == 1 ? -1 : groupOf(f);
        simp.push_back(S{cur, cur.size() == 1 ? 0.0 : f, g});
        // Stops growing at max_dim + 2 vertices, i.e. dimension max_dim + 1.
        if (static_cast<int>(cur.size()) >= max_dim + 2) return;
        // Only vertices above the current last one are tried, so each clique is built once, in
        // ascending vertex order; w must be joined to every vertex already in cur.
        for (int w = cur.back() + 1; w < static_cast<int>(n); ++w) {
            double nf = f;
            bool ok = true;
            for (int u : cur) {
                if (D[u][w] == std::numeric_limits<double>::infinity()) {
                    ok = false;
                    break;
                }
                nf = std::max(nf, D[u][w]);
            }
            if (!ok) continue;
            cur.push_back(w);
            extend(nf);
            cur.pop_back();
        }
    };
    for (int v = 0; v < static_cast<int>(n); ++v) {
        cur = {v};
        extend(0.0);
    }
    // Compares from the last vertex down; the sort calls it only for lists of equal size.
    auto colexGreater = [](const std::vector<int>& a, const std::vector<int>& b) {
        for (std::size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i]) return a[i] > b[i];
        return false;
    };
    // Group, then size: a face's largest edge is never above its coface's, so faces come first
    // even inside a tie group.
    std::sort(simp.begin(), simp.end(), [&](const S& a, const S& b) {
        if (a.g != b.g) return a.g < b.g;
        if (a.v.size() != b.v.size()) return a.v.size() < b.v.size();
        return colexGreater(a.v, b.v);
    });
    std::map<std::vector<int>, int> pos;
    for (std::size_t i = 0; i < simp.size(); ++i) pos[simp[i].v] = static_cast<int>(i);

    // lowOwner[i] is the column whose reduced lowest row is i.
    std::vector<std::vector<int>> cols(simp.size());  // ascending row positions
    std::vector<int> lowOwner(simp.size(), -1);
    std::vector<char> paired(simp.size(), 0);
    VietorisRipsReference r;
    // For example, a dimension-1 pair with b=0.5 and d=0.5000004 quantises d to 0.5 and is dropped
    // for length below 1e-5.
    auto emit = [&](int dim, double b, double d) {
        if (std::isinf(d)) {
            r.pairs.push_back(Pair{b, d, dim, -1, -1});
            return;
        }
        if (dim >= 1) d = refQuantise(d);
        if (dim >= 2 && !(d - b > 1e-12)) return;
        if (std::fabs(d - b) < 1e-5) return;
        r.pairs.push_back(Pair{b, d, dim, -1, -1});
    };
    for (std::size_t j = 0; j < simp.size(); ++j) {
        auto& col = cols[j];
        const auto& v = simp[j].v;
        if (v.size() > 1)
            for (std::size_t drop = 0; drop < v.size(); ++drop) {
                std::vector<int> f;
                for (std::size_t i = 0; i < v.size(); ++i)
                    if (i != drop) f.push_back(v[i]);
                col.push_back(pos.at(f));
            }
        std::sort(col.begin(), col.end());
        // Adding the owner column is a symmetric difference of sorted row sets, i.e. addition over
        // Z2; the loop ends when the lowest row is unowned or the column is empty.
        while (!col.empty() && lowOwner[col.back()] != -1) {
            const auto& other = cols[lowOwner[col.back()]];
            std::vector<int> sum;
            std::set_symmetric_difference(col.begin(), col.end(), other.begin(), other.end(), std::back_inserter(sum));
            col.swap(sum);
        }
        if (!col.empty()) {
            const int i = col.back();
            lowOwner[i] = static_cast<int>(j);
            paired[i] = paired[j] = 1;
            const int dim = static_cast<int>(simp[i].v.size()) - 1;
            if (dim == 0) {
                // Every vertex is born at 0; a merge at length 0 gives no dimension-0 pair.
                if (simp[j].f > 0) emit(0, 0.0, simp[j].f);
            } else {
                emit(dim, simp[i].f, simp[j].f);
            }
        }
    }
    // An empty list when max_dim is negative.
    r.betti.assign(max_dim >= 0 ? max_dim + 1 : 0, 0);
    for (std::size_t i = 0; i < simp.size(); ++i) {
        const int dim = static_cast<int>(simp[i].v.size()) - 1;
        if (!paired[i] && dim <= max_dim) {
            emit(dim, simp[i].f, std::numeric_limits<double>::infinity());
            ++r.betti[dim];
        }
    }
    return r;
}

}  // namespace kelvo_test
