// The Dirac operator: block structure, square, spectrum and indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/algebra/simplicial_complex.hpp"
#include "spectral/complexes.hpp"
#include "spectral/dirac.hpp"

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;
using kelvo::spectral::DiracOperator;
using kelvo::spectral::Matrix;
using spectral_test::complexOf;

// A default operator has empty matrices and spectra; the Atiyah-Singer index is 0, and the other
// two indices are each a single 0.
TEST(Dirac, EmptyOperator) {
    const DiracOperator d;
    EXPECT_TRUE(d.getDirac().empty());
    EXPECT_TRUE(d.getDiracSquared().empty());
    EXPECT_TRUE(d.eigenvalues(0).empty());
    EXPECT_TRUE(d.eigenvectors(5).empty());
    EXPECT_EQ(d.computeAtiyahSingerIndex(), 0);
    EXPECT_EQ(d.computeAnalyticalIndex(), std::vector<int32_t>{0});
    EXPECT_EQ(d.computeTopologicalIndex(), std::vector<int32_t>{0});
    EXPECT_TRUE(d.getSpinorLaplacian().empty());
    EXPECT_TRUE(d.getChiralityOperator().empty());
}

TEST(Dirac, EdgeExample) {
    const DiracOperator d(complexOf({{0}, {1}, {0, 1}}));
    // Three simplices give 6 rows and columns, twice the simplex count. The only nonzeros couple
    // index 2 with indices 3 and 4, as -1 and +1, symmetrically.
    Matrix want(6, std::vector<double>(6, 0.0));
    want[3][2] = -1, want[4][2] = 1, want[2][3] = -1, want[2][4] = 1;
    EXPECT_EQ(d.getDirac(), want);
    Matrix sq(6, std::vector<double>(6, 0.0));
    // The square follows from want. Row 2 holds two unit entries, so sq[2][2] = 1 + 1 = 2. Rows 3
    // and 4 each hold one entry, giving sq[3][4] = (-1)(1) = -1 and the block [[1, -1], [-1, 1]].
    sq[2][2] = 2, sq[3][3] = 1, sq[3][4] = -1, sq[4][3] = -1, sq[4][4] = 1;
    EXPECT_EQ(d.getDiracSquared(), sq);
    const auto ev = d.eigenvalues(0);
    ASSERT_EQ(ev.size(), 6u);
    // The square has eigenvalue 2 twice, from sq[2][2] and from the block, plus four zeros, so the
    // operator has -sqrt(2), four zeros and sqrt(2), in ascending order.
    EXPECT_NEAR(ev[0], -std::sqrt(2.0), 1e-12);
    for (int i = 1; i < 5; ++i) EXPECT_NEAR(ev[i], 0.0, 1e-10);
    EXPECT_NEAR(ev[5], std::sqrt(2.0), 1e-12);
    EXPECT_EQ(d.computeAtiyahSingerIndex(), 0);
    // An argument of 0 or 9 both return all six values, while eigenvectors(1) returns a single
    // vector of length 6.
    EXPECT_EQ(d.eigenvalues(9).size(), 6u);
    ASSERT_EQ(d.eigenvectors(1).size(), 1u);
    EXPECT_EQ(d.eigenvectors(1)[0].size(), 6u);
    const auto chi = d.getChiralityOperator();
    ASSERT_EQ(chi.size(), 6u);
    // Chirality must be the real permutation that sends index i to (i + 3) mod 6, swapping the two
    // halves of size 3.
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = 0; j < 6; ++j)
            EXPECT_EQ(chi[i][j], (j == (i + 3) % 6) ? std::complex<double>(1, 0) : std::complex<double>(0, 0));
    const auto spin = d.getSpinorLaplacian();
    // The spinor Laplacian must equal the real square entry by entry, with zero imaginary parts.
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = 0; j < 6; ++j) EXPECT_EQ(spin[i][j], std::complex<double>(sq[i][j], 0.0));
}

TEST(Dirac, SingleVertex) {
    const DiracOperator d(complexOf({{7}}));
    // A single vertex still doubles to a 2x2 operator, all zero.
    EXPECT_EQ(d.getDirac(), (Matrix{{0, 0}, {0, 0}}));
    EXPECT_EQ(d.eigenvalues(0), (std::vector<double>{0, 0}));
    EXPECT_EQ(d.computeAtiyahSingerIndex(), 0);
}

TEST(Dirac, TetrahedronConvergesToASymmetricSpectrum) {
    std::vector<std::vector<int>> all;
    // Masks 1..15 enumerate every nonempty vertex subset, giving 15 simplices, each listed with
    // its vertices ascending.
    for (int mask = 1; mask < 16; ++mask) {
        std::vector<int> s;
        for (int v = 0; v < 4; ++v)
            if (mask & (1 << v)) s.push_back(v);
        all.push_back(s);
    }
    std::reverse(all.begin(), all.end());  // insertion order is irrelevant
    const DiracOperator d(complexOf(all));
    // The expected matrix, built here from the sorted simplices.
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    const size_t n = all.size();
    Matrix want(2 * n, std::vector<double>(2 * n, 0.0));
    size_t incidences = 0;
    for (size_t c = 0; c < n; ++c) {
        if (all[c].size() < 2) continue;
        // Deleting vertex j gives face f, with sign +1 for even j and -1 for odd j, stored at (n +
        // f, c) and its mirror. Incidences total 6 edges x 2 + 4 triangles x 3 + 1 x 4 = 28.
        for (size_t j = 0; j < all[c].size(); ++j) {
            auto face = all[c];
            face.erase(face.begin() + static_cast<long>(j));
            const size_t f = static_cast<size_t>(std::find(all.begin(), all.end(), face) - all.begin());
            want[n + f][c] = want[c][n + f] = (j % 2 == 0) ? 1.0 : -1.0;
            ++incidences;
        }
    }
    EXPECT_EQ(d.getDirac(), want);
    const auto ev = d.eigenvalues(0);
    ASSERT_EQ(ev.size(), 2 * n);
    // Symmetric about 0; sum of squares = ||D||_F^2 = 2 * incidences.
    double squares = 0.0;
    for (size_t i = 0; i < ev.size(); ++i) {
        // Pairs the i-th smallest eigenvalue with the i-th largest. Each incidence fills two
        // entries of magnitude 1, so the squares must total 2 x 28 = 56.
        EXPECT_NEAR(ev[i], -ev[ev.size() - 1 - i], 1e-10);
        squares += ev[i] * ev[i];
    }
    EXPECT_NEAR(squares, 2.0 * static_cast<double>(incidences), 1e-9);
    EXPECT_EQ(d.computeAtiyahSingerIndex(), 0);
    // Each eigenpair satisfies D v = l v.
    const auto vecs = d.eigenvectors(0);
    // Each eigenpair is checked against the hand-built want rather than the operator's own matrix.
    for (size_t e = 0; e < ev.size(); ++e)
        for (size_t i = 0; i < 2 * n; ++i) {
            double dv = 0.0;
            for (size_t k = 0; k < 2 * n; ++k) dv += want[i][k] * vecs[e][k];
            EXPECT_NEAR(dv, ev[e] * vecs[e][i], 1e-10);
        }
}
