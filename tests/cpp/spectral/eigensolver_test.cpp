// The symmetric eigensolvers: the budgeted Jacobi method step by step, and the
// converging solver against matrices of known spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "spectral/dirac.hpp"
#include "spectral/eigen_kernels.hpp"
#include "spectral/eigensolver.hpp"
#include "spectral/laplacian.hpp"

using kelvo::spectral::Matrix;
using kelvo::spectral::detail::EigenKernels;
using kelvo::spectral::detail::jacobiEigendecomposition;
using kelvo::spectral::detail::RotationSweep;
using kelvo::spectral::detail::symmetricEigendecomposition;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Straight transcription of the budgeted Jacobi method (pivot on the first
// largest off-diagonal entry, one rotation per step), kept apart from the
// library's implementation.
struct Reference {
    std::vector<double> values;
    Matrix rows;
};
Reference referenceJacobi(Matrix a, int budget, double tol) {
    const size_t n = a.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) a[i][j] = a[j][i] = (a[i][j] + a[j][i]) * 0.5;
    Matrix v(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) v[i][i] = 1.0;
    for (int r = 0; n > 1 && r < budget; ++r) {
        double best = 0.0;
        size_t p = 0, q = 1;
        for (size_t i = 0; i + 1 < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                if (std::fabs(a[i][j]) > best) best = std::fabs(a[i][j]), p = i, q = j;
        if (best <= tol) break;
        const double th = 0.5 * std::atan2(a[p][q] + a[p][q], a[q][q] - a[p][p]);
        const double c = std::cos(th), s = std::sin(th);
        for (size_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            const double akp = a[k][p], akq = a[k][q];
            a[k][p] = a[p][k] = c * akp - s * akq;
            a[k][q] = a[q][k] = s * akp + c * akq;
        }
        const double app = a[p][p], aqq = a[q][q], apq = a[p][q], sc2 = (s + s) * c;
        a[p][p] = (c * c * app - sc2 * apq) + s * s * aqq;
        a[q][q] = (s * s * app + sc2 * apq) + c * c * aqq;
        a[p][q] = a[q][p] = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double x = v[k][p], y = v[k][q];
            v[k][p] = c * x - s * y;
            v[k][q] = s * x + c * y;
        }
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x][x] < a[y][y]; });
    Reference out;
    for (size_t i : order) {
        out.values.push_back(a[i][i]);
        std::vector<double> row(n);
        for (size_t k = 0; k < n; ++k) row[k] = v[k][i];
        out.rows.push_back(row);
    }
    return out;
}

Matrix randomSymmetric(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Matrix a(n, std::vector<double>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = g(rng);
    return a;
}

// Q diag(lambda) Q^T with Q a product of random Householder reflections: a
// matrix whose spectrum is known independently of any eigensolver.
Matrix withSpectrum(const std::vector<double>& lambda, unsigned seed) {
    const size_t n = lambda.size();
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Matrix q(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) q[i][i] = 1.0;
    for (int r = 0; r < 3; ++r) {
        std::vector<double> u(n);
        double nn = 0.0;
        for (double& x : u) x = g(rng), nn += x * x;
        for (double& x : u) x /= std::sqrt(nn);
        for (size_t i = 0; i < n; ++i) {  // q <- q (I - 2 u u^T)
            double dot = 0.0;
            for (size_t k = 0; k < n; ++k) dot += q[i][k] * u[k];
            for (size_t k = 0; k < n; ++k) q[i][k] -= 2.0 * dot * u[k];
        }
    }
    Matrix a(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < n; ++k) s += q[i][k] * lambda[k] * q[j][k];
            a[i][j] = s;
        }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) a[i][j] = a[j][i] = 0.5 * (a[i][j] + a[j][i]);
    return a;
}

double spectralNormBound(const Matrix& a) {  // Frobenius norm >= 2-norm
    double s = 0.0;
    for (const auto& r : a)
        for (double x : r) s += x * x;
    return std::sqrt(s);
}

// The largest residual ||A v - lambda v|| over the pairs (values[e], row e
// of `rows`) and the largest deviation of the rows' inner products from the
// identity.
struct Quality {
    double residual = 0.0, orthogonality = 0.0;
};
Quality quality(const Matrix& a, const std::vector<double>& values, const Matrix& rows) {
    const size_t n = a.size();
    Quality q;
    for (size_t e = 0; e < n; ++e) {
        const auto& v = rows[e];
        EXPECT_EQ(v.size(), n);
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double av = 0.0;
            for (size_t k = 0; k < n; ++k) av += a[i][k] * v[k];
            res += (av - values[e] * v[i]) * (av - values[e] * v[i]);
        }
        q.residual = std::max(q.residual, std::sqrt(res));
        for (size_t f = e; f < n; ++f) {
            double d = 0.0;
            for (size_t k = 0; k < n; ++k) d += v[k] * rows[f][k];
            q.orthogonality = std::max(q.orthogonality, std::fabs(d - (e == f ? 1.0 : 0.0)));
        }
    }
    return q;
}

// Checks a converged decomposition of the symmetrised A: ascending values,
// residuals, orthonormal rows.
void expectValidDecomposition(const Matrix& a0, const kelvo::spectral::detail::SymmetricEigenResult& r) {
    const size_t n = a0.size();
    Matrix a = a0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) a[i][j] = a[j][i] = (a0[i][j] + a0[j][i]) * 0.5;
    const double norm = std::max(1.0, spectralNormBound(a));
    ASSERT_EQ(r.eigenvalues.size(), n);
    ASSERT_EQ(r.eigenvectors.size(), n);
    EXPECT_TRUE(std::is_sorted(r.eigenvalues.begin(), r.eigenvalues.end()));
    const Quality q = quality(a, r.eigenvalues, r.eigenvectors);
    EXPECT_LE(q.residual, 1e-9 * norm);
    EXPECT_LE(q.orthogonality, 1e-10);
}

}  // namespace

TEST(JacobiBudgeted, TwoByTwoRotatesOnceByAQuarterTurn) {
    const auto r = jacobiEigendecomposition({{2, 1}, {1, 2}}, 128, 1e-12);
    const double c = std::cos(M_PI / 4), s = std::sin(M_PI / 4);
    ASSERT_EQ(r.eigenvalues.size(), 2u);
    EXPECT_NEAR(r.eigenvalues[0], 1.0, 1e-15);
    EXPECT_NEAR(r.eigenvalues[1], 3.0, 1e-15);
    EXPECT_NEAR(r.eigenvectors[0][0], c, 1e-15);
    EXPECT_NEAR(r.eigenvectors[0][1], -s, 1e-15);
    EXPECT_NEAR(r.eigenvectors[1][0], s, 1e-15);
    EXPECT_NEAR(r.eigenvectors[1][1], c, 1e-15);
}

TEST(JacobiBudgeted, SmallCasesFromTheirDefinitions) {
    // Diagonal: no rotation, rows are unit vectors in eigenvalue order.
    auto r = jacobiEigendecomposition({{3, 0}, {0, 1}}, 128, 1e-12);
    EXPECT_EQ(r.eigenvalues, (std::vector<double>{1, 3}));
    EXPECT_EQ(r.eigenvectors, (Matrix{{0, 1}, {1, 0}}));
    // Non-symmetric input is symmetrised first.
    r = jacobiEigendecomposition({{0, 2}, {0, 0}}, 128, 1e-12);
    EXPECT_NEAR(r.eigenvalues[0], -1.0, 1e-15);
    EXPECT_NEAR(r.eigenvalues[1], 1.0, 1e-15);
    // Equal eigenvalues keep the order of their diagonal indices.
    r = jacobiEigendecomposition({{5, 0, 0}, {0, 2, 0}, {0, 0, 2}}, 128, 1e-12);
    EXPECT_EQ(r.eigenvectors, (Matrix{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}));
    // 1 x 1 and 0 x 0.
    r = jacobiEigendecomposition({{-7.5}}, 128, 1e-12);
    EXPECT_EQ(r.eigenvalues, std::vector<double>{-7.5});
    EXPECT_EQ(r.eigenvectors, Matrix{{1.0}});
    EXPECT_TRUE(jacobiEigendecomposition({}, 128, 1e-12).eigenvalues.empty());
    EXPECT_THROW(jacobiEigendecomposition({{1, 2, 3}, {4, 5, 6}}, 128, 1e-12), std::invalid_argument);
    EXPECT_THROW(symmetricEigendecomposition({{1, 2}, {3}}), std::invalid_argument);
}

// A non-finite entry anywhere (diagonal, off-diagonal, one side of a
// symmetric pair, an infinity) gives NaN for every eigenvalue and every
// eigenvector entry, from both solvers, with every budget, at every size
// (the small cyclic path and the tridiagonal one): never finite numbers.
TEST(NonFiniteInput, EveryEigenvalueAndVectorEntryIsNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<const char*, Matrix>> cases = {
        {"NaN on the diagonal", {{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 0}}},
        {"two NaNs", {{kNaN, 0, 0}, {0, 2, 0}, {0, 0, kNaN}}},
        {"NaN off the diagonal, skipped as a pivot", {{1, kNaN}, {kNaN, 1}}},
        {"NaN on one side only", {{2, 1, kNaN}, {1, 2, 0}, {0, 0, 3}}},
        {"+inf", {{1, inf}, {inf, 1}}},
        {"-inf on the diagonal", {{-inf}}},
        {"NaN 1 x 1", {{kNaN}}},
    };
    for (const std::size_t n : {4u, 5u, 12u, 40u, 300u}) {
        Matrix a = randomSymmetric(n, 40 + static_cast<unsigned>(n));
        a[n / 2][n - 1] = kNaN;
        cases.emplace_back("random with one NaN", a);
        a[n / 2][n - 1] = a[n - 1][n / 2] = -inf;
        cases.emplace_back("random with a -inf pair", a);
    }
    const auto expectAllNaN = [](const kelvo::spectral::detail::SymmetricEigenResult& r, std::size_t n) {
        ASSERT_EQ(r.eigenvalues.size(), n);
        ASSERT_EQ(r.eigenvectors.size(), n);
        for (double v : r.eigenvalues) EXPECT_TRUE(std::isnan(v));
        for (const auto& row : r.eigenvectors) {
            ASSERT_EQ(row.size(), n);
            for (double v : row) EXPECT_TRUE(std::isnan(v));
        }
    };
    for (const auto& [name, a] : cases) {
        SCOPED_TRACE(testing::Message() << name << ", n = " << a.size());
        expectAllNaN(symmetricEigendecomposition(a), a.size());
        for (const std::uint64_t budget : {0u, 1u, 128u})
            expectAllNaN(jacobiEigendecomposition(a, budget, 1e-12), a.size());
    }
    // The square check still comes first.
    EXPECT_THROW(symmetricEigendecomposition({{kNaN, 1}, {1}}), std::invalid_argument);
    EXPECT_THROW(jacobiEigendecomposition({{kNaN, 1}}, 128, 1e-12), std::invalid_argument);
}

TEST(JacobiBudgeted, EightByEightMatchesAStepByStepTranscription) {
    const Matrix a = randomSymmetric(8, 3);
    for (int budget : {0, 1, 5, 17, 128}) {
        const auto got = jacobiEigendecomposition(a, budget, 1e-12);
        const auto want = referenceJacobi(a, budget, 1e-12);
        EXPECT_EQ(got.eigenvalues, want.values) << "budget " << budget;
        EXPECT_EQ(got.eigenvectors, want.rows) << "budget " << budget;
    }
}

TEST(SymmetricSolver, ConvergesOnRandomMatricesWhereTheBudgetDoesNot) {
    for (size_t n : {2u, 3u, 4u, 5u, 6u, 10u, 11u, 12u, 20u, 50u, 200u}) {
        const Matrix a = randomSymmetric(n, 100 + static_cast<unsigned>(n));
        SCOPED_TRACE(n);
        expectValidDecomposition(a, symmetricEigendecomposition(a));
    }
}

TEST(SymmetricSolver, RecoversKnownSpectra) {
    struct Case {
        const char* name;
        std::vector<double> lambda;
    };
    std::vector<Case> cases;
    std::vector<double> graded, repeated, spread, big;
    for (int i = 0; i < 17; ++i) graded.push_back(std::pow(10.0, -8 + i) * (i % 2 ? -1 : 1));
    for (int i = 0; i < 30; ++i) repeated.push_back(i < 10 ? 0.0 : (i < 25 ? 2.0 : 5.0));
    for (int i = 0; i < 60; ++i) spread.push_back(std::sin(1.0 + i) * 10.0);
    for (int i = 0; i < 1000; ++i) big.push_back(std::cos(0.37 * i) * 3.0 + (i % 7));
    cases.push_back({"graded 1e-8..1e8", graded});
    cases.push_back({"repeated", repeated});
    cases.push_back({"spread", spread});
    cases.push_back({"n=1000", big});
    cases.push_back({"small repeated", {1.0, 1.0, 1.0, 4.0}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix a = withSpectrum(c.lambda, 7);
        const auto r = symmetricEigendecomposition(a);
        auto want = c.lambda;
        std::sort(want.begin(), want.end());
        const double tol = 1e-10 * std::max(1.0, std::fabs(want.front()) + std::fabs(want.back())) +
                           1e-13 * spectralNormBound(a) * static_cast<double>(a.size());
        ASSERT_EQ(r.eigenvalues.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.eigenvalues[i], want[i], tol) << i;
        if (a.size() <= 200) expectValidDecomposition(a, r);
    }
}

TEST(SymmetricSolver, DegenerateInputs) {
    // Zero and diagonal matrices, 1 x 1, non-symmetric input (symmetrised).
    auto r = symmetricEigendecomposition(Matrix(20, std::vector<double>(20, 0.0)));
    for (double v : r.eigenvalues) EXPECT_EQ(v, 0.0);
    expectValidDecomposition(Matrix(20, std::vector<double>(20, 0.0)), r);
    Matrix diag(15, std::vector<double>(15, 0.0));
    for (size_t i = 0; i < 15; ++i) diag[i][i] = static_cast<double>((i * 7) % 15) - 3.0;
    r = symmetricEigendecomposition(diag);
    for (size_t i = 0; i < 15; ++i) EXPECT_DOUBLE_EQ(r.eigenvalues[i], static_cast<double>(i) - 3.0);
    r = symmetricEigendecomposition({{4.25}});
    EXPECT_EQ(r.eigenvalues, std::vector<double>{4.25});
    EXPECT_EQ(r.eigenvectors, Matrix{{1.0}});
    Matrix skewed = randomSymmetric(30, 9);
    skewed[2][7] += 3.0;  // no longer symmetric
    expectValidDecomposition(skewed, symmetricEigendecomposition(skewed));
    EXPECT_TRUE(symmetricEigendecomposition({}).eigenvectors.empty());
}

TEST(SymmetricSolver, BlockAndStripBoundarySizes) {
    // Sizes around the reduction's panel width (32) and its first blocked size
    // (72), the rotation strips (32, 64 columns) and the vector widths, on
    // random matrices and on matrices of known spectrum with repeated and
    // graded eigenvalues.
    for (size_t n : {31u, 32u, 33u, 63u, 64u, 65u, 66u, 71u, 72u, 97u, 129u}) {
        SCOPED_TRACE(n);
        const Matrix a = randomSymmetric(n, 500 + static_cast<unsigned>(n));
        expectValidDecomposition(a, symmetricEigendecomposition(a));
        std::vector<double> lambda(n);
        for (size_t i = 0; i < n; ++i) lambda[i] = i % 3 == 0 ? 1.0 : std::pow(10.0, -6.0 + 12.0 * i / n);
        const Matrix b = withSpectrum(lambda, 11);
        const auto r = symmetricEigendecomposition(b);
        expectValidDecomposition(b, r);
        std::sort(lambda.begin(), lambda.end());
        const double tol = 1e-10 * std::max(1.0, lambda.back());  // 1e-10 ||B||_2
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(r.eigenvalues[i], lambda[i], tol) << i;
    }
}

TEST(SymmetricSolver, StructuredInputs) {
    struct Case {
        const char* name;
        Matrix a;
        std::vector<double> spectrum;  // empty: not known in closed form
    };
    std::vector<Case> cases;
    // The path graph's Laplacian, already tridiagonal: 2 - 2 cos(k pi / n).
    auto path = [&](size_t n, const char* name) {
        Matrix a(n, std::vector<double>(n, 0.0));
        std::vector<double> want;
        for (size_t i = 0; i < n; ++i) {
            a[i][i] = (i == 0 || i == n - 1) ? 1.0 : 2.0;
            if (i + 1 < n) a[i][i + 1] = a[i + 1][i] = -1.0;
            want.push_back(2.0 - 2.0 * std::cos(M_PI * static_cast<double>(i) / n));
        }
        cases.push_back({name, a, want});
    };
    // Diagonal with repeats in scrambled order.
    auto diagonal = [&](size_t n, const char* name) {
        Matrix a(n, std::vector<double>(n, 0.0));
        std::vector<double> want;
        for (size_t i = 0; i < n; ++i) a[i][i] = static_cast<double>((i * 7) % 5), want.push_back(a[i][i]);
        cases.push_back({name, a, want});
    };
    path(70, "path Laplacian, 70");
    diagonal(45, "diagonal, 45");
    {  // Rank one: u u^T has eigenvalues |u|^2 and n - 1 zeros.
        const size_t n = 40;
        Matrix a(n, std::vector<double>(n));
        double norm = 0.0;
        for (size_t i = 0; i < n; ++i) {
            norm += (1.0 + i) * (1.0 + i);
            for (size_t j = 0; j < n; ++j) a[i][j] = (1.0 + i) * (1.0 + j);
        }
        std::vector<double> want(n, 0.0);
        want.back() = norm;
        cases.push_back({"rank one", a, want});
    }
    // Two equal decoupled blocks: a reduction that meets exact zeros, and
    // every eigenvalue twice.
    auto twoBlocks = [&](size_t half, unsigned seed, const char* name) {
        Matrix a(2 * half, std::vector<double>(2 * half, 0.0));
        const Matrix r = randomSymmetric(half, seed);
        for (size_t i = 0; i < half; ++i)
            for (size_t j = 0; j < half; ++j) a[i][j] = a[half + i][half + j] = r[i][j];
        cases.push_back({name, a, {}});
    };
    twoBlocks(25, 77, "two equal blocks, 50");
    // From 256 rows the eigenvectors come from divide and conquer, whose
    // merges deflate equal, close and uncoupled eigenvalues.
    path(300, "path Laplacian, 300");
    diagonal(300, "diagonal, 300");
    {
        std::vector<double> lambda;
        for (int i = 0; i < 300; ++i) lambda.push_back(i < 120 ? 0.0 : i < 220 ? 2.0 : 3.0 + std::sin(i));
        cases.push_back({"large multiplicities, 300", withSpectrum(lambda, 21), lambda});
    }
    {
        std::vector<double> lambda;
        for (int i = 0; i < 300; ++i) lambda.push_back(i % 2 ? 1.0 + 1e-12 * i : 3.0 + 3e-14 * i);
        cases.push_back({"two tight clusters, 300", withSpectrum(lambda, 22), lambda});
    }
    {
        std::vector<double> lambda;
        for (int i = 0; i < 300; ++i) lambda.push_back(std::pow(10.0, -8.0 + 16.0 * i / 299) * (i % 2 ? -1 : 1));
        cases.push_back({"graded 1e-8..1e8, 300", withSpectrum(lambda, 23), lambda});
    }
    twoBlocks(130, 79, "two equal blocks, 260");
    {  // Wilkinson's W+: pairs of eigenvalues equal to many digits.
        const size_t n = 301;
        Matrix a(n, std::vector<double>(n, 0.0));
        for (size_t i = 0; i < n; ++i) {
            a[i][i] = std::fabs(static_cast<double>(i) - 150.0);
            if (i + 1 < n) a[i][i + 1] = a[i + 1][i] = 1.0;
        }
        cases.push_back({"Wilkinson W+, 301", a, {}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = symmetricEigendecomposition(c.a);
        expectValidDecomposition(c.a, r);
        if (c.spectrum.empty()) continue;
        auto want = c.spectrum;
        std::sort(want.begin(), want.end());
        const double tol = 1e-10 * std::max(1.0, spectralNormBound(c.a));
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.eigenvalues[i], want[i], tol) << i;
    }
}

// Scales across the double range.  A matrix of scale s has s times the
// spectrum of the same matrix at scale 1, whatever path solves it: the small
// matrices' cyclic Jacobi (whose stopping test sums squares of entries), the
// tridiagonal path with implicit QL, and divide and conquer from 256 rows
// (whose merges decide deflation against the updating vector's entries).
// The spectra are known in closed form or by construction; matrices of
// unknown spectrum are held against the solver at scale 1, which the trace
// and Frobenius identities and the residuals check on their own.  Matrices
// whose entries already span the double range take their own scales.
namespace {

std::vector<double> extremeScales() {
    // Powers of ten (inexact: the scaled matrix is rounded) and powers of two.
    std::vector<double> scales = {0.3, std::ldexp(1.0, -1000), std::ldexp(1.0, -520), std::ldexp(1.0, 500),
                                  std::ldexp(1.0, 1000)};
    for (int e : {-300, -250, -200, -162, -155, -120, -20, -9, 0, 20, 120, 154, 155, 200, 250, 300})
        scales.push_back(std::pow(10.0, e));
    return scales;
}

Matrix timesScale(const Matrix& b, double s) {
    Matrix a = b;
    for (auto& row : a)
        for (double& x : row) x *= s;
    return a;
}

struct ScaleCase {
    std::string name;
    Matrix b;                      // at scale 1 (symmetric, or symmetrised by the solver)
    std::vector<double> spectrum;  // ascending; empty: solve b at scale 1
    std::vector<double> scales;    // empty: extremeScales()
};

// 0.5 ones + I with a[0][0] = big.  The vectors with x_0 = 0 and sum x = 0
// (n - 2 dimensions) have eigenvalue 1; on e_0 and f = (0, 1, ..., 1) /
// sqrt(n - 1) the matrix is [[big, c], [c, g]] with c = sqrt(n - 1) / 2 and
// g = (n + 1) / 2, whose eigenvalues are computed without overflow.
ScaleCase halfOnesPlusIdentity(size_t n, double big, const std::string& bigName) {
    Matrix b(n, std::vector<double>(n, 0.5));
    for (size_t i = 0; i < n; ++i) b[i][i] = 1.5;
    b[0][0] = big;
    const double c = 0.5 * std::sqrt(static_cast<double>(n - 1)), g = 0.5 * static_cast<double>(n + 1);
    const double top = 0.5 * (big + g) + std::hypot(0.5 * (big - g), c);
    std::vector<double> want(n - 2, 1.0);
    want.push_back(g - c * c / (top - g));  // g - lambda = c^2 / (big - lambda)
    want.push_back(top);
    std::sort(want.begin(), want.end());
    return {"0.5 ones + I, a[0][0] = " + bigName + ", n = " + std::to_string(n), b, want, {}};
}

// Matrices whose entries span the double range: once the solver scales the
// largest entry near 1, the rest sit next to the subnormal range (or in it).
// Each is a matrix M of known spectrum plus a remainder R far below 1e-12
// ||M||, which moves no eigenvalue by more than ||R||_2 (Weyl): the
// spectrum of M is the reference.  They are solved as given and scaled down.
std::vector<ScaleCase> wideRangeCases() {
    std::vector<ScaleCase> cases;
    // From 256 rows divide and conquer (255: implicit QL, for reference).
    const std::vector<std::pair<size_t, double>> halfOnes = {{255, 1e305},   {256, 1e290}, {256, 1e300},
                                                             {256, 1.7e308}, {257, 1e305}, {300, 1e300}};
    for (const auto& [n, big] : halfOnes) {
        char name[16];
        std::snprintf(name, sizeof name, "%.2g", big);
        cases.push_back(halfOnesPlusIdentity(n, big, name));
    }
    // Random entries of size 1 (||R||_2 about 2 sqrt(n)) and 1.7e308 in the
    // first row: on the diagonal (eigenvalues big and n - 1 zeros), as a
    // symmetric pair (+-big) and on one side only (symmetrised: a pair of
    // big / 2).
    const double big = 1.7e308;
    {
        const size_t n = 256;
        const Matrix r = randomSymmetric(n, 70 + static_cast<unsigned>(n));
        const std::string size = ", n = " + std::to_string(n);
        std::vector<double> want(n, 0.0);
        Matrix b = r;
        b[0][0] = big;
        want.back() = big;
        cases.push_back({"random + 1.7e308 at [0][0]" + size, b, want, {}});
        b = r;
        b[0][1] = b[1][0] = big;
        want.front() = -big;
        cases.push_back({"random + a pair of 1.7e308 at [0][1]" + size, b, want, {}});
        b = r;
        b[1][0] = big;
        b[0][1] = 0.0;
        want.front() = -0.5 * big;
        want.back() = 0.5 * big;
        cases.push_back({"random + 1.7e308 at [1][0] only" + size, b, want, {}});
    }
    // A row and column of x = 1e150 (row k), one of 1e-150 (row l) and 1e-300
    // elsewhere.  The x row alone is x (e_k 1^T + 1 e_k^T - e_k e_k^T): on e_k
    // and (1 - e_k) / sqrt(n - 1) it is x [[1, s], [s, 0]] with s = sqrt(n - 1),
    // so x (1 +- sqrt(1 + 4 (n - 1))) / 2 and n - 2 zeros.
    for (const auto& [n, k, l] : {std::tuple<size_t, size_t, size_t>{256, 1, 255}, {300, 0, 1}}) {
        Matrix b(n, std::vector<double>(n));
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) b[i][j] = 1e-300 * (static_cast<double>((i + j) % 5) - 2.0);
        for (size_t j = 0; j < n; ++j) b[l][j] = b[j][l] = 1e-150;
        for (size_t j = 0; j < n; ++j) b[k][j] = b[j][k] = 1e150;
        const double root = std::sqrt(1.0 + 4.0 * static_cast<double>(n - 1));
        std::vector<double> want(n, 0.0);
        want.front() = 1e150 * (1.0 - root) / 2.0;
        want.back() = 1e150 * (1.0 + root) / 2.0;
        cases.push_back({"rows of 1e150 and 1e-150 in 1e-300, n = " + std::to_string(n), b, want, {}});
    }
    // As given, and scaled down so that the largest entry is no longer near
    // the top of the range (the rest then falls further into the subnormals).
    for (auto& c : cases) c.scales = {1.0, std::ldexp(1.0, -1000)};
    return cases;
}

std::vector<ScaleCase> scaleCases() {
    std::vector<ScaleCase> cases;
    cases.push_back({"[[1, 1], [1, 1]]", {{1, 1}, {1, 1}}, {0, 2}, {}});
    cases.push_back({"[[0, 1], [1, 0]]", {{0, 1}, {1, 0}}, {-1, 1}, {}});
    // Tridiagonal (1, 2, 1): 2 + 2 cos(k pi / (n + 1)).
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 300u}) {
        Matrix b(n, std::vector<double>(n, 0.0));
        std::vector<double> want;
        for (size_t i = 0; i < n; ++i) {
            b[i][i] = 2.0;
            if (i + 1 < n) b[i][i + 1] = b[i + 1][i] = 1.0;
            want.push_back(2.0 + 2.0 * std::cos(M_PI * static_cast<double>(i + 1) / static_cast<double>(n + 1)));
        }
        std::sort(want.begin(), want.end());
        cases.push_back({"tridiagonal (1, 2, 1), n = " + std::to_string(n), b, want, {}});
    }
    // All ones: n once, 0 n - 1 times.
    for (size_t n : {3u, 4u, 6u, 260u}) {
        std::vector<double> want(n, 0.0);
        want.back() = static_cast<double>(n);
        cases.push_back({"all ones, n = " + std::to_string(n), Matrix(n, std::vector<double>(n, 1.0)), want, {}});
    }
    // Given spectra of mixed sign with a zero, a repeat and a wide spread.
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 40u, 300u}) {
        std::vector<double> lambda(n);
        for (size_t i = 0; i < n; ++i) lambda[i] = (i % 2 ? -1.0 : 1.0) * std::pow(10.0, -3.0 + 6.0 * i / n);
        if (n >= 3) lambda[1] = 0.0, lambda[2] = lambda[0];
        const Matrix b = withSpectrum(lambda, 31 + static_cast<unsigned>(n));
        std::sort(lambda.begin(), lambda.end());
        cases.push_back({"given spectrum, n = " + std::to_string(n), b, lambda, {}});
    }
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 36u, 257u})
        cases.push_back(
            {"random, n = " + std::to_string(n), randomSymmetric(n, 60 + static_cast<unsigned>(n)), {}, {}});
    for (auto& c : wideRangeCases()) cases.push_back(std::move(c));
    return cases;
}

// (B + B^T) / 2, pairwise; a pair whose sum overflows is halved first.
Matrix symmetrisedCopy(const Matrix& b) {
    Matrix a = b;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = i + 1; j < a.size(); ++j) {
            if (b[i][j] == b[j][i]) continue;
            double mean = (b[i][j] + b[j][i]) * 0.5;
            if (std::isinf(mean)) mean = b[i][j] * 0.5 + b[j][i] * 0.5;
            a[i][j] = a[j][i] = mean;
        }
    return a;
}

// A decomposition r of s B against the spectrum `want` of the symmetrised B:
// eigenvalues within 1e-12 s ||B||_2, unit and orthogonal rows, and the
// residual of B with lambda / s (the scale-1 matrix; brought down by a power
// of two to a norm near 2^400 when the norm's square would overflow, so that
// the check itself does not overflow and entries of size 1 stay normal).
void expectScaledSpectrum(const Matrix& b, double s, const std::vector<double>& want,
                          const kelvo::spectral::detail::SymmetricEigenResult& r) {
    const size_t n = b.size();
    const double norm = std::max(std::fabs(want.front()), std::fabs(want.back()));
    ASSERT_EQ(r.eigenvalues.size(), n);
    ASSERT_EQ(r.eigenvectors.size(), n);
    std::vector<double> unscaled(n);
    double worstValue = 0.0;
    for (size_t e = 0; e < n; ++e) {
        unscaled[e] = r.eigenvalues[e] / s;
        worstValue = std::max(worstValue, std::fabs(unscaled[e] - want[e]));
    }
    EXPECT_LE(worstValue, 1e-12 * norm);
    const int down = std::ilogb(norm) > 511 ? 400 - std::ilogb(norm) : 0;
    for (double& x : unscaled) x = std::ldexp(x, down);
    const Quality q = quality(timesScale(symmetrisedCopy(b), std::ldexp(1.0, down)), unscaled, r.eigenvectors);
    EXPECT_LE(q.residual, 1e-12 * std::ldexp(norm, down));
    EXPECT_LE(q.orthogonality, 1e-12);
}

}  // namespace

TEST(SymmetricSolver, EveryScaleGivesTheScaledSpectrum) {
    for (const auto& c : scaleCases()) {
        std::vector<double> want = c.spectrum;
        if (want.empty()) {
            // The scale-1 solution, held to the trace and Frobenius identities.
            want = symmetricEigendecomposition(c.b).eigenvalues;
            double trace = 0.0, frob = 0.0, sum = 0.0, squares = 0.0;
            for (size_t i = 0; i < c.b.size(); ++i) {
                trace += c.b[i][i];
                sum += want[i];
                squares += want[i] * want[i];
                for (double x : c.b[i]) frob += x * x;
            }
            EXPECT_NEAR(sum, trace, 1e-12 * std::sqrt(frob) * static_cast<double>(c.b.size())) << c.name;
            EXPECT_NEAR(squares, frob, 1e-12 * frob) << c.name;
        }
        for (const double s : c.scales.empty() ? extremeScales() : c.scales) {
            SCOPED_TRACE(testing::Message() << c.name << ", scale " << s);
            expectScaledSpectrum(c.b, s, want, symmetricEigendecomposition(timesScale(c.b, s)));
        }
    }
}

TEST(JacobiBudgeted, EveryScaleGivesTheScaledSpectrumWithAScaledTolerance) {
    // The budgeted method compares single entries against the caller's
    // absolute tolerance: with the tolerance scaled as the matrix, the
    // operators' budget of 128 rotations converges on matrices up to 8 x 8 at
    // every scale.
    for (const auto& c : scaleCases()) {
        if (c.b.size() > 8 || c.spectrum.empty()) continue;
        for (const double s : extremeScales()) {
            SCOPED_TRACE(testing::Message() << c.name << ", scale " << s);
            expectScaledSpectrum(c.b, s, c.spectrum, jacobiEigendecomposition(timesScale(c.b, s), 128, 1e-14 * s));
        }
    }
}

TEST(SymmetricSolver, OperatorsSolveCallerMatricesAtEveryScale) {
    // computeEigendecomposition of both operators on small matrices whose
    // entries are far from 1: eigenvalues in closed form.
    struct Case {
        Matrix a;
        std::vector<double> want;
    };
    std::vector<Case> cases = {{{{2, 1}, {1, 2}}, {1, 3}},
                               {{{1e200, 1e200}, {1e200, 1e200}}, {0, 2e200}},
                               {{{1e-200, 1e-200}, {1e-200, 1e-200}}, {0, 2e-200}}};
    for (const double s : {1e200, 1e-162, 1e-300}) {
        Matrix a(4, std::vector<double>(4, 0.0));
        std::vector<double> want;
        for (size_t i = 0; i < 4; ++i) {
            a[i][i] = 2 * s;
            if (i + 1 < 4) a[i][i + 1] = a[i + 1][i] = s;
            want.push_back(s * (2.0 - 2.0 * std::cos(M_PI * static_cast<double>(i + 1) / 5.0)));
        }
        cases.push_back({a, want});
    }
    // Divide and conquer on a matrix whose entries span the double range.
    const ScaleCase wide = halfOnesPlusIdentity(256, 1e300, "1e300");
    cases.push_back({wide.b, wide.spectrum});
    const kelvo::spectral::Laplacian laplacian;
    const kelvo::spectral::DiracOperator dirac;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a[0][0]);
        std::vector<double> fromLaplacian, fromDirac;
        const Matrix rows = laplacian.computeEigendecomposition(c.a, fromLaplacian);
        EXPECT_EQ(dirac.computeEigendecomposition(c.a, fromDirac), rows);
        EXPECT_EQ(fromDirac, fromLaplacian);
        ASSERT_EQ(fromLaplacian.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(fromLaplacian[i], c.want[i], 1e-13 * c.want.back());
    }
}

TEST(SymmetricSolver, EntriesNearTheTopOfTheDoubleRange) {
    const double big = 1.5e308;
    // A symmetric pair whose sum overflows still averages to its value.
    for (size_t n : {2u, 6u}) {
        Matrix a(n, std::vector<double>(n, 0.0));
        a[0][n - 1] = a[n - 1][0] = big;
        const auto r = symmetricEigendecomposition(a);
        EXPECT_DOUBLE_EQ(r.eigenvalues.front(), -big) << n;
        EXPECT_DOUBLE_EQ(r.eigenvalues.back(), big) << n;
    }
    // A spectrum beyond the double range is an error, not an infinity; also
    // when the rest of the matrix is far below (divide and conquer solves
    // that part at its own scale).
    for (size_t n : {2u, 4u, 5u, 300u})
        EXPECT_THROW(symmetricEigendecomposition(Matrix(n, std::vector<double>(n, big))), std::overflow_error) << n;
    for (size_t n : {5u, 256u}) {
        Matrix a(n, std::vector<double>(n, 0.5));
        a[0][0] = a[0][1] = a[1][0] = a[1][1] = big;  // eigenvalue 2 big
        EXPECT_THROW(symmetricEigendecomposition(a), std::overflow_error) << n;
    }
}

TEST(SymmetricSolver, LongRunSpansSeveralRotationBatches) {
    // About n^2 rotations: at n = 700 (some 490000) the recorded rotations
    // are applied in two batches.
    const Matrix a = randomSymmetric(700, 701);
    expectValidDecomposition(a, symmetricEigendecomposition(a));
}

TEST(SymmetricSolver, EveryKernelVariantSolves) {
    // The whole tridiagonal path with each kernel set the host runs (the
    // portable set is what a host without AVX2 gets): sizes on both sides of
    // the one-column panels, one strip and several, and divide and conquer.
    const std::vector<size_t> sizes = {5, 17, 40, 90, 150, 300};
    std::vector<std::vector<double>> first;
    for (const EigenKernels* k : kelvo::spectral::detail::runnableEigenKernels()) {
        for (size_t q = 0; q < sizes.size(); ++q) {
            SCOPED_TRACE(testing::Message() << "strip " << k->strip << " n " << sizes[q]);
            const Matrix a = randomSymmetric(sizes[q], 900 + static_cast<unsigned>(q));
            const auto r = kelvo::spectral::detail::tridiagonalEigendecomposition(a, *k);
            expectValidDecomposition(a, r);
            if (first.size() < sizes.size()) {
                first.push_back(r.eigenvalues);
                continue;
            }
            for (size_t i = 0; i < r.eigenvalues.size(); ++i)
                EXPECT_NEAR(r.eigenvalues[i], first[q][i], 1e-10 * spectralNormBound(a));
        }
    }
}

// The kernels of every instruction-set variant the host runs, against plain
// loops.
TEST(EigenKernels, SymmetricProductReadsOnlyTheLowerTriangle) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g;
    for (const EigenKernels* k : kelvo::spectral::detail::runnableEigenKernels()) {
        for (size_t m : {1u, 3u, 4u, 5u, 8u, 13u, 30u}) {
            const size_t lda = m + 3;
            std::vector<double> a(lda * m, kNaN), v(m), y(m), want(m);
            for (size_t j = 0; j < m; ++j)
                for (size_t i = j; i < m; ++i) a[j * lda + i] = g(rng);
            for (size_t i = 0; i < m; ++i) v[i] = g(rng), y[i] = want[i] = g(rng);
            for (size_t i = 0; i < m; ++i)
                for (size_t j = 0; j < m; ++j) want[i] += (i >= j ? a[j * lda + i] : a[i * lda + j]) * v[j];
            k->symvLower(m, a.data(), lda, v.data(), y.data());
            for (size_t i = 0; i < m; ++i) EXPECT_NEAR(y[i], want[i], 1e-12) << "strip " << k->strip << " m " << m;
        }
    }
}

TEST(EigenKernels, RankUpdateMatchesPlainSums) {
    // Small products take plain loops (dot or axpy form by layout), larger
    // ones the packed blocks.
    struct Shape {
        size_t m, n, k;
        bool lower, transposedX, transposedY;
    };
    const Shape shapes[] = {{1, 1, 1, false, false, false},     {12, 4, 3, false, false, false},
                            {25, 9, 7, false, true, false},     {20, 6, 30, false, true, true},
                            {13, 13, 64, true, false, false},   {50, 50, 5, true, false, false},
                            {145, 37, 300, false, true, false}, {150, 40, 200, false, true, true},
                            {97, 97, 64, true, false, false},   {24, 8, 256, false, false, false}};
    std::mt19937_64 rng(6);
    std::normal_distribution<double> g;
    for (const EigenKernels* kern : kelvo::spectral::detail::runnableEigenKernels()) {
        for (const Shape& s : shapes) {
            SCOPED_TRACE(testing::Message() << "strip " << kern->strip << " shape " << s.m << "x" << s.n << "x" << s.k);
            std::vector<double> x(s.m * s.k), y(s.n * s.k);
            for (double& v : x) v = g(rng);
            for (double& v : y) v = g(rng);
            // X(i, t) either column-major (rows contiguous) or row-major.
            const size_t xrs = s.transposedX ? s.k : 1, xcs = s.transposedX ? 1 : s.m;
            const size_t yrs = s.transposedY ? s.k : 1, ycs = s.transposedY ? 1 : s.n;
            const size_t ldc = s.m + 2;
            std::vector<double> c(ldc * s.n);
            for (double& v : c) v = g(rng);
            auto want = c;
            for (size_t j = 0; j < s.n; ++j)
                for (size_t i = 0; i < s.m; ++i) {
                    if (s.lower && i < j) continue;
                    double sum = 0.0;
                    for (size_t t = 0; t < s.k; ++t) sum += x[i * xrs + t * xcs] * y[j * yrs + t * ycs];
                    want[i + j * ldc] -= 0.5 * sum;
                }
            kelvo::spectral::detail::rankUpdate(*kern, s.m, s.n, s.k, -0.5, x.data(), xrs, xcs, y.data(), yrs, ycs,
                                                c.data(), ldc, s.lower);
            for (size_t q = 0; q < c.size(); ++q) ASSERT_NEAR(c[q], want[q], 1e-11) << q;
        }
    }
}

TEST(EigenKernels, RotationSweepsMatchOneRotationAtATime) {
    // Sweeps of every shape the solver records: full height, shorter ones,
    // single rotations, runs sharing a top row with rising bottoms.
    const std::vector<std::pair<unsigned, unsigned>> ranges = {
        {0, 39},  {0, 39}, {3, 39}, {3, 39}, {5, 39}, {38, 39}, {38, 39}, {10, 20},
        {12, 20}, {0, 1},  {0, 1},  {7, 30}, {2, 30}, {30, 31}, {0, 39},  {39 - 1, 39}};
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::vector<RotationSweep> sweeps;
    std::vector<double> cs;
    for (const auto& [lo, hi] : ranges) {
        sweeps.push_back({lo, hi, cs.size() / 2});
        for (unsigned i = hi; i-- > lo;) {
            const double th = angle(rng);
            cs.push_back(std::cos(th));
            cs.push_back(std::sin(th));
        }
    }
    const size_t rows = 40;
    std::normal_distribution<double> g;
    for (const EigenKernels* k : kelvo::spectral::detail::runnableEigenKernels()) {
        const size_t w = k->strip;
        std::vector<double> buf(rows * w);
        for (double& v : buf) v = g(rng);
        const auto before = buf;
        auto want = buf;
        for (const auto& sw : sweeps) {
            const double* p = cs.data() + 2 * sw.offset;
            for (size_t i = sw.hi; i-- > sw.lo; p += 2)
                for (size_t col = 0; col < w; ++col) {
                    const double a = want[i * w + col], b = want[(i + 1) * w + col];
                    want[i * w + col] = p[0] * a - p[1] * b;
                    want[(i + 1) * w + col] = p[1] * a + p[0] * b;
                }
        }
        k->rotateStrip(sweeps.data(), sweeps.size(), cs.data(), buf.data());
        for (size_t q = 0; q < buf.size(); ++q) ASSERT_NEAR(buf[q], want[q], 1e-12) << "strip " << w << " at " << q;
        // The in-place variant on rows of 13 values: the strip's first 13
        // columns.
        std::vector<double> rowsOf13(rows * 13);
        for (size_t i = 0; i < rows; ++i)
            for (size_t col = 0; col < 13; ++col) rowsOf13[i * 13 + col] = before[i * w + col];
        k->rotateRows(sweeps.data(), sweeps.size(), cs.data(), rowsOf13.data(), 13);
        for (size_t i = 0; i < rows; ++i)
            for (size_t col = 0; col < 13; ++col) ASSERT_NEAR(rowsOf13[i * 13 + col], want[i * w + col], 1e-12);
    }
}
