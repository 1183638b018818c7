// Vietoris-Rips cohomology engine against a brute-force homology reference,
// named fixtures and the contract's edge cases.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "persistence/engine/cohomology.hpp"

namespace {

using kelvo::Pair;
using kelvo::persistence::CohomologyGraph;
using kelvo::persistence::CohomologyResult;
using kelvo::persistence::computeExactCohomologyZ2Fast;

// Marks missing edges in the reference's distance matrix and serves as the death of essential
// classes.
constexpr double kInf = std::numeric_limits<double>::infinity();

// size() assumes xs holds a whole number of points of dimension dim.
struct Cloud {
    std::size_t dim = 2;
    std::vector<double> xs;  // row-major
    std::size_t size() const { return xs.size() / dim; }
};

double dist(const Cloud& c, std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t k = 0; k < c.dim; ++k) {
        const double d = c.xs[i * c.dim + k] - c.xs[j * c.dim + k];
        s += d * d;
    }
    return std::sqrt(s);
}

// Radius graph in the front's form (adjacency lists + keyed length map).
struct MapGraph {
    std::vector<std::vector<std::int32_t>> adj;
    std::unordered_map<std::uint64_t, double> len;
};

// Only pairs i < j are measured, and an edge is kept when d <= radius, so a NaN length is
// excluded. The key puts the lower index in the high 32 bits: edge (1, 2) gets (1 << 32) | 2, edge
// (0, 1) gets 1.
MapGraph mapGraph(const Cloud& c, double radius) {
    MapGraph g;
    const std::size_t n = c.size();
    g.adj.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = dist(c, i, j);
            if (!(d <= radius)) continue;
            g.adj[i].push_back(static_cast<std::int32_t>(j));
            g.adj[j].push_back(static_cast<std::int32_t>(i));
            g.len[(static_cast<std::uint64_t>(i) << 32) | j] = d;
        }
    for (auto& r : g.adj) std::sort(r.begin(), r.end());
    return g;
}

// CSR form with every edge stored in both directions; shift moves the cloud to ids
// shift..shift+n-1 in a graph of total vertices (0 means n), whose other rows stay empty.
// Neighbours come out in ascending order because j runs upward, and offsets end with size n + 1.
CohomologyGraph csrGraph(const Cloud& c, double radius, std::uint64_t shift = 0, std::uint64_t total = 0) {
    const std::size_t n = c.size();
    CohomologyGraph g;
    g.n = total ? total : n;
    std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(g.n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            // Both directions measure the pair with the lower index first, the same order mapGraph
            // and the reference use.
            const double d = dist(c, std::min(i, j), std::max(i, j));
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

// Map-form entry point of the engine, on the same radius graph the reference sees.
CohomologyResult runMap(const Cloud& c, double radius, int max_dim) {
    const MapGraph g = mapGraph(c, radius);
    return computeExactCohomologyZ2Fast(static_cast<std::int32_t>(c.size()), max_dim, radius, g.adj, g.len);
}

// ---------------------------------------------------------------------------
// Brute-force reference: every clique up to dimension max_dim + 1, ordered by
// (tie group of the filtration, dimension, colex order descending), boundary
// matrix reduced over Z2 column by column.
// ---------------------------------------------------------------------------
double refQuantise(double f) {
    const std::int64_t q = static_cast<std::int64_t>(std::trunc(f * 1000000.0 + 0.5));
    return static_cast<double>(q) * 0.000001;
}

struct Ref {
    std::vector<Pair> pairs;
    std::vector<std::uint64_t> betti;
};

// Builds every clique up to max_dim + 2 vertices, orders the simplices as the engine is expected
// to, then pairs them by standard Z2 column reduction; it compares engine output bit for bit, not
// just in value.
Ref reference(const Cloud& c, double radius, int max_dim) {
    const std::size_t n = c.size();
    // Lengths above the radius stay infinite, and extend treats them as absent edges.
    std::vector<std::vector<double>> D(n, std::vector<double>(n, kInf));
    std::vector<double> vals;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = dist(c, i, j);
            if (d <= radius) {
                D[i][j] = D[j][i] = d;
                vals.push_back(d);
            }
        }
    // Distinct edge lengths, ascending; tie groups are formed over these.
    std::sort(vals.begin(), vals.end());
    vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
    std::vector<int> grp(vals.size(), 0);
    // Neighbours within 1e-12 share a group, and groups chain: a, a + 0.8e-12 and a + 1.6e-12 all
    // fall in one group although the ends differ by more than 1e-12.
    for (std::size_t i = 1; i < vals.size(); ++i) grp[i] = grp[i - 1] + (vals[i] - vals[i - 1] > 1e-12 ? 1 : 0);
    // Exact lookup works because every edge or higher simplex filtration is the maximum of some
    // edge lengths, all of them in vals.
    auto groupOf = [&](double v) { return grp[std::lower_bound(vals.begin(), vals.end(), v) - vals.begin()]; };

    // Vertices get group -1, so they precede every edge in the order.
    struct S {
        std::vector<int> v;
        double f;
        int g;
    };
    std::vector<S> simp;
    std::vector<int> cur;
    // Grows cliques by appending only vertices larger than the last, so each clique is produced
    // once, in ascending vertex order; its filtration is the largest edge length seen.
    std::function<void(double)> extend = [&](double f) {
        const int g = cur.size() == 1 ? -1 : groupOf(f);
        simp.push_back(S{cur, cur.size() == 1 ? 0.0 : f, g});
        // Stops at max_dim + 2 vertices: the simplices of dimension max_dim + 1 are needed only to
        // kill classes of dimension max_dim.
        if (static_cast<int>(cur.size()) >= max_dim + 2) return;
        for (int w = cur.back() + 1; w < static_cast<int>(n); ++w) {
            double nf = f;
            bool ok = true;
            for (int u : cur) {
                if (D[u][w] == kInf) {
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
    auto colexGreater = [](const std::vector<int>& a, const std::vector<int>& b) {
        for (std::size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i]) return a[i] > b[i];
        return false;
    };
    // Within one tie group the exact filtration value is ignored: lower dimension first, then
    // colex order descending.
    std::sort(simp.begin(), simp.end(), [&](const S& a, const S& b) {
        if (a.g != b.g) return a.g < b.g;
        if (a.v.size() != b.v.size()) return a.v.size() < b.v.size();
        return colexGreater(a.v, b.v);
    });
    // Maps each vertex list to its position, so boundary faces can be turned into row numbers.
    std::map<std::vector<int>, int> pos;
    for (std::size_t i = 0; i < simp.size(); ++i) pos[simp[i].v] = static_cast<int>(i);

    std::vector<std::vector<int>> cols(simp.size());  // ascending row positions
    // lowOwner[i] is the column whose lowest nonzero row is i, or -1.
    std::vector<int> lowOwner(simp.size(), -1);
    std::vector<char> paired(simp.size(), 0);
    Ref r;
    // Essential pairs are kept as is. Finite deaths of dimension >= 1 are quantised first;
    // dimension >= 2 also needs a death strictly above its birth, and every finite pair within
    // 1e-5 of its birth is dropped.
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
        // A simplex's boundary is all faces with one vertex dropped; vertices have none.
        if (v.size() > 1)
            for (std::size_t drop = 0; drop < v.size(); ++drop) {
                std::vector<int> f;
                for (std::size_t i = 0; i < v.size(); ++i)
                    if (i != drop) f.push_back(v[i]);
                col.push_back(pos.at(f));
            }
        std::sort(col.begin(), col.end());
        // Adds the column that owns the current lowest row, symmetric difference being addition
        // over Z2, until the low row is free or the column vanishes.
        while (!col.empty() && lowOwner[col.back()] != -1) {
            const auto& other = cols[lowOwner[col.back()]];
            std::vector<int> sum;
            std::set_symmetric_difference(col.begin(), col.end(), other.begin(), other.end(), std::back_inserter(sum));
            col.swap(sum);
        }
        // A nonzero reduced column j kills the class born at its lowest row i.
        if (!col.empty()) {
            const int i = col.back();
            lowOwner[i] = static_cast<int>(j);
            paired[i] = paired[j] = 1;
            const int dim = static_cast<int>(simp[i].v.size()) - 1;
            if (dim == 0) {
                // Dimension-0 classes are born at 0; a zero-length edge between coincident points
                // gives no pair.
                if (simp[j].f > 0) emit(0, 0.0, simp[j].f);
            } else {
                emit(dim, simp[i].f, simp[j].f);
            }
        }
    }
    // Unpaired simplices up to max_dim are essential classes and count toward Betti numbers;
    // unpaired ones of dimension max_dim + 1 are left out.
    r.betti.assign(max_dim >= 0 ? max_dim + 1 : 0, 0);
    for (std::size_t i = 0; i < simp.size(); ++i) {
        const int dim = static_cast<int>(simp[i].v.size()) - 1;
        if (!paired[i] && dim <= max_dim) {
            emit(dim, simp[i].f, kInf);
            ++r.betti[dim];
        }
    }
    return r;
}

std::vector<Pair> sorted(std::vector<Pair> p) {
    std::sort(p.begin(), p.end(), [](const Pair& a, const Pair& b) {
        if (a.dimension != b.dimension) return a.dimension < b.dimension;
        if (a.birth != b.birth) return a.birth < b.birth;
        return a.death < b.death;
    });
    return p;
}

// %.17g prints enough digits for a double to round-trip, so failure messages show even last-bit
// differences.
std::string show(const std::vector<Pair>& ps) {
    std::string s;
    char buf[96];
    for (const Pair& p : ps) {
        std::snprintf(buf, sizeof buf, "(%d: %.17g, %.17g) ", p.dimension, p.birth, p.death);
        s += buf;
    }
    return s;
}

// Exact (bitwise) agreement of two pair multisets.
void expectSamePairs(const std::vector<Pair>& got, const std::vector<Pair>& want) {
    // memcmp compares bit patterns, so 0.0 against -0.0 or a one-ulp difference fails. The engine
    // must also leave both simplex indices at -1.
    const auto a = sorted(got), b = sorted(want);
    ASSERT_EQ(a.size(), b.size()) << "got " << show(a) << "\nwant " << show(b);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].dimension, b[i].dimension) << i;
        EXPECT_EQ(std::memcmp(&a[i].birth, &b[i].birth, sizeof(double)), 0) << i << " " << show({a[i], b[i]});
        EXPECT_EQ(std::memcmp(&a[i].death, &b[i].death, sizeof(double)), 0) << i << " " << show({a[i], b[i]});
        EXPECT_LE(a[i].birth, a[i].death);
        EXPECT_EQ(a[i].birth_simplex, -1);
        EXPECT_EQ(a[i].death_simplex, -1);
    }
}

// ---------------------------------------------------------------------------
// Point families.
// ---------------------------------------------------------------------------
Cloud uniform(std::size_t n, std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Cloud c;
    c.dim = dim;
    // The top 53 bits times 2^-53 give exact values in [0, 1) without depending on a library
    // distribution.
    for (std::size_t i = 0; i < n * dim; ++i) c.xs.push_back(static_cast<double>(rng() >> 11) * 0x1.0p-53);
    return c;
}

Cloud sphere(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Cloud c;
    c.dim = 3;
    for (std::size_t i = 0; i < n; ++i) {
        double x = g(rng), y = g(rng), z = g(rng);
        const double r = std::sqrt(x * x + y * y + z * z);
        // A normalised Gaussian triple lies on the unit sphere.
        c.xs.insert(c.xs.end(), {x / r, y / r, z / r});
    }
    return c;
}

Cloud torus(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Cloud c;
    c.dim = 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(rng() >> 11) * 0x1.0p-53 * 6.283185307179586;
        const double b = static_cast<double>(rng() >> 11) * 0x1.0p-53 * 6.283185307179586;
        // Torus with radius 2 around the z axis and tube radius 1; 6.283185307179586 is 2*pi.
        c.xs.insert(c.xs.end(), {(2 + std::cos(b)) * std::cos(a), (2 + std::cos(b)) * std::sin(a), std::sin(b)});
    }
    return c;
}

Cloud twoClusters(std::size_t n, std::uint64_t seed) {
    Cloud c = uniform(n, 2, seed);
    // The first half of the points moves 5 along x, far from the second half.
    for (std::size_t i = 0; i < c.size() / 2; ++i) c.xs[i * 2] += 5.0;
    return c;
}

Cloud grid(std::initializer_list<int> sides, double step) {
    Cloud c;
    c.dim = sides.size();
    std::vector<int> s(sides);
    std::vector<int> at(s.size(), 0);
    // Odometer with the first coordinate fastest: sides {2, 2} give (0, 0), (1, 0), (0, 1), (1,
    // 1).
    while (true) {
        for (int v : at) c.xs.push_back(v * step);
        std::size_t k = 0;
        while (k < s.size() && ++at[k] == s[k]) at[k++] = 0;
        // Every digit wrapped back to 0, so all combinations have been emitted.
        if (k == s.size()) break;
    }
    return c;
}

Cloud points(std::size_t dim, std::initializer_list<double> xs) {
    Cloud c;
    c.dim = dim;
    c.xs = xs;
    return c;
}

// A grid whose coordinates are moved by a few 1e-13: its edge lengths are all
// distinct but chain within 1e-12 into the tie groups of the exact grid.
Cloud jittered(Cloud c, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Offsets lie in {-3..3} * 1.5e-13, so each coordinate moves by at most 4.5e-13.
    for (double& x : c.xs) x += (static_cast<double>(rng() % 7) - 3.0) * 1.5e-13;
    return c;
}

// Every point of c twice (coincident copies, zero-length edges).
Cloud doubled(const Cloud& c) {
    Cloud d = c;
    d.xs.insert(d.xs.end(), c.xs.begin(), c.xs.end());
    return d;
}

Cloud scaled(Cloud c, double factor) {
    for (double& x : c.xs) x *= factor;
    return c;
}

struct Case {
    const char* name;
    Cloud cloud;
    double radius;
    int max_dim;
};

std::vector<Case> cases() {
    return {
        {"uniform2d_d1", uniform(40, 2, 1), 0.35, 1},
        {"uniform2d_d2", uniform(30, 2, 2), 0.4, 2},
        {"uniform3d_d3", uniform(22, 3, 3), 0.6, 3},
        {"uniform3d_full_d2", uniform(18, 3, 4), 10.0, 2},
        {"sphere_d2", sphere(28, 5), 0.9, 2},
        {"sphere_d3", sphere(16, 6), 1.3, 3},
        {"torus_d2", torus(36, 7), 1.6, 2},
        {"two_clusters_d1", twoClusters(30, 8), 0.5, 1},
        {"two_clusters_far_d2", twoClusters(24, 9), 7.0, 2},
        {"int_grid2d_d1", grid({5, 5}, 1.0), 1.5, 1},
        {"int_grid2d_d2", grid({4, 4}, 1.0), 2.3, 2},
        {"int_grid2d_d3", grid({4, 3}, 1.0), 2.3, 3},
        {"int_grid3d_d2", grid({3, 3, 3}, 1.0), 1.5, 2},
        {"int_grid3d_d3", grid({3, 3, 2}, 1.0), 1.8, 3},
        {"step_grid_d2", grid({5, 4}, 0.1), 0.25, 2},
        {"step_grid_full_d3", grid({3, 3}, 0.1), 1.0, 3},
        {"tied_lengths_fixture", points(2, {0, 1, 0, 2, 1, 0, 1, 3, 2, 1, 2, 2}), 5.0, 1},
        {"tiny_triangle_fixture", points(2, {0, 0, 1e-7, 0, 0, 1.5e-7}), 1.0, 2},
        {"octahedron_d3", points(3, {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1}), 1.5, 3},
        {"scaled_square_d2", points(2, {0, 0, 3000, 0, 3000, 3000, 0, 3000}), 5000.0, 2},
        {"unit_square_d2", points(2, {0, 0, 1, 0, 1, 1, 0, 1}), 1.5, 2},
        {"uniform3d_scaled_1e9_d2", scaled(uniform(20, 3, 15), 1e9), 0.7e9, 2},
        {"sphere_scaled_4000_d3", scaled(sphere(14, 16), 4000.0), 5000.0, 3},
        {"jittered_grid2d_d2", jittered(grid({4, 4}, 1.0), 12), 2.3, 2},
        {"jittered_grid3d_d3", jittered(grid({3, 3, 2}, 1.0), 13), 1.8, 3},
        {"jittered_hexagon_d2", jittered(points(2, {1, 0, 0.5, 0.8660254037844386, -0.5, 0.8660254037844386, -1, 0,
                                                    -0.5, -0.8660254037844386, 0.5, -0.8660254037844386}),
                                         14),
         2.5, 2},
        {"duplicated_grid_d2", doubled(grid({3, 3}, 1.0)), 1.5, 2},
        {"duplicated_square_d3", doubled(points(2, {0, 0, 1, 0, 1, 1, 0, 1})), 1.5, 3},
        {"radius_equals_side_d1", grid({4, 4}, 1.0), 1.0, 1},
        {"radius_equals_diagonal_d2", grid({4, 4}, 1.0), std::sqrt(2.0), 2},
        {"radius_equals_step_diagonal_d2", grid({4, 3}, 0.1), dist(grid({2, 2}, 0.1), 0, 3), 2},
        {"max_dim_above_clique_d5", points(2, {0, 0, 1, 0, 1, 1, 0, 1}), 1.2, 5},
        {"triangle_max_dim_6", points(2, {0, 0, 1, 0, 0.5, 0.8}), 2.0, 6},
        {"single_point_d2", points(2, {0.5, 0.5}), 1.0, 2},
        {"two_points_d1", points(2, {0, 0, 0.75, 0}), 1.0, 1},
        {"two_coincident_points_d1", points(2, {0.3, 0.3, 0.3, 0.3}), 1.0, 1},
        {"two_points_beyond_radius_d1", points(2, {0, 0, 2, 0}), 1.0, 1},
    };
}

class Differential : public ::testing::TestWithParam<Case> {};

// The reference is compared bit for bit with the engine fed the same radius graph in map form and
// in CSR form.
TEST_P(Differential, MatchesBruteForceBothGraphForms) {
    const Case& c = GetParam();
    const Ref want = reference(c.cloud, c.radius, c.max_dim);
    const CohomologyResult viaMap = runMap(c.cloud, c.radius, c.max_dim);
    expectSamePairs(viaMap.pairs, want.pairs);
    EXPECT_EQ(viaMap.betti_numbers, want.betti);
    const CohomologyResult viaCsr = computeExactCohomologyZ2Fast(csrGraph(c.cloud, c.radius), c.max_dim, c.radius);
    expectSamePairs(viaCsr.pairs, want.pairs);
    EXPECT_EQ(viaCsr.betti_numbers, want.betti);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Families, Differential, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Named fixtures with hand-computed answers.
// ---------------------------------------------------------------------------
TEST(Fixtures, TiedLengthsGiveTheTrueDimensionOnePair) {
    // Radius 5 admits every edge of the six points, so the whole complex forms.
    const Cloud c = points(2, {0, 1, 0, 2, 1, 0, 1, 3, 2, 1, 2, 2});
    const CohomologyResult r = runMap(c, 5.0, 1);
    std::vector<Pair> one;
    for (const Pair& p : r.pairs)
        if (p.dimension == 1) one.push_back(p);
    ASSERT_EQ(one.size(), 1u) << show(r.pairs);
    EXPECT_EQ(one[0].birth, std::sqrt(2.0));
    // Quantised sqrt(5): 2236067.98 + 0.5 truncates to 2236068.
    EXPECT_EQ(one[0].death, static_cast<double>(2236068) * 0.000001);
    EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0}));
}

TEST(Fixtures, UnitSquareExamples) {
    const Cloud sq = points(2, {0, 0, 1, 0, 1, 1, 0, 1});
    {
        const CohomologyResult r = runMap(sq, 1.5, 2);
        const auto p = sorted(r.pairs);
        ASSERT_EQ(p.size(), 5u) << show(p);
        // Three finite dimension-0 deaths at side length 1, then the one essential component.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i].death, 1.0);
        EXPECT_TRUE(std::isinf(p[3].death));
        EXPECT_EQ(p[4].dimension, 1);
        EXPECT_EQ(p[4].birth, 1.0);
        // The loop born at side length 1 dies when the diagonals enter, at quantised sqrt(2).
        EXPECT_EQ(p[4].death, static_cast<double>(1414214) * 0.000001);
        EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0, 0}));
    }
    {
        // Radius 1.2 keeps the diagonals out, so the loop never dies and Betti 1 is 1.
        const CohomologyResult r = runMap(sq, 1.2, 2);
        const auto p = sorted(r.pairs);
        ASSERT_EQ(p.size(), 5u) << show(p);
        EXPECT_EQ(p[4].dimension, 1);
        EXPECT_EQ(p[4].birth, 1.0);
        EXPECT_TRUE(std::isinf(p[4].death));
        EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 1, 0}));
    }
    {
        // Scaled by 3000: quantised deaths above 2147.48 stay exact.
        const Cloud big = points(2, {0, 0, 3000, 0, 3000, 3000, 0, 3000});
        const CohomologyResult r = runMap(big, 5000.0, 1);
        const auto p = sorted(r.pairs);
        ASSERT_EQ(p.size(), 5u) << show(p);
        EXPECT_EQ(p[4].birth, 3000.0);
        // 3000*sqrt(2) * 1e6 ≈ 4242640687.1, so the expected integer is larger than 2^31 - 1.
        EXPECT_EQ(p[4].death, static_cast<double>(4242640687LL) * 0.000001);
    }
}

TEST(Fixtures, LineAndTinyTriangle) {
    {
        // Edges of length 1, 2 and 3: deaths 1 and 2, then one essential component.
        const Cloud line = points(1, {0, 1, 3});
        const auto p = sorted(runMap(line, 3.0, 1).pairs);
        ASSERT_EQ(p.size(), 3u) << show(p);
        EXPECT_EQ(p[0].death, 1.0);
        EXPECT_EQ(p[1].death, 2.0);
        EXPECT_TRUE(std::isinf(p[2].death));
    }
    {
        // Deaths quantise to 0 below their births: nothing but the component.
        const Cloud tiny = points(2, {0, 0, 1e-7, 0, 0, 1.5e-7});
        // Edges of 1e-7 to about 1.8e-7 lie within 1e-5 of their births at 0, so every dimension-0
        // pair is dropped.
        const CohomologyResult r = runMap(tiny, 1.0, 2);
        ASSERT_EQ(r.pairs.size(), 1u) << show(r.pairs);
        EXPECT_TRUE(std::isinf(r.pairs[0].death));
        EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0, 0}));
    }
}

TEST(Fixtures, OctahedronHasOneTwoSphere) {
    const Cloud o = points(3, {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1});
    // Only non-antipodal vertices, sqrt(2) apart, are joined at 1.5; antipodes are 2 apart, so the
    // surface is a hollow sphere.
    const CohomologyResult r = runMap(o, 1.5, 3);
    EXPECT_EQ(r.betti_numbers, (std::vector<std::uint64_t>{1, 0, 1, 0}));
    // At 2.5 all edges join; the 2-class born at sqrt(2) dies at 2 when the antipodal edges enter.
    const CohomologyResult full = runMap(o, 2.5, 3);
    EXPECT_EQ(full.betti_numbers, (std::vector<std::uint64_t>{1, 0, 0, 0}));
    const auto p = sorted(full.pairs);
    ASSERT_EQ(p.back().dimension, 2);
    EXPECT_EQ(p.back().birth, std::sqrt(2.0));
    EXPECT_EQ(p.back().death, 2.0);
}

// ---------------------------------------------------------------------------
// Contract edge cases.
// ---------------------------------------------------------------------------
TEST(EdgeCases, EmptySingleAndTwoPoints) {
    const CohomologyResult none = computeExactCohomologyZ2Fast(0, 2, 1.0, {}, {});
    EXPECT_TRUE(none.pairs.empty());
    // Even with no points, the Betti vector has max_dim + 1 entries.
    EXPECT_EQ(none.betti_numbers, (std::vector<std::uint64_t>{0, 0, 0}));

    const CohomologyResult one = computeExactCohomologyZ2Fast(1, 1, 1.0, {{}}, {});
    ASSERT_EQ(one.pairs.size(), 1u);
    EXPECT_TRUE(std::isinf(one.pairs[0].death));
    EXPECT_EQ(one.betti_numbers, (std::vector<std::uint64_t>{1, 0}));

    const std::vector<std::vector<std::int32_t>> adj{{1}, {0}};
    for (const auto& [d, expect] : std::vector<std::pair<double, std::size_t>>{{0.5, 2}, {0.000009, 1}, {0.0, 1}}) {
        // Key 1 is edge (0, 1). Length 0.5 gives a finite pair plus the essential one; 0.000009
        // lies within 1e-5 of its birth and is dropped, as is 0.
        const CohomologyResult two = computeExactCohomologyZ2Fast(2, 0, 1.0, adj, {{1, d}});
        EXPECT_EQ(two.pairs.size(), expect) << d;
        EXPECT_EQ(two.betti_numbers, (std::vector<std::uint64_t>{1}));
    }
    // Negative max_dim: no Betti entries, dimension 0 still computed.
    EXPECT_TRUE(computeExactCohomologyZ2Fast(2, -1, 1.0, adj, {{1, 0.5}}).betti_numbers.empty());
}

TEST(EdgeCases, MissingOrLongEdgesLeaveTheComplex) {
    // Triangle whose third edge is absent from the map, then longer than the radius.
    const std::vector<std::vector<std::int32_t>> adj{{1, 2}, {0, 2}, {0, 1}};
    // Edge (0, 2), key 2, is listed in the adjacency but missing from the map, so it stays out of
    // the complex: a path with no cycle.
    const std::unordered_map<std::uint64_t, double> twoEdges{{1, 1.0}, {(1ULL << 32) | 2, 1.0}};
    EXPECT_EQ(computeExactCohomologyZ2Fast(3, 1, 2.0, adj, twoEdges).betti_numbers, (std::vector<std::uint64_t>{1, 0}));
    std::unordered_map<std::uint64_t, double> three = twoEdges;
    // Edge (0, 2) is present now but 1.9 exceeds the radius 1.5, with the same result.
    three[2] = 1.9;
    EXPECT_EQ(computeExactCohomologyZ2Fast(3, 1, 1.5, adj, three).betti_numbers, (std::vector<std::uint64_t>{1, 0}));
    const auto p = sorted(computeExactCohomologyZ2Fast(3, 1, 1.5, adj, three).pairs);
    // Two finite deaths at 1.0 and one essential component.
    EXPECT_EQ(p.size(), 3u);
}

TEST(EdgeCases, MalformedInputIsRejectedOrCanonicalised) {
    // In turn: negative n, two adjacency rows for n = 3, and a negative length.
    EXPECT_THROW(computeExactCohomologyZ2Fast(-1, 1, 1.0, {}, {}), std::invalid_argument);
    EXPECT_THROW(computeExactCohomologyZ2Fast(3, 1, 1.0, {{1}, {0}}, {}), std::invalid_argument);
    EXPECT_THROW(computeExactCohomologyZ2Fast(2, 1, 1.0, {{1}, {0}}, {{1, -0.5}}), std::invalid_argument);
    // Unsorted, duplicated, self and foreign ids are tolerated.
    const std::vector<std::vector<std::int32_t>> messy{{2, 1, 1, 0, 7, -3}, {0}, {0}};
    const CohomologyResult r = computeExactCohomologyZ2Fast(3, 1, 5.0, messy, {{1, 1.0}, {2, 2.0}});
    EXPECT_EQ(sorted(r.pairs).size(), 3u);

    CohomologyGraph g;
    g.n = 2;
    g.offsets = {0, 1, 1};
    g.neighbors = {1};
    g.lengths = {1.0};
    EXPECT_THROW(computeExactCohomologyZ2Fast(g, 1, 2.0), std::invalid_argument);  // not symmetric
    g.offsets = {0, 1};
    EXPECT_THROW(computeExactCohomologyZ2Fast(g, 1, 2.0), std::invalid_argument);  // sizes
    g.offsets = {0, 1, 2};
    g.neighbors = {1, 0};
    g.lengths = {1.0, 1.5};
    EXPECT_THROW(computeExactCohomologyZ2Fast(g, 1, 2.0), std::invalid_argument);  // lengths differ
}

// Vertex ids beyond 65536 and simplex indices far beyond 2^32: the same cloud
// placed on the highest ids of a 70000-vertex graph (every lower vertex in a
// short dumbbell, so none is isolated) gives the same diagram.
TEST(Scale, LargeIdsAndWideIndices) {
    const Cloud c = sphere(14, 11);
    const double radius = 1.4;
    // shift = 69986 is even, so the pairs {2i, 2i + 1} below it cover every lower vertex exactly.
    const std::uint64_t total = 70000, shift = total - c.size();
    CohomologyGraph big = csrGraph(c, radius, shift, total);
    {
        // Rebuild with dumbbells {2i, 2i + 1} of length 0.25 below the cloud.
        CohomologyGraph g;
        g.n = total;
        g.offsets.push_back(0);
        for (std::uint64_t v = 0; v < total; ++v) {
            if (v < shift) {
                const std::uint64_t mate = v ^ 1u;
                // With an even shift, v ^ 1 is below shift for each v below it, so every lower
                // vertex gets its mate.
                if (mate < shift) {
                    g.neighbors.push_back(static_cast<std::uint32_t>(mate));
                    g.lengths.push_back(0.25);
                }
            } else {
                // The cloud's rows already use shifted ids, so they are copied unchanged.
                for (std::uint64_t p = big.offsets[v]; p < big.offsets[v + 1]; ++p) {
                    g.neighbors.push_back(big.neighbors[p]);
                    g.lengths.push_back(big.lengths[p]);
                }
            }
            g.offsets.push_back(g.neighbors.size());
        }
        big = std::move(g);
    }
    // max_dim 2 keeps 64-bit indices (C(70000, 4) fits); max_dim 3 needs
    // C(70000, 5) > 2^64 and switches to 128-bit indices.
    for (const int md : {2, 3}) {
        const CohomologyResult small = computeExactCohomologyZ2Fast(csrGraph(c, radius), md, radius);
        const CohomologyResult wide = computeExactCohomologyZ2Fast(big, md, radius);
        std::vector<Pair> a, b;
        std::size_t dumbbells = 0;
        for (const Pair& p : small.pairs)
            if (p.dimension > 0) a.push_back(p);
        for (const Pair& p : wide.pairs) {
            if (p.dimension > 0) b.push_back(p);
            // Each dumbbell adds one dimension-0 pair dying at 0.25, 34993 in all.
            if (p.dimension == 0 && p.death == 0.25) ++dumbbells;
        }
        ASSERT_FALSE(a.empty());
        expectSamePairs(b, a);
        EXPECT_EQ(dumbbells, shift / 2);
        // Each dumbbell is also one more connected component.
        EXPECT_EQ(wide.betti_numbers[0], shift / 2 + small.betti_numbers[0]);
        for (int d = 1; d <= md; ++d) EXPECT_EQ(wide.betti_numbers[d], small.betti_numbers[d]) << md;
    }
}

TEST(Indices, CombinatorialNumberSystem) {
    using kelvo::persistence::binomialCoefficient;
    using kelvo::persistence::edgeIndex;
    using kelvo::persistence::initBinomialTable;
    using kelvo::persistence::triangleIndex;
    // Table up to 60, the first argument of 61 beyond it throws.
    initBinomialTable(60);
    EXPECT_EQ(binomialCoefficient(5, 2), 10u);
    EXPECT_EQ(binomialCoefficient(60, 30), 118264581564861424ULL);
    EXPECT_THROW(binomialCoefficient(61, 1), std::out_of_range);
    initBinomialTable(10);  // smaller: table unchanged
    EXPECT_EQ(binomialCoefficient(60, 3), 34220u);
    // Colex ranks: every triangle of 0..29 gets a distinct consecutive index.
    std::vector<std::uint64_t> seen;
    for (int c = 2; c < 30; ++c)
        for (int b = 1; b < c; ++b)
            for (int a = 0; a < b; ++a) {
                seen.push_back(triangleIndex(c, a, b));
                // Arguments in any order: triangleIndex(c, a, b) and (a, b, c) must give the same
                // colex rank, a + C(b, 2) + C(c, 3).
                EXPECT_EQ(triangleIndex(a, b, c), a + binomialCoefficient(b, 2) + binomialCoefficient(c, 3));
            }
    // The loop runs c, then b, then a upward, which is colex order, so the ranks are exactly 0, 1,
    // ..., C(30, 3) - 1.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    // 3 + C(7, 2) = 3 + 21.
    EXPECT_EQ(edgeIndex(7, 3), 3u + 21u);
    // Near the top of the 32-bit range: exact values, no overflow.
    EXPECT_EQ(edgeIndex(0, 2147483647), 2147483647ULL * 2147483646ULL / 2);
    const unsigned __int128 z = 3000000;
    // The product z(z - 1)(z - 2) ≈ 2.7e19 overflows 64 bits, hence the 128-bit arithmetic; the
    // quotient ≈ 4.5e18 fits.
    EXPECT_EQ(triangleIndex(0, 1, 3000000), static_cast<std::uint64_t>(z * (z - 1) * (z - 2) / 6));
}

// VmHWM is the process's peak resident size in KiB from Linux /proc; 0 when the file cannot be
// opened, which makes the memory check pass.
long highWaterKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

// 2000 points in the unit cube with about 30 neighbours each, up to
// dimension 2: the sparse structures keep the whole process well under 1 GB.
TEST(Scale, SparseCloudStaysSmall) {
    const Cloud c = uniform(2000, 3, 31);
    // 2000 * (4/3) * pi * r^3 = 30 neighbours on average, ignoring the cube's edges: r ≈ 0.153.
    const double radius = std::cbrt(3.0 * 30 / (4.0 * 3.141592653589793 * 2000));
    const CohomologyResult r = computeExactCohomologyZ2Fast(csrGraph(c, radius), 2, radius);
    EXPECT_EQ(r.betti_numbers.size(), 3u);
    EXPECT_GE(r.betti_numbers[0], 1u);
    std::size_t dims[3] = {0, 0, 0};
    for (const Pair& p : r.pairs) {
        ASSERT_LE(p.dimension, 2);
        ++dims[p.dimension];
        // Every finite pair outlives its birth by at least 1e-5.
        EXPECT_TRUE(p.death >= p.birth + 0.00001 || std::isinf(p.death));
    }
    EXPECT_EQ(dims[0], 2000u);  // every point dies or survives in dimension 0
    EXPECT_GT(dims[1], 0u);
    // 1024 * 1024 KiB is 1 GiB.
    EXPECT_LT(highWaterKiB(), 1024L * 1024L);
}

TEST(Determinism, IdenticalBitsAcrossRunsAndThreadCounts) {
    const Cloud c = uniform(220, 3, 21);  // enough edges and triangles for the parallel assembly
    // Saved and restored so later tests keep the thread count they started with.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    // A single-threaded run is the reference each thread count must reproduce.
    const CohomologyResult a = runMap(c, 0.3, 3);
    for (const int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        const CohomologyResult b = runMap(c, 0.3, 3);
        ASSERT_EQ(a.pairs.size(), b.pairs.size()) << threads;
        for (std::size_t i = 0; i < a.pairs.size(); ++i) {  // same order, same bits
            EXPECT_EQ(a.pairs[i].dimension, b.pairs[i].dimension);
            EXPECT_EQ(std::memcmp(&a.pairs[i].birth, &b.pairs[i].birth, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&a.pairs[i].death, &b.pairs[i].death, sizeof(double)), 0);
        }
        EXPECT_EQ(a.betti_numbers, b.betti_numbers);
    }
    omp_set_num_threads(saved);
}

}  // namespace

// Small clouds on a coarse integer lattice: many exact ties, coincident
// points and radii equal to edge lengths, every dimension up to 3.
TEST(Differential, RandomTieHeavyLatticeClouds) {
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 120; ++round) {
        // Dimension 2 or 3, 1 to 11 points, coordinates in {0, 1, 2, 3}: squared lengths are
        // integers, which gives many exact ties and coincident points.
        const std::size_t dim = 2 + rng() % 2;
        const std::size_t n = 1 + rng() % 11;
        Cloud c;
        c.dim = dim;
        for (std::size_t i = 0; i < n * dim; ++i) c.xs.push_back(static_cast<double>(rng() % 4));
        const int max_dim = 1 + static_cast<int>(rng() % 3);
        // A radius equal to some edge length (or 0 / beyond every edge).
        const double radii[] = {0.0, 1.0, std::sqrt(2.0), 2.0, std::sqrt(5.0), std::sqrt(8.0), 10.0};
        // Seven radii, chosen uniformly, from rng() % 7.
        const double radius = radii[rng() % 7];
        // Failures report the round, which is fixed because the generator's seed is fixed.
        SCOPED_TRACE("round " + std::to_string(round));
        const Ref want = reference(c, radius, max_dim);
        const CohomologyResult viaMap = runMap(c, radius, max_dim);
        expectSamePairs(viaMap.pairs, want.pairs);
        EXPECT_EQ(viaMap.betti_numbers, want.betti);
        const CohomologyResult viaCsr = computeExactCohomologyZ2Fast(csrGraph(c, radius), max_dim, radius);
        expectSamePairs(viaCsr.pairs, want.pairs);
        EXPECT_EQ(viaCsr.betti_numbers, want.betti);
    }
}
