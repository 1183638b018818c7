// k-d tree neighbour search: every row equals, bit for bit, a brute-force
// sort of all candidates by (distance, index) with the per-pair formulas, on
// clouds built to defeat the pruning (exact ties, coincident points, one
// flat coordinate, subnormal squares, coordinates at the safe limit), for
// trees of every depth, one and several threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/distance_checks.hpp"
#include "distance/exports.hpp"
#include "distance/knn.hpp"
#include "distance/knn_tree.hpp"
#include "distance/sparse.hpp"
#include "reference.hpp"

namespace ka = kelvo::algorithms;

namespace {

enum class Shape { UNIFORM, CLUSTERED, LATTICE, IDENTICAL, TEN_VALUES, FLAT_COORDINATE, HUGE, TINY };

const char* shape_name(Shape s) {
    switch (s) {
        case Shape::UNIFORM:
            return "uniform";
        case Shape::CLUSTERED:
            return "clustered";
        case Shape::LATTICE:
            return "lattice";
        case Shape::IDENTICAL:
            return "all identical";
        case Shape::TEN_VALUES:
            return "10 distinct points repeated";
        case Shape::FLAT_COORDINATE:
            return "one coordinate constant";
        case Shape::HUGE:
            return "huge scale";
        case Shape::TINY:
            return "tiny scale";
    }
    return "?";
}

constexpr Shape kShapes[] = {Shape::UNIFORM,    Shape::CLUSTERED,       Shape::LATTICE, Shape::IDENTICAL,
                             Shape::TEN_VALUES, Shape::FLAT_COORDINATE, Shape::HUGE,    Shape::TINY};

/// Coordinate scale of a shape: huge clouds reach the safe limit, tiny ones
/// sit where squares of differences are subnormal or round to 0.
template <typename T>
long double scale_of(Shape s, std::size_t dim) {
    if (s == Shape::HUGE) {
        return ka::safe_distance_limit<T>(dim) * 0.999L;
    }
    if (s == Shape::TINY) {
        return std::sqrt(static_cast<long double>(std::numeric_limits<T>::min())) * 4;
    }
    return 10.0L;
}

/// n points of the given shape; `outside` puts every coordinate beyond the
/// reference box of the same shape (queries outside it).  Huge clouds fill
/// [0, limit] on every coordinate, their outside queries [-limit, 0).
template <typename T>
std::vector<T> make_cloud(Shape shape, std::size_t n, std::size_t dim, std::uint64_t seed, bool outside = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> g(0.0, 0.02);
    const long double scale = scale_of<T>(shape, dim);
    const auto scaled = [&](double x) { return static_cast<T>(static_cast<long double>(x) * scale); };
    std::vector<T> centres(10 * dim);
    for (auto& c : centres) {
        c = scaled(u(rng));
    }
    std::vector<T> pts(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < dim; ++d) {
            T v = T(0);
            switch (shape) {
                case Shape::UNIFORM:
                case Shape::TINY:
                    v = scaled(u(rng));
                    break;
                case Shape::HUGE:
                    v = scaled((u(rng) + 1.0) * 0.5);
                    break;
                case Shape::CLUSTERED:
                    v = centres[(i % 4) * dim + d] + scaled(g(rng));
                    break;
                case Shape::LATTICE:
                    // Integer points of a small grid: duplicates and many equal distances.
                    v = static_cast<T>(std::floor((u(rng) + 1.0) * 3.0));
                    break;
                case Shape::IDENTICAL:
                    v = centres[d];
                    break;
                case Shape::TEN_VALUES:
                    v = centres[(rng() % 10) * dim + d];
                    break;
                case Shape::FLAT_COORDINATE:
                    v = d == 0 ? T(3.25) : scaled(u(rng));
                    break;
            }
            if (outside) {
                if (shape == Shape::HUGE) {
                    v = -v - std::numeric_limits<T>::denorm_min();
                } else {
                    // Beyond the box on every coordinate, on one side or the other.
                    const T shift = shape == Shape::LATTICE ? T(30) : scaled(3.0);
                    v = (i + d) % 2 == 0 ? v + shift : v - shift;
                }
            }
            pts[i * dim + d] = v;
        }
    }
    return pts;
}

template <typename T>
T pair_distance(int metric, const T* a, const T* b, std::size_t dim) {
    return metric == 1 ? ref::manhattan(a, b, dim, 0) : ref::euclidean(a, b, dim);
}

/// Every candidate of every row sorted by (distance, index): row q holds
/// n_ref (n_ref - 1 for the self-search) entries.
template <typename T>
struct Sorted {
    std::size_t width = 0;
    std::vector<T> dist;
    std::vector<std::size_t> idx;
};

template <typename T>
Sorted<T> sort_all(int metric, const T* refs, std::size_t n_ref, const T* queries, std::size_t n_query, std::size_t dim,
                   bool self) {
    Sorted<T> s;
    s.width = self ? n_ref - 1 : n_ref;
    std::vector<std::pair<T, std::size_t>> row;
    for (std::size_t q = 0; q < n_query; ++q) {
        row.clear();
        for (std::size_t j = 0; j < n_ref; ++j) {
            if (!(self && j == q)) {
                row.emplace_back(pair_distance(metric, queries + q * dim, refs + j * dim, dim), j);
            }
        }
        std::sort(row.begin(), row.end());
        for (const auto& [d, j] : row) {
            s.dist.push_back(d);
            s.idx.push_back(j);
        }
    }
    return s;
}

/// The first k_eff entries of every sorted row, compared bit for bit.
template <typename T>
void expect_prefix(const Sorted<T>& want, const std::vector<T>& dist, const std::vector<std::size_t>& idx,
                   std::size_t n_rows, std::size_t k_eff) {
    ASSERT_EQ(dist.size(), n_rows * k_eff);
    ASSERT_EQ(idx.size(), n_rows * k_eff);
    for (std::size_t q = 0; q < n_rows; ++q) {
        for (std::size_t e = 0; e < k_eff; ++e) {
            const std::size_t w = q * want.width + e;
            ASSERT_EQ(idx[q * k_eff + e], want.idx[w]) << "row " << q << " entry " << e;
            ASSERT_TRUE(ref::same_bits(dist[q * k_eff + e], want.dist[w]))
                << "row " << q << " entry " << e << ": " << static_cast<long double>(dist[q * k_eff + e]) << " vs "
                << static_cast<long double>(want.dist[w]);
        }
    }
}

/// Calls the tree search directly (queries == nullptr: the self-search).
template <typename T>
void tree_search(const std::vector<T>& refs, std::size_t n_ref, const std::vector<T>* queries, std::size_t n_query,
                 std::size_t dim, int metric, std::size_t k_eff, bool use_openmp, std::size_t leaf,
                 std::vector<T>& dist, std::vector<std::size_t>& idx) {
    const std::size_t rows = queries ? n_query : n_ref;
    dist.assign(rows * k_eff, T(-1));
    idx.assign(rows * k_eff, 7);
    ka::knn_tree_search<T>(refs.data(), n_ref, queries ? queries->data() : nullptr, n_query, dim,
                           metric == 1 ? ka::Metric::MANHATTAN : ka::Metric::EUCLIDEAN, k_eff, use_openmp, dist.data(),
                           idx.data(), leaf);
}

template <typename T>
class KnnTree : public ::testing::Test {};
using Precisions = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(KnnTree, Precisions);

// The self-search and the query search against the brute-force sort on
// every shape, dimensions 1, 2, 3 and 8, both metrics, k from 1 to beyond
// the cloud, leaves of 1 point (deepest tree), 3, the default and one leaf
// holding the whole cloud (measured in several passes), on a team of one and
// of four threads.
TYPED_TEST(KnnTree, MatchesBruteForceSortOnEveryCloud) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    omp_set_num_threads(4);
    const std::size_t n = 260;
    const std::size_t n_query = 90;
    std::vector<T> dist;
    std::vector<std::size_t> idx;
    std::uint64_t seed = 1;
    for (Shape shape : kShapes) {
        for (std::size_t dim : {1, 2, 3, 8}) {
            const std::vector<T> pts = make_cloud<T>(shape, n, dim, ++seed);
            ka::check_span_shape(std::span<const T>(pts), n, dim, "points");
            for (bool outside : {false, true}) {
                // Inside: fresh points of the same shape (for coincident
                // shapes, copies of reference points); outside: beyond the box.
                const std::vector<T> queries =
                    make_cloud<T>(shape, n_query, dim, outside ? 1000 + seed : seed, outside);
                ka::check_span_shape(std::span<const T>(queries), n_query, dim, "queries");
                for (int metric : {0, 1}) {
                    SCOPED_TRACE(std::string(shape_name(shape)) + " dim " + std::to_string(dim) + " metric " +
                                 std::to_string(metric) + (outside ? " queries outside" : " queries inside"));
                    const Sorted<T> self_sorted =
                        outside ? Sorted<T>{} : sort_all(metric, pts.data(), n, pts.data(), n, dim, true);
                    const Sorted<T> query_sorted = sort_all(metric, pts.data(), n, queries.data(), n_query, dim, false);
                    for (std::size_t k : {std::size_t(1), std::size_t(6), n - 1, n + 5}) {
                        for (std::size_t leaf : {std::size_t(1), std::size_t(3), std::size_t(0), std::size_t(1000)}) {
                            for (bool omp : {false, true}) {
                                SCOPED_TRACE("k " + std::to_string(k) + " leaf " + std::to_string(leaf) +
                                             (omp ? " 4 threads" : " 1 thread"));
                                if (!outside) {
                                    const std::size_t k_eff = std::min(k, n - 1);
                                    tree_search<T>(pts, n, nullptr, n, dim, metric, k_eff, omp, leaf, dist, idx);
                                    expect_prefix(self_sorted, dist, idx, n, k_eff);
                                }
                                const std::size_t k_eff = std::min(k, n);
                                tree_search<T>(pts, n, &queries, n_query, dim, metric, k_eff, omp, leaf, dist, idx);
                                expect_prefix(query_sorted, dist, idx, n_query, k_eff);
                                if (::testing::Test::HasFatalFailure()) {
                                    omp_set_num_threads(saved);
                                    return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

// KNNComputer hands low-dimensional Euclidean and Manhattan searches over
// larger clouds to the tree; the result stays the brute-force sort, on 1, 3
// and 8 threads (team sizes that differ in how rows are shared out).
TYPED_TEST(KnnTree, ComputerResultsOnLargerCloudsMatchBruteForce) {
    using T = TypeParam;
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    struct Case {
        Shape shape;
        std::size_t n, dim, k;
    };
    const Case cases[] = {{Shape::UNIFORM, 3000, 2, 10},   {Shape::LATTICE, 2500, 3, 12},
                          {Shape::TEN_VALUES, 2000, 3, 9}, {Shape::CLUSTERED, 1500, 4, 5},
                          {Shape::IDENTICAL, 1200, 1, 4},  {Shape::FLAT_COORDINATE, 3000, 5, 30}};
    for (const Case& c : cases) {
        const std::vector<T> pts = make_cloud<T>(c.shape, c.n, c.dim, 77);
        const std::vector<T> queries = make_cloud<T>(c.shape, 300, c.dim, 78);
        for (int metric : {0, 1}) {
            SCOPED_TRACE(std::string(shape_name(c.shape)) + " metric " + std::to_string(metric));
            const Sorted<T> self_sorted = sort_all(metric, pts.data(), c.n, pts.data(), c.n, c.dim, true);
            const Sorted<T> query_sorted = sort_all(metric, pts.data(), c.n, queries.data(), 300, c.dim, false);
            typename ka::KNNComputer<T>::Config config;
            config.k = c.k;
            config.metric = static_cast<typename ka::KNNComputer<T>::Config::Metric>(metric);
            const ka::KNNComputer<T> knn(config);
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                omp_set_num_threads(threads);
                const auto r = knn.compute(std::span<const T>(pts), c.n, c.dim);
                ASSERT_EQ(r.k, c.k);
                expect_prefix(self_sorted, r.distances, r.indices, c.n, c.k);
                const auto rq =
                    knn.compute_query(std::span<const T>(pts), c.n, std::span<const T>(queries), 300, c.dim);
                ASSERT_EQ(rq.k, c.k);
                expect_prefix(query_sorted, rq.distances, rq.indices, 300, c.k);
            }
        }
    }
    omp_set_num_threads(saved);
}

// The sparse k-NN graph and the exported kelvo_knn_* functions reach the
// tree through KNNComputer: their rows are the brute-force sort too.
TEST(KnnTreeUsers, SparseGraphAndExportedFunctions) {
    const std::size_t n = 2000, dim = 3, k = 7;
    const std::vector<double> pts = make_cloud<double>(Shape::LATTICE, n, dim, 31);
    const Sorted<double> want = sort_all(0, pts.data(), n, pts.data(), n, dim, true);
    ka::SparseDistanceMatrixComputer<double>::Config sc;
    sc.k = k;
    sc.mode = ka::SparseDistanceMatrixComputer<double>::Config::Mode::KNN;
    const auto graph = ka::SparseDistanceMatrixComputer<double>(sc).compute(std::span<const double>(pts), n, dim);
    ASSERT_EQ(graph.row_ptr.size(), n + 1);
    ASSERT_EQ(graph.row_ptr[n], n * k);
    expect_prefix(want, graph.values, graph.columns, n, k);

    std::vector<double> dist(n * k);
    std::vector<std::uint64_t> idx(n * k);
    kelvo_knn_f64(pts.data(), n, dim, k, dist.data(), idx.data());
    expect_prefix(want, dist, std::vector<std::size_t>(idx.begin(), idx.end()), n, k);

    const std::vector<float> narrow(pts.begin(), pts.end());  // small integers: exact in float
    const Sorted<float> want_f = sort_all(0, narrow.data(), n, narrow.data(), n, dim, true);
    std::vector<float> dist_f(n * k);
    kelvo_knn_f32(narrow.data(), n, dim, k, dist_f.data(), idx.data());
    expect_prefix(want_f, dist_f, std::vector<std::size_t>(idx.begin(), idx.end()), n, k);
}

// A box whose bound equals the k-th distance exactly may still hold a
// candidate with a smaller index at that distance: on a line of equally
// spaced points every row's last entries tie with points on the far side,
// and the smaller index must win whichever side the tree searches first.
TEST(KnnTreeTies, EqualBoundsStillAdmitSmallerIndices) {
    const std::size_t n = 1024;
    std::vector<double> line(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A permutation of 0 .. n - 1, so that neighbours in space have
        // indices on both sides of each other.
        line[i] = static_cast<double>((i * 389) % n);
    }
    const Sorted<double> want = sort_all(0, line.data(), n, line.data(), n, 1, true);
    std::vector<double> dist;
    std::vector<std::size_t> idx;
    for (std::size_t k : {1, 2, 3, 4, 5}) {
        for (std::size_t leaf : {1, 2, 5}) {
            SCOPED_TRACE("k " + std::to_string(k) + " leaf " + std::to_string(leaf));
            tree_search<double>(line, n, nullptr, n, 1, 0, k, true, leaf, dist, idx);
            expect_prefix(want, dist, idx, n, k);
        }
    }
}

// Squared sums that differ while their roots agree: the order is decided
// after the root, by index, so a search that compared squared sums would
// list the wrong point first.
TEST(KnnTreeTies, SquaresThatDifferButRootsThatAgree) {
    float x = 0, e = 0;
    for (int i = 0; i < 100000 && x == 0; ++i) {
        const float xi = 1000.0f + 0.013f * static_cast<float>(i);
        for (float ei : {0.25f, 0.125f, 0.5f}) {
            const float near = 0.0f + xi * xi;
            if (near != near + ei * ei && std::sqrt(near) == std::sqrt(near + ei * ei)) {
                x = xi;
                e = ei;
                break;
            }
        }
    }
    ASSERT_NE(x, 0.0f);
    // The origin (index n - 1) among points far away, two of them with the
    // same root: (x, e) at index 3 (larger square) and (x, 0) at index n - 5.
    const std::size_t n = 400;
    std::vector<float> pts(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        pts[2 * i] = 5000.0f + 7.0f * static_cast<float>(i);
        pts[2 * i + 1] = -3000.0f;
    }
    pts[2 * (n - 1)] = 0.0f;
    pts[2 * (n - 1) + 1] = 0.0f;
    pts[2 * 3] = x;
    pts[2 * 3 + 1] = e;
    pts[2 * (n - 5)] = x;
    pts[2 * (n - 5) + 1] = 0.0f;
    std::vector<float> dist;
    std::vector<std::size_t> idx;
    for (std::size_t leaf : {1, 4, 0}) {
        for (int metric : {0, 1}) {
            const Sorted<float> want = sort_all(metric, pts.data(), n, pts.data(), n, 2, true);
            tree_search<float>(pts, n, nullptr, n, 2, metric, 2, true, leaf, dist, idx);
            expect_prefix(want, dist, idx, n, 2);
            if (metric == 0) {
                EXPECT_EQ(idx[2 * (n - 1)], 3u);
                EXPECT_EQ(idx[2 * (n - 1) + 1], n - 5);
                EXPECT_EQ(dist[2 * (n - 1)], dist[2 * (n - 1) + 1]);
            }
        }
    }
}

// Coincident points in large groups: every row is the smallest other indices
// of its group, whether the group fills one leaf or is spread over several
// nodes by the splits of a mixed parent.
TEST(KnnTreeTies, CoincidentGroupsListTheirSmallestIndices) {
    const std::size_t n = 5000, dim = 2;
    std::vector<double> pts(n * dim);
    std::mt19937_64 rng(5);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t group = rng() % 3;  // three points, unevenly interleaved
        pts[i * dim] = static_cast<double>(group);
        pts[i * dim + 1] = group == 2 ? 0.5 : 0.0;
    }
    const Sorted<double> want = sort_all(0, pts.data(), n, pts.data(), n, dim, true);
    std::vector<double> dist;
    std::vector<std::size_t> idx;
    for (std::size_t k : {1, 10, 2000}) {
        for (std::size_t leaf : {1, 0}) {
            SCOPED_TRACE("k " + std::to_string(k) + " leaf " + std::to_string(leaf));
            tree_search<double>(pts, n, nullptr, n, dim, 0, k, true, leaf, dist, idx);
            expect_prefix(want, dist, idx, n, k);
        }
    }
}

}  // namespace
