// Laplacians of simplicial and cellular complexes and the spectral queries,
// against hand-computed matrices and known spectra.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include "core/algebra/cellular_complex.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "spectral/complexes.hpp"
#include "spectral/config.hpp"
#include "spectral/laplacian.hpp"

using kelvo::algebra::Cell;
using kelvo::algebra::CellularComplex;
using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;
using kelvo::spectral::Laplacian;
using kelvo::spectral::LaplacianConfig;
using kelvo::spectral::Matrix;
using spectral_test::complexOf;

namespace {

// Vertices 0 to n - 1 plus each edge {i, i + 1}. For example, n = 3 gives {0}, {1}, {2}, {0,1} and
// {1,2}.
SimplicialComplex path(int n) {  // n vertices, n - 1 edges
    std::vector<std::vector<int>> s;
    for (int i = 0; i < n; ++i) s.push_back({i});
    for (int i = 0; i + 1 < n; ++i) s.push_back({i, i + 1});
    return complexOf(s);
}

void expectNear(const Matrix& got, const Matrix& want, double tol) {
    // The size checks are assertions, so a shape mismatch stops the helper before it indexes past
    // a shorter row.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i;
        for (size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], tol) << i << "," << j;
    }
}

// Passes only if f throws std::out_of_range with exactly this message. Returning normally records
// a failure. Any other exception type is not caught here, so it leaves the helper and fails the
// test.
void expectDimensionError(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Dimension out of range");
    }
}

// The Laplacians straight from their definition: a dense signed boundary
// matrix B over all cells (row = face, column = cell), the cells of every
// dimension gathered in cell order, up = B_{d+1} B_{d+1}^T and down =
// B_d^T B_d as full dense products.
struct Reference {
    // Indexed [face][cell] over all N cells, whatever their dimension. An entry is ±1, or for
    // cellular input the sum of repeated boundary entries.
    std::vector<std::vector<double>> b;  // N x N
    std::vector<int> dims;
    // Stays -1 when there are no cells.
    int max_dim = -1;

    // Indices of the cells of dimension d, in cell order. This is empty for a dimension without
    // cells, including d = -1 and d = max_dim + 1. So down(0) and up(max_dim) come out as zero
    // matrices of full size.
    std::vector<size_t> group(int d) const {
        std::vector<size_t> g;
        for (size_t i = 0; i < dims.size(); ++i)
            if (dims[i] == d) g.push_back(i);
        return g;
    }
    // sum over the cells c of dimension d + 1 of B[g[i]][c] B[g[j]][c]
    Matrix up(int d) const {
        const auto g = group(d), h = group(d + 1);
        Matrix out(g.size(), std::vector<double>(g.size(), 0.0));
        for (size_t i = 0; i < g.size(); ++i)
            for (size_t c : h) {
                // Only a shortcut. A zero factor would add zeros to every entry of the row.
                if (b[g[i]][c] == 0.0) continue;  // adds nothing to row i
                for (size_t j = 0; j < g.size(); ++j) out[i][j] += b[g[i]][c] * b[g[j]][c];
            }
        return out;
    }
    // sum over the cells f of dimension d - 1 of B[f][g[i]] B[f][g[j]]
    Matrix down(int d) const {
        // For d = 0, h is group(-1), which is empty, so down(0) is all zeros. EdgeExample expects
        // exactly that 2 x 2 zero matrix.
        const auto g = group(d), h = group(d - 1);
        Matrix out(g.size(), std::vector<double>(g.size(), 0.0));
        for (size_t i = 0; i < g.size(); ++i)
            for (size_t f : h) {
                if (b[f][g[i]] == 0.0) continue;
                for (size_t j = 0; j < g.size(); ++j) out[i][j] += b[f][g[i]] * b[f][g[j]];
            }
        return out;
    }
};

// Sorts and dedupes each simplex's vertices, then orders simplices by size and then
// lexicographically, and drops duplicates. Since matrices are compared exactly, the Laplacian's
// rows must follow this same order. The face left by deleting the vertex at position j gets sign
// (-1)^j. For {0,1,2} that gives {1,2}: +1, {0,2}: -1 and {0,1}: +1.
Reference referenceOf(const std::vector<std::vector<int>>& simplices) {
    auto sorted = simplices;
    for (auto& s : sorted) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::map<std::vector<int>, size_t> index;
    for (size_t i = 0; i < sorted.size(); ++i) index.emplace(sorted[i], i);
    Reference r;
    const size_t n = sorted.size();
    r.b.assign(n, std::vector<double>(n, 0.0));
    for (size_t c = 0; c < n; ++c) {
        r.dims.push_back(static_cast<int>(sorted[c].size()) - 1);
        r.max_dim = std::max(r.max_dim, r.dims.back());
        // A vertex has no faces, so its column stays zero.
        if (sorted[c].size() < 2) continue;
        for (size_t j = 0; j < sorted[c].size(); ++j) {
            auto face = sorted[c];
            face.erase(face.begin() + static_cast<long>(j));
            const auto it = index.find(face);
            // A face that is not listed leaves its entry at zero, so a simplex with missing faces
            // just has a sparser column.
            if (it != index.end()) r.b[it->second][c] = j % 2 == 0 ? 1.0 : -1.0;
        }
    }
    return r;
}

// Boundary position j contributes (-1)^j, and entries accumulate. A repeated face at two even
// positions gives 2, and at one even and one odd position gives 0. An entry naming a cell of the
// wrong dimension lands in a row that up and down never read, because both only pair adjacent
// dimensions.
Reference referenceOf(const CellularComplex& complex) {
    Reference r;
    const size_t n = complex.numCells();
    r.b.assign(n, std::vector<double>(n, 0.0));
    for (size_t c = 0; c < n; ++c) {
        const Cell& cell = complex.getCell(static_cast<int>(c));
        r.dims.push_back(cell.dimension);
        r.max_dim = std::max(r.max_dim, cell.dimension);
        for (size_t j = 0; j < cell.boundary.size(); ++j)
            r.b[static_cast<size_t>(cell.boundary[j])][c] += j % 2 == 0 ? 1.0 : -1.0;
    }
    return r;
}

// Exact equality is used because every entry is a small integer sum of ±1 products. getLaplacian
// must equal the Hodge sum up + down in each dimension, and the first dimension past the top must
// throw.
void expectMatchesReference(const Laplacian& l, const Reference& r) {
    // Asserted so the per-dimension loop never compares against mismatched sizes.
    ASSERT_EQ(l.maxDimension(), r.max_dim);
    ASSERT_EQ(l.size(), r.dims.size());
    for (int d = 0; d <= r.max_dim; ++d) {
        SCOPED_TRACE("dimension " + std::to_string(d));
        const Matrix up = r.up(d), down = r.down(d);
        Matrix hodge = up;
        for (size_t i = 0; i < hodge.size(); ++i)
            for (size_t j = 0; j < hodge.size(); ++j) hodge[i][j] += down[i][j];
        EXPECT_EQ(l.getUpLaplacian(d), up);
        EXPECT_EQ(l.getDownLaplacian(d), down);
        EXPECT_EQ(l.getHodgeLaplacian(d), hodge);
        EXPECT_EQ(l.getLaplacian(d), hodge);
    }
    expectDimensionError([&] { l.getLaplacian(r.max_dim + 1); });
}

// Rips-like complex on random points in the unit square: every edge shorter
// than `radius`, every triangle (and tetrahedron when `tetrahedra`) whose
// edges all are; with `drop` > 0 that fraction of the edges is left out
// again, so higher simplices miss faces.
std::vector<std::vector<int>> randomFlagComplex(int points, double radius, bool tetrahedra, double drop,
                                                unsigned seed) {
    // Everything follows from the seed, so a failing case reproduces.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::pair<double, double>> p(static_cast<size_t>(points));
    for (auto& q : p) q = {u(rng), u(rng)};
    // Strictly below the radius, by Euclidean distance.
    auto near = [&](int a, int b) { return std::hypot(p[a].first - p[b].first, p[a].second - p[b].second) < radius; };
    std::vector<std::vector<int>> out;
    for (int a = 0; a < points; ++a) out.push_back({a});
    for (int a = 0; a < points; ++a)
        for (int b = a + 1; b < points; ++b) {
            if (!near(a, b)) continue;
            // An edge is kept with probability 1 - drop. The draw happens even when drop is 0, and
            // it always passes then. Triangles below are added whether or not this edge was kept.
            if (u(rng) >= drop) out.push_back({b, a});  // any vertex order
            for (int c = b + 1; c < points; ++c) {
                if (!near(a, c) || !near(b, c)) continue;
                // Each triangle appears once, since a < b < c, but with its vertices scrambled so
                // the normalisation is exercised.
                out.push_back({c, a, b});
                if (!tetrahedra) continue;
                for (int e = c + 1; e < points; ++e)
                    if (near(a, e) && near(b, e) && near(c, e)) out.push_back({a, e, b, c});
            }
        }
    // Shuffled so insertion order is random. The reference sorts anyway.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

}  // namespace

TEST(Laplacian, MatchesDenseDefinition) {
    const struct {
        const char* name;
        std::vector<std::vector<int>> simplices;
    } cases[] = {
        {"closed 2-complex, ~950 cells", randomFlagComplex(90, 0.17, false, 0.0, 1)},
        {"closed 3-complex", randomFlagComplex(40, 0.3, true, 0.0, 2)},
        {"missing faces", randomFlagComplex(60, 0.25, true, 0.3, 3)},
        {"no edges: an empty dimension between two", {{0}, {1}, {2}, {0, 1, 2}}},
        {"vertices only", {{3}, {1}, {2}}},
        {"isolated high simplex", {{5, 6, 7, 8}}},
    };
    // Each case checks every dimension plus the out-of-range query one past the top.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectMatchesReference(Laplacian(complexOf(c.simplices)), referenceOf(c.simplices));
    }
}

TEST(Laplacian, CellularMatchesDenseDefinition) {
    // Random cellular complexes stored in mixed order: boundaries name earlier
    // cells of the dimension below, sometimes one of another dimension, and
    // sometimes repeat an entry (with the same or the opposite sign).
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        CellularComplex complex;
        std::vector<std::vector<int>> by_dim(4);
        for (int i = 0; i < 400; ++i) {
            // A dimension is drawn from 0 to 3, then lowered until the dimension below already has
            // cells. So `below` is never empty and the modulo never divides by zero.
            int d = static_cast<int>(rng() % 4);
            while (d > 0 && by_dim[static_cast<size_t>(d) - 1].empty()) --d;
            std::vector<int> boundary;
            if (d > 0) {
                const auto& below = by_dim[static_cast<size_t>(d) - 1];
                // One to four faces, drawn with replacement, so repeats also arise by chance.
                const size_t k = 1 + rng() % 4;
                for (size_t j = 0; j < k; ++j) boundary.push_back(below[rng() % below.size()]);
                // Roughly one cell in five repeats an existing entry. Its sign depends on the
                // parity of the new position.
                if (rng() % 5 == 0) boundary.push_back(boundary[rng() % boundary.size()]);
                // numCells() is at least 1 here, since d > 0 needs an earlier cell. The added
                // entry may name a cell of any dimension.
                if (rng() % 7 == 0) boundary.push_back(static_cast<int>(rng() % complex.numCells()));
            }
            by_dim[static_cast<size_t>(d)].push_back(complex.addCell(Cell(d, boundary)));
        }
        expectMatchesReference(Laplacian(complex), referenceOf(complex));
    }
    // A dimension without cells between two that have some.
    CellularComplex gap;
    gap.addCell(Cell(0));
    gap.addCell(Cell(2, {0}));
    gap.addCell(Cell(0));
    expectMatchesReference(Laplacian(gap), referenceOf(gap));
    const Laplacian l(gap);
    EXPECT_TRUE(l.getLaplacian(1).empty());
    EXPECT_EQ(l.getLaplacian(0), (Matrix{{0, 0}, {0, 0}}));
}

TEST(Laplacian, EdgeExample) {
    // Cells in order: {0}, {1}, {0,1}. Deleting position 0 or 1 gives B1 column (v0: -1, v1: +1).
    // So up(0) = [[1,-1],[-1,1]], with eigenvalues 0 and 2, and down(1) = 1 + 1 = 2.
    const Laplacian l(complexOf({{0, 1}, {0}, {1}}));
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(l.maxDimension(), 1);
    EXPECT_EQ(l.getUpLaplacian(0), (Matrix{{1, -1}, {-1, 1}}));
    EXPECT_EQ(l.getDownLaplacian(0), (Matrix{{0, 0}, {0, 0}}));
    EXPECT_EQ(l.getDownLaplacian(1), Matrix{{2}});
    EXPECT_EQ(l.getUpLaplacian(1), Matrix{{0}});
    EXPECT_EQ(l.getLaplacian(0), (Matrix{{1, -1}, {-1, 1}}));
    EXPECT_EQ(l.getHodgeLaplacian(1), Matrix{{2}});
    const auto s = l.spectrum(0);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NEAR(s[0], 0.0, 1e-15);
    EXPECT_NEAR(s[1], 2.0, 1e-15);
    EXPECT_NEAR(l.computeSpectralGap(0)[0], 2.0, 1e-15);
    const auto h = l.computeCheegerConstants();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NEAR(h[0], 1.0, 1e-15);
    EXPECT_EQ(h[1], 0.0);
    EXPECT_EQ(l.computeMorseIndex(0), std::vector<int32_t>{0});
    EXPECT_EQ(l.eigenvalues(0, 1).size(), 1u);
    // A request for more eigenvalues than the two rows yields all two.
    EXPECT_EQ(l.eigenvalues(0, 9).size(), 2u);
    EXPECT_EQ(l.eigenvectors(0, 1).size(), 1u);
    EXPECT_EQ(l.computeEmbedding(0, 0).size(), 2u);  // N x N
    EXPECT_EQ(l.computeEmbedding(0, 0)[0].size(), 2u);
}

TEST(Laplacian, EmptyAndTinyComplexes) {
    // A default-constructed Laplacian reports maxDimension 0 yet has no cells, so every query
    // throws. One built from an empty complex reports -1 and returns an empty Cheeger list
    // instead.
    const Laplacian fresh;
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(fresh.maxDimension(), 0);
    expectDimensionError([&] { fresh.getLaplacian(0); });
    expectDimensionError([&] { fresh.computeCheegerConstants(); });
    expectDimensionError([&] { fresh.computeDiffusionMap(2); });
    expectDimensionError([&] { fresh.heatFlow({1.0, 2.0}, 0, 0.5); });

    const Laplacian empty{SimplicialComplex()};
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.maxDimension(), -1);
    expectDimensionError([&] { empty.getLaplacian(0); });
    expectDimensionError([&] { empty.getUpLaplacian(0); });
    EXPECT_TRUE(empty.computeCheegerConstants().empty());

    const Laplacian vertex(complexOf({{4}}));
    EXPECT_EQ(vertex.getLaplacian(0), Matrix{{0}});
    expectDimensionError([&] { vertex.getLaplacian(1); });
    expectDimensionError([&] { vertex.getLaplacian(-1); });
    // A single vertex has the 1 x 1 zero Laplacian, so its one spectral-gap value is 0.
    EXPECT_EQ(vertex.computeSpectralGap(0), std::vector<double>{0.0});
}

TEST(Laplacian, TriangleSignsAndMissingFaces) {
    // Filled triangle: L1 = B1^T B1 + B2 B2^T with faces {1,2}:+1, {0,2}:-1, {0,1}:+1.
    const Laplacian t(complexOf({{0, 1, 2}, {0, 1}, {0, 2}, {1, 2}, {0}, {1}, {2}}));
    // Edge order: {0,1}, {0,2}, {1,2}; B2 column = (+1, -1, +1).
    const Matrix up1{{1, -1, 1}, {-1, 1, -1}, {1, -1, 1}};
    EXPECT_EQ(t.getUpLaplacian(1), up1);
    // B1 columns: {0,1} = (v0: -1, v1: +1), {0,2} = (v0: -1, v2: +1), {1,2} = (v1: -1, v2: +1).
    // Entry [0][1] is (-1)(-1) = 1 from v0, and entry [0][2] is (+1)(-1) = -1 from v1.
    EXPECT_EQ(t.getDownLaplacian(1), (Matrix{{2, 1, -1}, {1, 2, 1}, {-1, 1, 2}}));
    // up(2) is zero at the top dimension, so this is down(2), the column's squared norm: 1 + 1 + 1
    // = 3.
    EXPECT_EQ(t.getLaplacian(2), Matrix{{3}});
    // A triangle without the edge {0,2}: only two faces enter its column.
    const Laplacian m(complexOf({{0, 1, 2}, {0, 1}, {1, 2}, {0}, {1}, {2}}));
    // Edges in order {0,1}, {1,2}. Both enter the column with +1, at positions 2 and 0.
    EXPECT_EQ(m.getUpLaplacian(1), (Matrix{{1, 1}, {1, 1}}));
    EXPECT_EQ(m.getDownLaplacian(2), Matrix{{2}});
}

TEST(Laplacian, InsertionOrderDoesNotMatter) {
    // The same nine simplices, listed in different orders and with different repeats of nothing.
    // Both must give identical matrices.
    const Laplacian a(complexOf({{0}, {1}, {2}, {3}, {0, 1}, {1, 2}, {0, 2}, {2, 3}, {0, 1, 2}}));
    const Laplacian b(complexOf({{0, 1, 2}, {2, 3}, {3}, {0, 2}, {1}, {1, 2}, {0, 1}, {2}, {0}}));
    for (int d = 0; d <= 2; ++d) {
        EXPECT_EQ(a.getUpLaplacian(d), b.getUpLaplacian(d));
        EXPECT_EQ(a.getDownLaplacian(d), b.getDownLaplacian(d));
    }
}

TEST(Laplacian, CellularComplexStoredUngrouped) {
    // v0, v1, e01 = (0, 1), v2, e12 = (1, 3): the columns of each dimension
    // are gathered from where the cells are, not from a consecutive range.
    CellularComplex c;
    // The vertices sit at indices 0, 1 and 3, so the dimension-0 rows are v0, v1, v3. e01 gives
    // v0: +1, v1: -1, and e12 gives v1: +1, v3: -1. The middle vertex therefore has degree 2.
    c.addCell(Cell(0));
    c.addCell(Cell(0));
    c.addCell(Cell(1, {0, 1}));
    c.addCell(Cell(0));
    c.addCell(Cell(1, {1, 3}));
    const Laplacian l(c);
    EXPECT_EQ(l.getLaplacian(0), (Matrix{{1, -1, 0}, {-1, 2, -1}, {0, -1, 1}}));
    EXPECT_EQ(l.getLaplacian(1), (Matrix{{2, -1}, {-1, 2}}));
    // The same complex stored grouped, and as a simplicial complex.
    CellularComplex g;
    g.addCell(Cell(0));
    g.addCell(Cell(0));
    g.addCell(Cell(0));
    g.addCell(Cell(1, {0, 1}));
    g.addCell(Cell(1, {1, 2}));
    const Laplacian lg(g);
    // The simplicial edge columns have the opposite sign of the cellular ones. Flipping every
    // column of one dimension leaves both B B^T and B^T B unchanged, so all three must agree.
    const Laplacian ls(complexOf({{0}, {1}, {2}, {0, 1}, {1, 2}}));
    for (int d = 0; d <= 1; ++d) {
        EXPECT_EQ(l.getLaplacian(d), lg.getLaplacian(d));
        EXPECT_EQ(l.getLaplacian(d), ls.getLaplacian(d));
    }
}

TEST(Laplacian, CellularEntriesAccumulate) {
    // A loop edge whose boundary lists its vertex twice: +1 - 1 = 0.
    CellularComplex c;
    c.addCell(Cell(0));
    // Position 0 gives +1 and position 1 gives -1, so the edge's whole column is zero.
    c.addCell(Cell(1, {0, 0}));
    const Laplacian l(c);
    EXPECT_EQ(l.getLaplacian(0), Matrix{{0}});
    EXPECT_EQ(l.getLaplacian(1), Matrix{{0}});
}

TEST(Laplacian, PathSpectrumAndRoundingBelowZero) {
    for (int n : {3, 30, 200}) {
        SCOPED_TRACE(n);
        const Laplacian l(path(n));
        const auto s = l.spectrum(0);
        ASSERT_EQ(s.size(), static_cast<size_t>(n));
        // The path spectrum in ascending order. For n = 3 that is 2 - 2cos(0) = 0, 2 - 2cos(pi/3)
        // = 1 and 2 - 2cos(2pi/3) = 3.
        for (int k = 0; k < n; ++k) EXPECT_NEAR(s[k], 2.0 - 2.0 * std::cos(k * M_PI / n), 1e-10);
        // A zero eigenvalue rounded to -7e-17 is not a negative eigenvalue.
        EXPECT_EQ(l.computeMorseIndex(0), std::vector<int32_t>{0});
    }
}

TEST(Laplacian, HeatKernelIdentities) {
    const Laplacian l(path(5));
    // t = 0: the identity.
    expectNear(l.heatKernel(0, 0.0),
               Matrix{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}, 1e-12);
    // exp(-tL) by its Taylor series, independent of any eigensolver.
    const double t = 0.7;
    const Matrix lap = l.getLaplacian(0);
    const size_t n = lap.size();
    Matrix term(n, std::vector<double>(n, 0.0)), sum(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) term[i][i] = sum[i][i] = 1.0;
    // term_k = term_{k-1} (-tL) / k, so term_k = (-tL)^k / k!. The path's eigenvalues are at most
    // 4, so t·lambda is at most 2.8, and 80 terms fall far below the 1e-10 tolerance.
    for (int k = 1; k < 80; ++k) {
        Matrix next(n, std::vector<double>(n, 0.0));
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                for (size_t m = 0; m < n; ++m) next[i][j] += term[i][m] * (-t * lap[m][j]) / k;
        term = next;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) sum[i][j] += term[i][j];
    }
    expectNear(l.heatKernel(0, t), sum, 1e-10);
    // Diffusion map: columns 1..min(target, N - 1) of the kernel at t = 1.
    const Laplacian three(path(3));
    // Target 5 yields only N - 1 = 2 rows. Row i is kernel column i + 1.
    const auto dm = three.computeDiffusionMap(5);
    const auto k1 = three.heatKernel(0, 1.0);
    ASSERT_EQ(dm.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        for (size_t r = 0; r < 3; ++r) EXPECT_EQ(dm[i][r], k1[r][i + 1]);
    EXPECT_TRUE(three.computeDiffusionMap(0).empty());
    // Heat flow: the kernel times the initial state; missing entries left out.
    const auto flow = three.heatFlow({1.0, 2.0}, 0, 1.0);
    ASSERT_EQ(flow.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(flow[i][0], k1[i][0] * 1.0 + k1[i][1] * 2.0);
    // An empty initial state gives a zero in every row.
    for (const auto& row : three.heatFlow({}, 0, 1.0)) EXPECT_EQ(row, std::vector<double>{0.0});
}

TEST(Laplacian, ConfigThresholdGivesTheSameResult) {
    const auto complex = complexOf({{0, 1, 2}, {0, 1}, {0, 2}, {1, 2}, {0}, {1}, {2}});
    const Laplacian plain(complex);
    // Any threshold, including 0 and one above the cell count, must leave every matrix unchanged.
    for (uint64_t threshold : {0u, 1u, 1000u}) {
        LaplacianConfig cfg;
        cfg.threshold = threshold;
        const Laplacian gated(complex, cfg);
        for (int d = 0; d <= 2; ++d) EXPECT_EQ(gated.getLaplacian(d), plain.getLaplacian(d));
    }
    // These checks read the host state and the defaults of the default config only. They make no
    // assumption about what the nine entries are for.
    const auto& state = kelvo::gpu::detail::hostGpuState();
    EXPECT_FALSE(state.device_ready);
    EXPECT_FALSE(state.context_ready);
    const kelvo::gpu::Config cfg;
    EXPECT_EQ(cfg.kernel_enabled.size(), 9u);
    EXPECT_EQ(cfg.kernel_threshold.at(8), 1000);
}

TEST(Laplacian, MatrixHelpers) {
    const Laplacian l;
    // Transposing 2 x 3 gives 3 x 2. The product's first entry is 1·5 + 2·7 = 19. Neither helper
    // needs a complex.
    EXPECT_EQ(l.computeMatrixTranspose({{1, 2, 3}, {4, 5, 6}}), (Matrix{{1, 4}, {2, 5}, {3, 6}}));
    EXPECT_TRUE(l.computeMatrixTranspose({}).empty());
    EXPECT_EQ(l.computeMatrixProduct({{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}), (Matrix{{19, 22}, {43, 50}}));
}
