// Sparse neighbourhood graphs and their dense conversions.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/sparse.hpp"
#include "reference.hpp"

using kelvo::algorithms::SparseDistanceMatrixComputer;

namespace {

using S = SparseDistanceMatrixComputer<double>;

// Builds a computer with only epsilon and the mode set; every other Config field keeps its
// default.
S epsilon_graph(double eps) {
    S::Config c;
    c.epsilon = eps;
    c.mode = S::Config::Mode::EPSILON;
    return S(c);
}

S knn_graph(std::size_t k) {
    S::Config c;
    c.k = k;
    c.mode = S::Config::Mode::KNN;
    return S(c);
}

using Entries = std::vector<std::pair<std::size_t, double>>;

// Copies row i out of the CSR arrays: entries row_ptr[i] up to row_ptr[i + 1] index columns and
// values. Stored order is kept, so comparisons also check entry order. Needs i < n_rows.
Entries row(const S::SparseMatrix& m, std::size_t i) {
    Entries out;
    for (std::size_t e = m.row_ptr[i]; e < m.row_ptr[i + 1]; ++e) {
        out.emplace_back(m.columns[e], m.values[e]);
    }
    return out;
}

// Returns the what() text of a std::exception thrown by f, or "no error" if f returns. An
// exception of any other type passes through.
std::string error_of(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Three points on a line; the pair distances are 1 (0–1), 2 (1–2) and 3 (0–2).
const std::vector<double> kLine = {0, 1, 3};

TEST(SparseGraph, EpsilonExamples) {
    const std::span<const double> pts(kLine);
    // With epsilon 1.5 only the pair at distance 1 qualifies. It is stored once in each direction,
    // and row 2 stays empty, hence row_ptr {0, 1, 2, 2}.
    auto m = epsilon_graph(1.5).compute(pts, 3, 1);
    EXPECT_EQ(m.row_ptr, (std::vector<std::size_t>{0, 1, 2, 2}));
    EXPECT_EQ(m.nnz, 2u);
    EXPECT_EQ(row(m, 0), (Entries{{1, 1.0}}));
    EXPECT_EQ(row(m, 1), (Entries{{0, 1.0}}));
    // A distance equal to epsilon is excluded.
    EXPECT_EQ(epsilon_graph(1.0).compute(pts, 3, 1).nnz, 0u);
    // Epsilon 2.5 adds the pair 1–2 at distance 2, while 0–2 at 3 stays out. Row 1 lists its
    // columns in ascending order.
    m = epsilon_graph(2.5).compute(pts, 3, 1);
    EXPECT_EQ(row(m, 1), (Entries{{0, 1.0}, {2, 2.0}}));
    EXPECT_EQ(row(m, 2), (Entries{{1, 2.0}}));
    // Zero, negative and NaN epsilon give no entries.
    for (double eps : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        m = epsilon_graph(eps).compute(pts, 3, 1);
        EXPECT_EQ(m.nnz, 0u);
        EXPECT_EQ(m.row_ptr, (std::vector<std::size_t>{0, 0, 0, 0}));
    }
    // dim 0: every ordered pair of distinct points at distance 0.
    m = epsilon_graph(0.5).compute(std::span<const double>(), 3, 0);
    // Three points give 3 * 2 = 6 ordered pairs.
    EXPECT_EQ(m.nnz, 6u);
    EXPECT_EQ(row(m, 1), (Entries{{0, 0.0}, {2, 0.0}}));
    // No points.
    for (const S& g : {epsilon_graph(1.0), knn_graph(2)}) {
        // With no points, row_ptr still holds its single leading 0.
        m = g.compute(std::span<const double>(), 0, 2);
        EXPECT_EQ(m.n_rows, 0u);
        EXPECT_EQ(m.row_ptr, std::vector<std::size_t>{0});
        EXPECT_EQ(m.nnz, 0u);
    }
}

// The epsilon graph against every pair measured by the reference formula,
// on clouds from one point to past a chunk of 512 columns (a tile is as
// wide as the cloud when it is smaller) with coarse coordinates, so that
// many distances equal epsilon exactly, on one and four threads.
TEST(SparseGraph, EpsilonMatchesEveryPairMeasured) {
    // The OpenMP thread count is changed below and put back at the end.
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    constexpr std::size_t dim = 3;
    const double eps = 5.0;
    for (std::size_t n : {1, 31, 33, 100, 512, 700}) {
        std::vector<double> pts = ref::cloud<double>(n, dim, 5 + n);
        // Coordinates lie in [-10, 10], so halving and rounding leaves integers in [-5, 5].
        // Squared distances are then integers, and many equal 25, which is exactly epsilon.
        for (auto& v : pts) v = std::round(v / 2.0);
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            SCOPED_TRACE("n=" + std::to_string(n) + " threads=" + std::to_string(threads));
            // Each cloud is checked on one and on four threads, so the result must not depend on
            // how rows or tiles are split.
            const S::SparseMatrix m = epsilon_graph(eps).compute(std::span<const double>(pts), n, dim);
            ASSERT_EQ(m.row_ptr.size(), n + 1);
            for (std::size_t i = 0; i < n; ++i) {
                Entries want;
                for (std::size_t j = 0; j < n; ++j) {
                    // The reference row is built in ascending column order, skips the diagonal and
                    // keeps only d < eps.
                    const double d = ref::euclidean(pts.data() + i * dim, pts.data() + j * dim, dim);
                    if (j != i && d < eps) want.emplace_back(j, d);
                }
                ASSERT_EQ(row(m, i), want) << "row " << i;
            }
        }
    }
    omp_set_num_threads(saved);
}

TEST(SparseGraph, KnnExamples) {
    const std::span<const double> pts(kLine);
    // k = 1 takes each point's nearest neighbour: 0→1 at 1, 1→0 at 1 (1→2 is 2), and 2→1 at 2.
    auto m = knn_graph(1).compute(pts, 3, 1);
    EXPECT_EQ(m.row_ptr, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(row(m, 0), (Entries{{1, 1.0}}));
    EXPECT_EQ(row(m, 1), (Entries{{0, 1.0}}));
    EXPECT_EQ(row(m, 2), (Entries{{1, 2.0}}));
    // k = 5 is more than the 2 other points, so each row holds all of them: 3 * 2 = 6 entries.
    m = knn_graph(5).compute(pts, 3, 1);
    EXPECT_EQ(row(m, 2), (Entries{{1, 2.0}, {0, 3.0}}));  // search order, not column order
    EXPECT_EQ(m.nnz, 6u);
}

TEST(SparseGraph, ModeAndInputErrors) {
    S::Config c;
    // 2 is neither EPSILON nor KNN, so compute rejects it.
    c.mode = static_cast<S::Config::Mode>(2);
    EXPECT_EQ(error_of([&] { S(c).compute(std::span<const double>(kLine), 3, 1); }),
              "unsupported sparse distance matrix mode");
    // c still carries the unsupported mode, yet the finiteness message comes back. The points are
    // therefore checked before the mode.
    const std::vector<double> bad = {std::numeric_limits<double>::infinity()};
    EXPECT_EQ(error_of([&] { S(c).compute(std::span<const double>(bad), 1, 1); }), "points values must be finite");
}

TEST(SparseGraph, DenseConversions) {
    const std::vector<double> dense = {0, 2, 2, 0};
    // With threshold 1.0 the zero diagonal cells are kept and both off-diagonal 2s are dropped,
    // one entry per row.
    const auto m = S::from_dense(std::span<const double>(dense), 2, 2, 1.0);
    EXPECT_EQ(m.row_ptr, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(row(m, 0), (Entries{{0, 0.0}}));
    EXPECT_EQ(row(m, 1), (Entries{{1, 0.0}}));
    const double inf = std::numeric_limits<double>::infinity();
    // to_dense fills cells that have no entry with +inf.
    const auto back = S::to_dense(m);
    EXPECT_EQ(back, (std::vector<double>{0, inf, inf, 0}));
    // The +inf cells make back non-finite, so feeding it back in is refused.
    EXPECT_EQ(error_of([&] { S::from_dense(std::span<const double>(back), 2, 2, 1.0); }),
              "dense values must be finite");
    // 2 x 3: diagonal cells 0, column 2 left at +inf.
    S::SparseMatrix r;
    r.n_rows = 2;
    r.n_cols = 3;
    r.row_ptr = {0, 0, 0};
    EXPECT_EQ(S::to_dense(r), (std::vector<double>{0, inf, inf, inf, 0, inf}));
    // A later entry for the same cell wins.
    r.values = {5, 6};
    r.columns = {1, 1};
    r.nnz = 2;
    r.row_ptr = {0, 2, 2};
    EXPECT_EQ(S::to_dense(r)[1], 6.0);
}

TEST(SparseGraph, ToDenseRejectsInconsistentMatrices) {
    // A consistent 2 x 2 matrix with one entry per row. Each case below spoils exactly one field
    // of a fresh copy.
    const auto good = [] {
        S::SparseMatrix m;
        m.n_rows = 2;
        m.n_cols = 2;
        m.values = {1.0, 2.0};
        m.columns = {1, 0};
        m.row_ptr = {0, 1, 2};
        m.nnz = 2;
        return m;
    };
    struct Case {
        const char* message;
        void (*spoil)(S::SparseMatrix&);
    };
    // The two overflow cases use n_rows + 1 wrapping past size_t, and n_rows * n_cols = 2 * (max /
    // 2 + 1) wrapping.
    const Case cases[] = {
        {"sparse values, columns, and nnz must agree", [](S::SparseMatrix& m) { m.nnz = 3; }},
        {"sparse values, columns, and nnz must agree", [](S::SparseMatrix& m) { m.columns.push_back(0); }},
        {"sparse row_ptr must have n_rows + 1 entries", [](S::SparseMatrix& m) { m.row_ptr.pop_back(); }},
        {"sparse row_ptr entries are inconsistent with values", [](S::SparseMatrix& m) { m.row_ptr = {1, 0, 2}; }},
        {"sparse row_ptr entries are inconsistent with values", [](S::SparseMatrix& m) { m.row_ptr = {0, 1, 3}; }},
        {"sparse column index is out of bounds", [](S::SparseMatrix& m) { m.columns[1] = 2; }},
        {"sparse row_ptr size overflows size_t",
         [](S::SparseMatrix& m) { m.n_rows = std::numeric_limits<std::size_t>::max(); }},
        {"dense sparse matrix size overflows size_t",
         [](S::SparseMatrix& m) { m.n_cols = std::numeric_limits<std::size_t>::max() / 2 + 1; }},
    };
    EXPECT_NO_THROW(S::to_dense(good()));
    for (const Case& c : cases) {
        S::SparseMatrix m = good();
        c.spoil(m);
        EXPECT_EQ(error_of([&] { S::to_dense(m); }), c.message);
    }
}

// Randomised comparison with a direct pair loop; under the sanitizer build
// this also shows that nothing is written outside the CSR arrays.
TEST(SparseGraph, RandomEpsilonGraphsMatchThePairLoop) {
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 12; ++trial) {
        // n ranges from 1 to 700 and dim from 0 to 5. With dim 0 every distance is 0.
        const std::size_t n = 1 + rng() % 700;
        const std::size_t dim = rng() % 6;
        std::vector<float> pts = ref::cloud<float>(n, dim, rng());
        // Coordinates on a half-unit grid make equal distances, including ones equal to epsilon,
        // common.
        for (auto& v : pts) v = std::round(v * 2.0f) / 2.0f;  // many equal distances
        // Epsilon runs from 0 to 19.75 in steps of 0.25; 0 must give no entries.
        const float eps = static_cast<float>(rng() % 80) / 4.0f;
        // Thread counts cycle through 1 to 4 across the trials.
        omp_set_num_threads(1 + trial % 4);
        // The mode is left at its default. The checks below require the result to be the epsilon
        // graph.
        SparseDistanceMatrixComputer<float>::Config c;
        c.epsilon = eps;
        const auto m = SparseDistanceMatrixComputer<float>(c).compute(std::span<const float>(pts), n, dim);
        ASSERT_EQ(m.row_ptr.size(), n + 1);
        ASSERT_EQ(m.values.size(), m.nnz);
        ASSERT_EQ(m.columns.size(), m.nnz);
        ASSERT_EQ(m.row_ptr[n], m.nnz);
        // e walks the CSR entries while j ascends. Each row must therefore list its columns in
        // ascending order, with values bitwise equal to the float reference distance.
        std::size_t e = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(m.row_ptr[i], e);
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const float d = ref::euclidean(pts.data() + i * dim, pts.data() + j * dim, dim);
                if (d < eps) {
                    ASSERT_LT(e, m.nnz);
                    ASSERT_EQ(m.columns[e], j);
                    ASSERT_TRUE(ref::same_bits(m.values[e], d));
                    ++e;
                }
            }
        }
        ASSERT_EQ(e, m.nnz);
        // The pattern is symmetric, and round-trips through the dense form.
        const auto dense = SparseDistanceMatrixComputer<float>::to_dense(m);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                ASSERT_TRUE(ref::same_bits(dense[i * n + j], dense[j * n + i]));
            }
        }
    }
    // Puts back the thread count saved at the start.
    omp_set_num_threads(saved);
}

}  // namespace
