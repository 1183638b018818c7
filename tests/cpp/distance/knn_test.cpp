// k-nearest neighbours: rows equal a brute-force sort of every candidate by
// (distance, index), with the per-pair formulas of the neighbour search.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/dense_kernels.hpp"
#include "distance/knn.hpp"
#include "reference.hpp"

using kelvo::algorithms::KNNComputer;

namespace {

template <typename T>
KNNComputer<T> make(std::size_t k, int metric = 0, bool use_openmp = true) {
    typename KNNComputer<T>::Config c;
    c.k = k;
    c.metric = static_cast<typename KNNComputer<T>::Config::Metric>(metric);
    c.use_openmp = use_openmp;
    return KNNComputer<T>(c);
}

/// The message of the exception f() throws, or "no error".
std::string msg(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

template <typename T>
T search_distance(int metric, const T* a, const T* b, std::size_t dim) {
    switch (metric) {
        case 1:
            return ref::manhattan(a, b, dim, 0);
        case 2:
            return ref::cosine_sums(a, b, dim);
        default:
            return ref::euclidean(a, b, dim);
    }
}

/// Expected rows: every candidate sorted by (distance, index), first k_eff.
template <typename T>
void expect_rows(const typename KNNComputer<T>::Result& r, int metric, const T* queries, std::size_t n_query,
                 const T* ref_rows, std::size_t n_ref, std::size_t dim, bool exclude_self, std::size_t k_eff) {
    ASSERT_EQ(r.n_points, n_query);
    ASSERT_EQ(r.k, k_eff);
    ASSERT_EQ(r.distances.size(), n_query * k_eff);
    ASSERT_EQ(r.indices.size(), n_query * k_eff);
    for (std::size_t q = 0; q < n_query; ++q) {
        std::vector<std::pair<T, std::size_t>> all;
        for (std::size_t j = 0; j < n_ref; ++j) {
            if (exclude_self && j == q) continue;
            all.emplace_back(search_distance(metric, queries + q * dim, ref_rows + j * dim, dim), j);
        }
        std::sort(all.begin(), all.end());
        for (std::size_t e = 0; e < k_eff; ++e) {
            ASSERT_EQ(r.indices[q * k_eff + e], all[e].second) << "row " << q << " entry " << e;
            ASSERT_TRUE(ref::same_bits(r.distances[q * k_eff + e], all[e].first)) << "row " << q << " entry " << e;
        }
    }
}

template <typename T>
class KnnTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(KnnTyped, Precisions);

TYPED_TEST(KnnTyped, MatchesBruteForceSortOnRandomClouds) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    struct Case {
        std::size_t n, dim, k;
    };
    const Case cases[] = {{0, 3, 4},    {1, 3, 4},   {2, 2, 1},    {9, 1, 3},  {40, 5, 7},
                          {70, 17, 70}, {130, 3, 5}, {150, 24, 6}, {600, 4, 3}};
    for (const Case& c : cases) {
        // Coarse coordinates make many exactly equal distances (ties).
        std::vector<T> pts = ref::cloud<T>(c.n, c.dim, 3 + c.n + c.dim);
        for (auto& v : pts) v = std::round(v);
        const std::size_t k_eff = c.n > 0 ? std::min(c.k, c.n - 1) : 0;
        for (int metric : {0, 1, 2, 9}) {
            for (int threads : {1, 4}) {
                omp_set_num_threads(threads);
                SCOPED_TRACE("n=" + std::to_string(c.n) + " metric=" + std::to_string(metric) +
                             " threads=" + std::to_string(threads));
                const auto knn = make<T>(c.k, metric, threads > 1);
                expect_rows<T>(knn.compute(std::span<const T>(pts), c.n, c.dim), metric == 9 ? 0 : metric, pts.data(),
                               c.n, pts.data(), c.n, c.dim, true, k_eff);
                // Queries: the last third of the cloud against the first two thirds.
                const std::size_t n_ref = c.n - c.n / 3;
                const std::size_t n_q = c.n / 3;
                const T* qp = pts.data() + n_ref * c.dim;
                expect_rows<T>(knn.compute_query(std::span<const T>(pts.data(), n_ref * c.dim), n_ref,
                                                 std::span<const T>(qp, n_q * c.dim), n_q, c.dim),
                               metric == 9 ? 0 : metric, qp, n_q, pts.data(), n_ref, c.dim, false,
                               std::min(c.k, n_ref));
            }
        }
    }
    omp_set_num_threads(saved);
}

// A search's tiles are as wide as its candidates when there are fewer than a
// chunk of them (rounded up to 32), and it loads no more query rows than it
// has: candidate counts on both sides of those widths and of a full chunk,
// many queries against few candidates and the reverse, on the estimated
// (Euclidean) and exact paths, the symmetric search (k <= 32) and the tiled
// one, on one and four threads.  Dimension 9 keeps the k-d tree out.
TYPED_TEST(KnnTyped, CandidateCountsAroundTheTileWidths) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    constexpr std::size_t dim = 9;
    struct Case {
        std::size_t n_ref, n_query;  // n_query 0: the self-search of n_ref points
    };
    const Case cases[] = {{3, 0},   {31, 0},  {32, 0},  {33, 0},  {65, 0},   {129, 0}, {511, 0},
                          {512, 0}, {513, 0}, {1, 300}, {5, 300}, {33, 200}, {300, 7}, {513, 40}};
    for (const Case& c : cases) {
        const std::size_t n = c.n_ref + c.n_query;
        std::vector<T> pts = ref::cloud<T>(n, dim, 29 + n);
        for (auto& v : pts) v = std::round(v / T(4));  // coarse: many ties
        const T* qp = pts.data() + c.n_ref * dim;
        for (std::size_t k : {5, 40}) {
            for (int metric : {0, 1, 2}) {
                for (int threads : {1, 4}) {
                    omp_set_num_threads(threads);
                    SCOPED_TRACE("n_ref=" + std::to_string(c.n_ref) + " n_query=" + std::to_string(c.n_query) +
                                 " k=" + std::to_string(k) + " metric=" + std::to_string(metric) +
                                 " threads=" + std::to_string(threads));
                    const auto knn = make<T>(k, metric, threads > 1);
                    if (c.n_query == 0) {
                        expect_rows<T>(knn.compute(std::span<const T>(pts), c.n_ref, dim), metric, pts.data(), c.n_ref,
                                       pts.data(), c.n_ref, dim, true, std::min(k, c.n_ref - 1));
                    } else {
                        expect_rows<T>(knn.compute_query(std::span<const T>(pts.data(), c.n_ref * dim), c.n_ref,
                                                         std::span<const T>(qp, c.n_query * dim), c.n_query, dim),
                                       metric, qp, c.n_query, pts.data(), c.n_ref, dim, false, std::min(k, c.n_ref));
                    }
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

// The symmetric search (float and double, k <= 32) on clouds where most
// distances tie.
template <typename T>
class KnnSymmetric : public ::testing::Test {};
using SymmetricPrecisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KnnSymmetric, SymmetricPrecisions);

// Duplicate-heavy clouds: every pair ties with many others, so rows fill with
// distance 0 (or with equal nonzero distances once a group is exhausted) and
// only the index decides.  One, two and four threads reach the symmetric
// search, the same behind row-block locks, and the tiles listed in rounds.
TYPED_TEST(KnnSymmetric, MatchesBruteForceSortOnDuplicateHeavyClouds) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    struct Case {
        const char* name;
        std::size_t n, dim, distinct, k;
    };
    const Case cases[] = {{"all identical", 700, 3, 1, 5},       {"all identical, k 32", 300, 2, 1, 32},
                          {"10 distinct values", 600, 4, 10, 7}, {"3 values, k beyond a group", 50, 2, 3, 30},
                          {"2 values, k 1", 517, 1, 2, 1},       {"grid", 400, 2, 0, 9}};
    for (const Case& c : cases) {
        std::vector<T> pts(c.n * c.dim);
        const std::vector<T> base = ref::cloud<T>(std::max<std::size_t>(c.distinct, 1), c.dim, 11);
        for (std::size_t i = 0; i < c.n; ++i) {
            for (std::size_t d = 0; d < c.dim; ++d) {
                // grid: points of a 20 x 20 lattice, so many distances tie.
                pts[i * c.dim + d] = c.distinct == 0 ? T(d == 0 ? i % 20 : i / 20) : base[(i % c.distinct) * c.dim + d];
            }
        }
        const std::size_t k_eff = std::min(c.k, c.n - 1);
        for (int metric : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " metric=" + std::to_string(metric));
            const auto knn = make<T>(c.k, metric, true);
            omp_set_num_threads(1);
            const auto one = knn.compute(std::span<const T>(pts), c.n, c.dim);
            expect_rows<T>(one, metric, pts.data(), c.n, pts.data(), c.n, c.dim, true, k_eff);
            for (int threads : {2, 4}) {
                omp_set_num_threads(threads);
                const auto more = knn.compute(std::span<const T>(pts), c.n, c.dim);
                EXPECT_EQ(more.indices, one.indices) << threads << " threads";
                EXPECT_EQ(ref::first_difference(more.distances, one.distances), -1) << threads << " threads";
            }
        }
    }
    omp_set_num_threads(saved);
}

// Euclidean searches (float, double) measure a pair
// exactly only when an estimate of its squared sum can reach a row's limit.
// Clouds: random with ties, ten distinct points repeated, a large common
// offset (the estimate cancels badly), tiny coordinates (subnormal squares);
// row counts off the tile and span sizes, several column chunks, k from 1
// to beyond n (symmetric and tiled searches), one, two and four threads (row
// locks and rounds), self-search and queries.
TYPED_TEST(KnnSymmetric, BoundedSearchMatchesBruteForceSort) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    struct Case {
        std::size_t n, dim, k;
    };
    const Case cases[] = {{600, 64, 10}, {600, 17, 32}, {130, 130, 33}, {77, 16, 76},
                          {45, 65, 100}, {300, 63, 1},  {1100, 16, 5},  {1100, 24, 40}};
    for (const Case& c : cases) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<T> pts = ref::cloud<T>(c.n, c.dim, 7 + c.n + c.dim);
            for (std::size_t i = 0; i < c.n; ++i) {
                for (std::size_t d = 0; d < c.dim; ++d) {
                    T& x = pts[i * c.dim + d];
                    if (kind == 0) x = std::round(x / T(3));
                    if (kind == 1) x = pts[(i % 10) * c.dim + d];
                    if (kind == 2) x = T(1e4) + x / T(1000);
                    if (kind == 3) x = x * std::numeric_limits<T>::min() * T(1e-2);
                }
            }
            const std::size_t k_eff = std::min(c.k, c.n - 1);
            for (int threads : {1, 2, 4}) {
                omp_set_num_threads(threads);
                SCOPED_TRACE("n=" + std::to_string(c.n) + " dim=" + std::to_string(c.dim) +
                             " k=" + std::to_string(c.k) + " kind=" + std::to_string(kind) +
                             " threads=" + std::to_string(threads));
                const auto knn = make<T>(c.k, 0, threads > 1);
                expect_rows<T>(knn.compute(std::span<const T>(pts), c.n, c.dim), 0, pts.data(), c.n, pts.data(), c.n,
                               c.dim, true, k_eff);
                const std::size_t n_ref = c.n - c.n / 3;
                const std::size_t n_q = c.n / 3;
                const T* qp = pts.data() + n_ref * c.dim;
                expect_rows<T>(knn.compute_query(std::span<const T>(pts.data(), n_ref * c.dim), n_ref,
                                                 std::span<const T>(qp, n_q * c.dim), n_q, c.dim),
                               0, qp, n_q, pts.data(), n_ref, c.dim, false, std::min(c.k, n_ref));
            }
        }
    }
    omp_set_num_threads(saved);
}

// compute_brute_force_into writes the rows of compute_brute_force, bit for
// bit, into caller memory on every search the dispatch can pick (k-d tree,
// symmetric search behind row locks and in rounds, tiled search, plain
// loops for long double; estimated and exact), every entry stored, nothing
// past the end; k_eff comes back.
template <typename T>
void check_into_equals_result() {
    const int saved = omp_get_max_threads();
    struct Case {
        std::size_t n, dim, k;
    };
    // (700, 3): the tree; (300, 16, k <= 32): the symmetric search; k = 40
    // and beyond n: the tiled search; (200, 2): too small for the tree.
    const Case cases[] = {{700, 3, 10}, {300, 16, 5}, {300, 16, 40}, {200, 2, 7}, {90, 5, 200}, {2, 4, 3}};
    for (const Case& c : cases) {
        std::vector<T> pts = ref::cloud<T>(c.n, c.dim, 17 + c.n);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            pts[i] = std::round(pts[(i / c.dim % 13) * c.dim + i % c.dim]);  // 13 distinct points: ties
        }
        const std::size_t k_eff = std::min(c.k, c.n - 1);
        for (int metric : {0, 1, 2}) {
            for (int threads : {1, 2, 4}) {
                omp_set_num_threads(threads);
                SCOPED_TRACE("n=" + std::to_string(c.n) + " dim=" + std::to_string(c.dim) +
                             " k=" + std::to_string(c.k) + " metric=" + std::to_string(metric) +
                             " threads=" + std::to_string(threads));
                const auto knn = make<T>(c.k, metric, threads > 1);
                const auto want = knn.compute_brute_force(std::span<const T>(pts), c.n, c.dim);
                // One spare entry each: stores stay inside the table.
                std::vector<T> dist(c.n * k_eff + 1, std::numeric_limits<T>::quiet_NaN());
                std::vector<std::size_t> idx(c.n * k_eff + 1, 12345);
                ASSERT_EQ(knn.compute_brute_force_into(std::span<const T>(pts), c.n, c.dim, dist.data(), idx.data()),
                          k_eff);
                ASSERT_TRUE(std::isnan(dist.back()));
                ASSERT_EQ(idx.back(), 12345u);
                dist.pop_back();
                idx.pop_back();
                EXPECT_EQ(idx, want.indices);
                EXPECT_EQ(ref::first_difference(dist, want.distances), -1);
            }
        }
    }
    omp_set_num_threads(saved);
}

TEST(Knn, IntoCallerMemoryEqualsTheResultFloat) { check_into_equals_result<float>(); }
TEST(Knn, IntoCallerMemoryEqualsTheResultDouble) { check_into_equals_result<double>(); }
TEST(Knn, IntoCallerMemoryEqualsTheResultLongDouble) { check_into_equals_result<long double>(); }

// Empty tables (no points, one point, k = 0) store nothing and accept null
// outputs; a non-empty one needs both; bad input leaves both untouched.
TEST(Knn, IntoCallerMemoryEdgesAndFailures) {
    const std::vector<double> line = {0, 1, 3};
    EXPECT_EQ(make<double>(4).compute_brute_force_into(std::span<const double>(), 0, 2, nullptr, nullptr), 0u);
    EXPECT_EQ(make<double>(4).compute_brute_force_into(std::span<const double>(line), 1, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(make<double>(0).compute_brute_force_into(std::span<const double>(line), 3, 1, nullptr, nullptr), 0u);
    std::vector<double> d(3, -1.0);
    std::vector<std::size_t> i(3, 99);
    EXPECT_EQ(
        msg([&] { make<double>(1).compute_brute_force_into(std::span<const double>(line), 3, 1, nullptr, i.data()); }),
        "distances must not be null");
    EXPECT_EQ(
        msg([&] { make<double>(1).compute_brute_force_into(std::span<const double>(line), 3, 1, d.data(), nullptr); }),
        "indices must not be null");
    const std::vector<double> bad = {0, std::numeric_limits<double>::infinity(), 3};
    EXPECT_EQ(
        msg([&] { make<double>(1).compute_brute_force_into(std::span<const double>(bad), 3, 1, d.data(), i.data()); }),
        "points values must be finite");
    EXPECT_EQ(
        msg([&] { make<double>(1).compute_brute_force_into(std::span<const double>(line), 4, 1, d.data(), i.data()); }),
        "points span is smaller than rows * dim");
    EXPECT_EQ(d, std::vector<double>(3, -1.0));
    EXPECT_EQ(i, std::vector<std::size_t>(3, 99));
    EXPECT_EQ(make<double>(1).compute_brute_force_into(std::span<const double>(line), 3, 1, d.data(), i.data()), 1u);
    EXPECT_EQ(d, (std::vector<double>{1, 1, 2}));
    EXPECT_EQ(i, (std::vector<std::size_t>{1, 0, 1}));
}

// Squared sums at the bottom of the subnormal range: a square that rounds to
// 0 and one that does not give distances 0 and > 0, which the entry bounds of
// full rows must keep apart.
TYPED_TEST(KnnSymmetric, SubnormalSquaresNextToExactDuplicates) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    const T tiny = std::numeric_limits<T>::denorm_min();
    const T small = std::sqrt(std::numeric_limits<T>::min());  // its square is the smallest normal
    std::vector<T> pts;
    for (std::size_t i = 0; i < 400; ++i) {
        const T offsets[] = {T(0), tiny, T(2) * tiny, small, small * T(1.5), T(0)};
        pts.push_back(offsets[i % 6]);
        pts.push_back(T(1));
    }
    for (int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        for (std::size_t k : {1, 4, 12}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, k " + std::to_string(k));
            expect_rows<T>(make<T>(k).compute(std::span<const T>(pts), 400, 2), 0, pts.data(), 400, pts.data(), 400, 2,
                           true, k);
        }
    }
    omp_set_num_threads(saved);
}

// The kernel variant used for long sums (AVX-512 on 256-bit vectors) gives
// the raw per-pair sums of the scalar formulas bit for bit, in full and
// partial panels and row tiles, with nothing written past the last column.
template <typename T>
void check_long_sum_variant() {
    using namespace kelvo::algorithms::dense;
    if (!isa_available(Isa::AVX512_YMM)) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    constexpr std::size_t P = kPanel<T>;
    const BlockFn<T> kernel = block_kernel<T>(Isa::AVX512_YMM);
    for (std::size_t dim : {1, 16, 33}) {
        const std::size_t n_rows = 13;  // two tiles of 6 rows and one row
        const std::size_t n_cols = 2 * P + 3;
        const auto rows = ref::cloud<T>(n_rows, dim, 21 + dim);
        const auto cols = ref::cloud<T>(n_cols, dim, 57 + dim);
        const auto packed = pack_panels(cols.data(), n_cols, dim);
        for (Op op : {Op::SQDIFF, Op::ABSDIFF, Op::MAXABS, Op::DOT}) {
            const T canary = T(-777);
            std::vector<T> out(n_rows * (n_cols + 1), canary);
            EXPECT_TRUE(kernel(op, 8, rows.data(), n_rows, packed.data(), 0, 3, n_cols, dim, out.data(), n_cols + 1,
                               Epilogue<T>{}));
            for (std::size_t i = 0; i < n_rows; ++i) {
                for (std::size_t j = 0; j < n_cols; ++j) {
                    const T* a = rows.data() + i * dim;
                    const T* b = cols.data() + j * dim;
                    T want = T(0);
                    if (op == Op::ABSDIFF) {
                        want = ref::manhattan(a, b, dim, 8);
                    } else if (op == Op::MAXABS) {
                        want = ref::chebyshev(a, b, dim);
                    } else {
                        for (std::size_t k = 0; k < dim; ++k) {
                            const T d = a[k] - b[k];
                            want = op == Op::DOT ? want + a[k] * b[k] : want + d * d;
                        }
                    }
                    ASSERT_TRUE(ref::same_bits(out[i * (n_cols + 1) + j], want))
                        << "op " << static_cast<int>(op) << " dim " << dim << " (" << i << ", " << j << ")";
                }
                ASSERT_TRUE(ref::same_bits(out[i * (n_cols + 1) + n_cols], canary));
            }
        }
    }
}

TEST(Knn, LongSumKernelVariantMatchesScalarSumsFloat) { check_long_sum_variant<float>(); }
TEST(Knn, LongSumKernelVariantMatchesScalarSumsDouble) { check_long_sum_variant<double>(); }

TEST(Knn, HandExamplesAndTies) {
    const std::vector<double> line = {0, 1, 3};
    auto r = make<double>(1).compute(std::span<const double>(line), 3, 1);
    EXPECT_EQ(r.distances, (std::vector<double>{1, 1, 2}));
    EXPECT_EQ(r.indices, (std::vector<std::size_t>{1, 0, 1}));
    // Equal distances go to the smaller index.
    const std::vector<double> sym = {0, 1, -1};
    r = make<double>(1).compute(std::span<const double>(sym), 3, 1);
    EXPECT_EQ(r.indices[0], 1u);
    // dim 0: every distance is 0, rows list the smallest other indices.
    r = make<double>(2).compute(std::span<const double>(), 4, 0);
    EXPECT_EQ(r.indices, (std::vector<std::size_t>{1, 2, 0, 2, 0, 1, 0, 1}));
    EXPECT_EQ(r.distances, std::vector<double>(8, 0.0));
    // k larger than the cloud, k = 0.
    r = make<double>(10).compute(std::span<const double>(line), 3, 1);
    EXPECT_EQ(r.k, 2u);
    EXPECT_EQ(r.indices, (std::vector<std::size_t>{1, 2, 0, 2, 1, 0}));
    r = make<double>(0).compute(std::span<const double>(line), 3, 1);
    EXPECT_EQ(r.k, 0u);
    EXPECT_TRUE(r.distances.empty());
    EXPECT_EQ(r.n_points, 3u);
    // Query: n_ref = 2, k = 5 gives rows of 2; an exact match comes first.
    const std::vector<double> refs = {0, 5};
    const std::vector<double> q = {5};
    r = make<double>(5).compute_query(std::span<const double>(refs), 2, std::span<const double>(q), 1, 1);
    EXPECT_EQ(r.k, 2u);
    EXPECT_EQ(r.indices, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(r.distances, (std::vector<double>{0, 5}));
    r = make<double>(5).compute_query(std::span<const double>(), 0, std::span<const double>(q), 1, 1);
    EXPECT_EQ(r.n_points, 1u);
    EXPECT_TRUE(r.indices.empty());
}

TEST(Knn, SquaresThatDifferButRootsThatAgreeAreOrderedByIndex) {
    // Query at the origin, references at (x, e) (index 0) and (x, 0)
    // (index 1): the squared distances differ, their float square roots do
    // not, so the search (which compares after the root) must list index 0
    // first.  A search on squared distances would list index 1 first.
    float x = 0, e = 0;
    bool found = false;
    for (int i = 0; i < 100000 && !found; ++i) {
        const float xi = 1000.0f + 0.013f * static_cast<float>(i);
        for (float ei : {0.25f, 0.125f, 0.5f}) {
            const float sq_near = 0.0f + xi * xi;
            const float sq_far = sq_near + ei * ei;
            if (sq_near != sq_far && std::sqrt(sq_near) == std::sqrt(sq_far)) {
                x = xi;
                e = ei;
                found = true;
                break;
            }
        }
    }
    ASSERT_TRUE(found);
    const std::vector<float> refs = {x, e, x, 0.0f};
    const std::vector<float> q = {0.0f, 0.0f};
    auto r = make<float>(2).compute_query(std::span<const float>(refs), 2, std::span<const float>(q), 1, 2);
    EXPECT_EQ(r.distances[0], r.distances[1]);
    EXPECT_EQ(r.indices, (std::vector<std::size_t>{0, 1}));
    // The same inside one cloud: point 0 at the origin, then the two others.
    const std::vector<float> cloud = {0.0f, 0.0f, x, e, x, 0.0f};
    r = make<float>(1).compute(std::span<const float>(cloud), 3, 2);
    EXPECT_EQ(r.indices[0], 1u);
    // A larger cloud in which, on several threads, the smaller squared
    // distance (index 280) reaches the row of the origin (index 300) before
    // the larger one with the same root (index 10): the later candidate must
    // still displace it.
    const std::size_t n = 320;
    std::vector<float> big(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        big[2 * i] = 5000.0f + 10.0f * static_cast<float>(i);
        big[2 * i + 1] = 3000.0f;
    }
    big[2 * 300] = 0.0f;
    big[2 * 300 + 1] = 0.0f;
    big[2 * 10] = x;
    big[2 * 10 + 1] = e;
    big[2 * 280] = x;
    big[2 * 280 + 1] = 0.0f;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    for (int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        r = make<float>(1).compute(std::span<const float>(big), n, 2);
        EXPECT_EQ(r.indices[300], 10u) << threads << " threads";
        EXPECT_EQ(r.indices[10], 280u) << threads << " threads";
    }
    omp_set_num_threads(saved);
}

TEST(Knn, CosineWithZeroPoints) {
    // Zero points: distance 1 to non-zero points, 0 to each other.
    const std::vector<double> p = {0, 0, 1, 0, 0, 0, 0, 2};
    const auto r = make<double>(3, 2).compute(std::span<const double>(p), 4, 2);
    EXPECT_EQ(r.indices[0], 2u);  // point 0: the other zero point first
    EXPECT_EQ(r.distances[0], 0.0);
    EXPECT_EQ(r.distances[1], 1.0);
    EXPECT_EQ(r.distances[2], 1.0);
}

TEST(Knn, InputChecks) {
    const std::vector<float> far = {3.0e9f, 0.0f};
    EXPECT_EQ(msg([&] { make<float>(1).compute(std::span<const float>(far), 2, 1); }),
              "points values exceed safe distance range");
    EXPECT_EQ(msg([&] {
                  make<float>(1).compute_query(std::span<const float>(far.data() + 1, 1), 1, std::span<const float>(),
                                               2, 1);
              }),
              "queries span is smaller than rows * dim");
    EXPECT_EQ(msg([&] { make<float>(1).compute_query(std::span<const float>(), 1, std::span<const float>(), 2, 1); }),
              "reference span is smaller than rows * dim");
}

TEST(Knn, FindKSmallestOrdersByValueThenIndexWithNanLast) {
    using K = KNNComputer<double>;
    std::vector<double> v = {3, 1, 2};
    std::vector<std::size_t> out = {9, 9};
    K::find_k_smallest(std::span<double>(v), std::span<std::size_t>(out), 5);
    EXPECT_EQ(out, (std::vector<std::size_t>{1, 2}));
    // k = 0, empty values, empty out: out unchanged.
    out = {9, 9};
    K::find_k_smallest(std::span<double>(v), std::span<std::size_t>(out), 0);
    K::find_k_smallest(std::span<double>(), std::span<std::size_t>(out), 2);
    EXPECT_EQ(out, (std::vector<std::size_t>{9, 9}));
    // NaN after every number, ties by index, the rest of out untouched.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> w = {nan, 2, -std::numeric_limits<double>::infinity(), 2, nan, 1, 0};
    std::vector<std::size_t> all(w.size() + 1, 77);
    K::find_k_smallest(std::span<double>(w), std::span<std::size_t>(all), 100);
    EXPECT_EQ(all, (std::vector<std::size_t>{2, 6, 5, 1, 3, 0, 4, 77}));
    // Many NaN values must not break the sort (a non-strict order would).
    std::vector<double> many(200, nan);
    for (std::size_t i = 0; i < many.size(); i += 3) many[i] = static_cast<double>(i % 7);
    std::vector<std::size_t> top(10);
    K::find_k_smallest(std::span<double>(many), std::span<std::size_t>(top), 10);
    std::vector<std::size_t> idx(many.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(many[a]) != std::isnan(many[b])) return std::isnan(many[b]);
        return !std::isnan(many[a]) && many[a] < many[b];
    });
    EXPECT_EQ(top, std::vector<std::size_t>(idx.begin(), idx.begin() + 10));
}

// A cloud far from the origin with a small spread (the estimate cannot
// separate its pairs, so every tile falls back to measuring exactly, each
// chunk of candidates packed once per span of rows), every point present
// three times (ties at distance 0 and equal distances to the copies): the
// brute-force sort on one thread, and the same bits on teams of two and
// four, on the team the work is given by default, and with rows and chunks
// off their sizes (1100 = 2 x 512 + 76 candidates, 8.6 spans).
TYPED_TEST(KnnSymmetric, FarCloudWithCopiesIsTheSameOnEveryTeam) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const std::size_t n = 1100, dim = 40;
    const std::vector<T> base = ref::cloud<T>(n / 3 + 1, dim, 91);
    std::vector<T> pts(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < dim; ++d) {
            pts[i * dim + d] = T(3e4) + base[(i % (n / 3 + 1)) * dim + d] / T(2000);
        }
    }
    const std::size_t n_ref = 800, n_q = n - n_ref;
    const T* qp = pts.data() + n_ref * dim;
    for (std::size_t k : {10, 40}) {
        SCOPED_TRACE("k " + std::to_string(k));
        const auto knn = make<T>(k);
        omp_set_num_threads(1);
        const auto self1 = knn.compute(std::span<const T>(pts), n, dim);
        const auto query1 = knn.compute_query(std::span<const T>(pts.data(), n_ref * dim), n_ref,
                                              std::span<const T>(qp, n_q * dim), n_q, dim);
        expect_rows<T>(self1, 0, pts.data(), n, pts.data(), n, dim, true, k);
        expect_rows<T>(query1, 0, qp, n_q, pts.data(), n_ref, dim, false, k);
        for (int threads : {2, 4, 0}) {
            // 0: four threads asked for, the team the work pays for.
            std::optional<kelvo::core::FullTeams> full;
            if (threads > 0) full.emplace();
            omp_set_num_threads(threads > 0 ? threads : 4);
            const auto self = knn.compute(std::span<const T>(pts), n, dim);
            const auto query = knn.compute_query(std::span<const T>(pts.data(), n_ref * dim), n_ref,
                                                 std::span<const T>(qp, n_q * dim), n_q, dim);
            EXPECT_EQ(self.indices, self1.indices) << threads << " threads";
            EXPECT_EQ(ref::first_difference(self.distances, self1.distances), -1) << threads << " threads";
            EXPECT_EQ(query.indices, query1.indices) << threads << " threads";
            EXPECT_EQ(ref::first_difference(query.distances, query1.distances), -1) << threads << " threads";
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
