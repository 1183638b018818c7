// Laplacians of simplicial and cellular complexes and the spectral queries,
// against hand-computed matrices and known spectra.
#include <gtest/gtest.h>

#include <cmath>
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

SimplicialComplex path(int n) {  // n vertices, n - 1 edges
    std::vector<std::vector<int>> s;
    for (int i = 0; i < n; ++i) s.push_back({i});
    for (int i = 0; i + 1 < n; ++i) s.push_back({i, i + 1});
    return complexOf(s);
}

void expectNear(const Matrix& got, const Matrix& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i;
        for (size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], tol) << i << "," << j;
    }
}

void expectDimensionError(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Dimension out of range");
    }
}

}  // namespace

TEST(Laplacian, EdgeExample) {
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
    EXPECT_EQ(l.eigenvalues(0, 9).size(), 2u);
    EXPECT_EQ(l.eigenvectors(0, 1).size(), 1u);
    EXPECT_EQ(l.computeEmbedding(0, 0).size(), 2u);  // N x N
    EXPECT_EQ(l.computeEmbedding(0, 0)[0].size(), 2u);
}

TEST(Laplacian, EmptyAndTinyComplexes) {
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
    EXPECT_EQ(vertex.computeSpectralGap(0), std::vector<double>{0.0});
}

TEST(Laplacian, TriangleSignsAndMissingFaces) {
    // Filled triangle: L1 = B1^T B1 + B2 B2^T with faces {1,2}:+1, {0,2}:-1, {0,1}:+1.
    const Laplacian t(complexOf({{0, 1, 2}, {0, 1}, {0, 2}, {1, 2}, {0}, {1}, {2}}));
    // Edge order: {0,1}, {0,2}, {1,2}; B2 column = (+1, -1, +1).
    const Matrix up1{{1, -1, 1}, {-1, 1, -1}, {1, -1, 1}};
    EXPECT_EQ(t.getUpLaplacian(1), up1);
    EXPECT_EQ(t.getDownLaplacian(1), (Matrix{{2, 1, -1}, {1, 2, 1}, {-1, 1, 2}}));
    EXPECT_EQ(t.getLaplacian(2), Matrix{{3}});
    // A triangle without the edge {0,2}: only two faces enter its column.
    const Laplacian m(complexOf({{0, 1, 2}, {0, 1}, {1, 2}, {0}, {1}, {2}}));
    EXPECT_EQ(m.getUpLaplacian(1), (Matrix{{1, 1}, {1, 1}}));
    EXPECT_EQ(m.getDownLaplacian(2), Matrix{{2}});
}

TEST(Laplacian, InsertionOrderDoesNotMatter) {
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
    for (const auto& row : three.heatFlow({}, 0, 1.0)) EXPECT_EQ(row, std::vector<double>{0.0});
}

TEST(Laplacian, ConfigThresholdGivesTheSameResult) {
    const auto complex = complexOf({{0, 1, 2}, {0, 1}, {0, 2}, {1, 2}, {0}, {1}, {2}});
    const Laplacian plain(complex);
    for (uint64_t threshold : {0u, 1u, 1000u}) {
        LaplacianConfig cfg;
        cfg.threshold = threshold;
        const Laplacian gated(complex, cfg);
        for (int d = 0; d <= 2; ++d) EXPECT_EQ(gated.getLaplacian(d), plain.getLaplacian(d));
    }
    const auto& state = kelvo::gpu::detail::hostGpuState();
    EXPECT_FALSE(state.device_ready);
    EXPECT_FALSE(state.context_ready);
    const kelvo::gpu::Config cfg;
    EXPECT_EQ(cfg.kernel_enabled.size(), 9u);
    EXPECT_EQ(cfg.kernel_threshold.at(8), 1000);
}

TEST(Laplacian, MatrixHelpers) {
    const Laplacian l;
    EXPECT_EQ(l.computeMatrixTranspose({{1, 2, 3}, {4, 5, 6}}), (Matrix{{1, 4}, {2, 5}, {3, 6}}));
    EXPECT_TRUE(l.computeMatrixTranspose({}).empty());
    EXPECT_EQ(l.computeMatrixProduct({{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}), (Matrix{{19, 22}, {43, 50}}));
}
