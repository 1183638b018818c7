// The symmetric eigensolvers: the budgeted Jacobi method step by step, and the
// converging solver against matrices of known spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "spectral/eigensolver.hpp"

using kelvo::spectral::Matrix;
using kelvo::spectral::detail::jacobiEigendecomposition;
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
    double worstResidual = 0.0, worstOrtho = 0.0;
    for (size_t e = 0; e < n; ++e) {
        const auto& v = r.eigenvectors[e];
        ASSERT_EQ(v.size(), n);
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double av = 0.0;
            for (size_t k = 0; k < n; ++k) av += a[i][k] * v[k];
            res += (av - r.eigenvalues[e] * v[i]) * (av - r.eigenvalues[e] * v[i]);
        }
        worstResidual = std::max(worstResidual, std::sqrt(res));
        for (size_t f = e; f < n; ++f) {
            double d = 0.0;
            for (size_t k = 0; k < n; ++k) d += v[k] * r.eigenvectors[f][k];
            worstOrtho = std::max(worstOrtho, std::fabs(d - (e == f ? 1.0 : 0.0)));
        }
    }
    EXPECT_LE(worstResidual, 1e-9 * norm);
    EXPECT_LE(worstOrtho, 1e-10);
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

TEST(JacobiBudgeted, NaNSortsLastWithRowsByIndex) {
    const auto r = jacobiEigendecomposition({{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 0}}, 0, 1e-12);
    ASSERT_EQ(r.eigenvalues.size(), 3u);
    EXPECT_EQ(r.eigenvalues[0], 0.0);
    EXPECT_EQ(r.eigenvalues[1], 1.0);
    EXPECT_TRUE(std::isnan(r.eigenvalues[2]));
    EXPECT_EQ(r.eigenvectors, (Matrix{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));
    // Two NaNs keep their index order.
    const auto two = jacobiEigendecomposition({{kNaN, 0, 0}, {0, 2, 0}, {0, 0, kNaN}}, 0, 1e-12);
    EXPECT_EQ(two.eigenvectors, (Matrix{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}));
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
    for (size_t n : {2u, 5u, 10u, 11u, 12u, 20u, 50u, 200u}) {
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

TEST(SymmetricSolver, NonFiniteInputKeepsTheBudgetedResult) {
    Matrix a = randomSymmetric(6, 5);
    a[1][1] = kNaN;
    const auto got = symmetricEigendecomposition(a);
    const auto want = jacobiEigendecomposition(a, 128, 1e-12);
    ASSERT_EQ(got.eigenvalues.size(), want.eigenvalues.size());
    for (size_t i = 0; i < got.eigenvalues.size(); ++i) {
        if (std::isnan(want.eigenvalues[i]))
            EXPECT_TRUE(std::isnan(got.eigenvalues[i]));
        else
            EXPECT_EQ(got.eigenvalues[i], want.eigenvalues[i]);
    }
    Matrix inf = randomSymmetric(20, 6);
    inf[3][4] = inf[4][3] = std::numeric_limits<double>::infinity();
    EXPECT_NO_THROW(symmetricEigendecomposition(inf));
}
