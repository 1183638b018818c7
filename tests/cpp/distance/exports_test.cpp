// Exported C functions: results, canary bytes after the outputs, messages
// and untouched outputs on failure.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/distance_matrix.hpp"
#include "distance/exports.hpp"
#include "distance/knn.hpp"
#include "reference.hpp"

namespace {

constexpr unsigned char kCanary = 0xA5;
constexpr std::size_t kGuard = 64;

/// A buffer of `count` elements followed (and preceded) by canary bytes.
template <typename T>
class Guarded {
public:
    explicit Guarded(std::size_t count) : count_(count), bytes_(count * sizeof(T) + 2 * kGuard) {
        std::memset(bytes_.data(), kCanary, bytes_.size());
    }
    T* data() { return reinterpret_cast<T*>(bytes_.data() + kGuard); }
    T at(std::size_t i) const {
        T v;
        std::memcpy(&v, bytes_.data() + kGuard + i * sizeof(T), sizeof(T));
        return v;
    }
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (bytes_[i] != kCanary || bytes_[kGuard + count_ * sizeof(T) + i] != kCanary) {
                return false;
            }
        }
        return true;
    }
    bool untouched() const {
        for (unsigned char b : bytes_) {
            if (b != kCanary) return false;
        }
        return true;
    }

private:
    std::size_t count_;
    std::vector<unsigned char> bytes_;
};

std::string error_of(auto&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(Exports, LineExample) {
    const std::vector<double> line = {0, 1, 3};
    Guarded<double> d(3);
    Guarded<std::uint64_t> idx(3);
    kelvo_knn_f64(line.data(), 3, 1, 1, d.data(), idx.data());
    EXPECT_EQ(d.at(0), 1.0);
    EXPECT_EQ(d.at(1), 1.0);
    EXPECT_EQ(d.at(2), 2.0);
    EXPECT_EQ(idx.at(0), 1u);
    EXPECT_EQ(idx.at(1), 0u);
    EXPECT_EQ(idx.at(2), 1u);
    EXPECT_TRUE(d.guards_intact());
    EXPECT_TRUE(idx.guards_intact());
    Guarded<double> m(9);
    kelvo_pairwise_distances_f64(line.data(), 3, 1, m.data());
    const double want[] = {0, 1, 3, 1, 0, 2, 3, 2, 0};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(m.at(i), want[i]);
    EXPECT_TRUE(m.guards_intact());
}

TEST(Exports, RandomCloudsMatchReferencesAndStayInBounds) {
    for (std::size_t n : {2, 5, 37, 100}) {
        for (std::size_t dim : {1, 3, 20}) {
            const auto pf = ref::cloud<float>(n, dim, n + dim);
            Guarded<float> m(n * n);
            kelvo_pairwise_distances_f32(pf.data(), n, dim, m.data());
            EXPECT_TRUE(m.guards_intact());
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    const float want = i == j ? 0.0f : ref::euclidean(pf.data() + i * dim, pf.data() + j * dim, dim);
                    ASSERT_TRUE(ref::same_bits(m.at(i * n + j), want));
                }
            }
            for (std::size_t k : {1, 4, 1000}) {
                const std::size_t ke = std::min(k, n - 1);
                Guarded<float> d(n * ke);
                Guarded<std::uint64_t> idx(n * ke);
                kelvo_knn_f32(pf.data(), n, dim, k, d.data(), idx.data());
                EXPECT_TRUE(d.guards_intact());
                EXPECT_TRUE(idx.guards_intact());
                for (std::size_t i = 0; i < n; ++i) {
                    for (std::size_t e = 0; e < ke; ++e) {
                        const std::size_t j = idx.at(i * ke + e);
                        ASSERT_NE(j, i);
                        ASSERT_TRUE(ref::same_bits(d.at(i * ke + e),
                                                   ref::euclidean(pf.data() + i * dim, pf.data() + j * dim, dim)));
                        if (e > 0) {
                            const float prev = d.at(i * ke + e - 1);
                            ASSERT_TRUE(prev < d.at(i * ke + e) ||
                                        (prev == d.at(i * ke + e) && idx.at(i * ke + e - 1) < j));
                        }
                    }
                }
            }
        }
    }
}

// The exported matrix writes straight into the caller's buffer; its bits are
// those of DistanceMatrixComputer::compute with the exported configuration,
// on both sides of the row-block and panel sizes and of the dimension from
// which pairs are mirrored, on one and on several threads.
template <typename T>
void check_export_matches_class(void (*exported)(const T*, std::size_t, std::size_t, T*)) {
    using kelvo::algorithms::DistanceMatrixComputer;
    typename DistanceMatrixComputer<T>::Config config;
    config.metric = DistanceMatrixComputer<T>::Config::Metric::EUCLIDEAN;
    config.use_simd = true;
    config.use_openmp = true;
    config.block_size = 64;
    const DistanceMatrixComputer<T> computer(config);
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    for (std::size_t n : {1, 63, 64, 65, 130, 700}) {
        for (std::size_t dim : {1, 16, 33, 40}) {
            const auto pts = ref::cloud<T>(n, dim, 31 * n + dim);
            for (int threads : {1, 4}) {
                omp_set_num_threads(threads);
                const std::vector<T> want = computer.compute(std::span<const T>(pts), n, dim);
                Guarded<T> got(n * n);
                exported(pts.data(), n, dim, got.data());
                EXPECT_TRUE(got.guards_intact());
                for (std::size_t e = 0; e < n * n; ++e) {
                    ASSERT_TRUE(ref::same_bits(got.at(e), want[e]))
                        << "n " << n << " dim " << dim << " threads " << threads << " entry " << e;
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

TEST(Exports, PairwiseDistancesEqualTheClassBitForBit) {
    check_export_matches_class<float>(&kelvo_pairwise_distances_f32);
    check_export_matches_class<double>(&kelvo_pairwise_distances_f64);
}

// The exported neighbour tables are written straight into the caller's
// buffers; their bits are those of KNNComputer::compute_brute_force with the
// exported configuration and those of a brute-force sort of every pair by
// (distance, index), on every search the dispatch can pick (k-d tree,
// symmetric search behind row locks and in rounds, tiled search), on random
// clouds and on copies of a few points (ties everywhere).
template <typename T>
void check_knn_export(void (*exported)(const T*, std::size_t, std::size_t, std::size_t, T*, std::uint64_t*)) {
    using kelvo::algorithms::KNNComputer;
    typename KNNComputer<T>::Config config;
    config.k = 0;
    config.use_openmp = true;
    const int saved = omp_get_max_threads();
    struct Case {
        std::size_t n, dim, k;
    };
    const Case cases[] = {{700, 3, 10}, {300, 16, 5}, {300, 16, 40}, {200, 2, 7}, {50, 9, 1000}};
    for (const Case& c : cases) {
        for (bool copies : {false, true}) {
            auto pts = ref::cloud<T>(c.n, c.dim, 7 * c.n + c.dim);
            if (copies) {
                for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = pts[(i / c.dim % 6) * c.dim + i % c.dim];
            }
            const std::size_t ke = std::min(c.k, c.n - 1);
            // Brute force: every other point sorted by (distance, index).
            std::vector<std::uint64_t> want_idx;
            std::vector<T> want_dist;
            for (std::size_t i = 0; i < c.n; ++i) {
                std::vector<std::pair<T, std::size_t>> row;
                for (std::size_t j = 0; j < c.n; ++j) {
                    if (j != i)
                        row.emplace_back(ref::euclidean(pts.data() + i * c.dim, pts.data() + j * c.dim, c.dim), j);
                }
                std::sort(row.begin(), row.end());
                for (std::size_t e = 0; e < ke; ++e) {
                    want_dist.push_back(row[e].first);
                    want_idx.push_back(row[e].second);
                }
            }
            config.k = c.k;
            for (int threads : {1, 2, 4}) {
                omp_set_num_threads(threads);
                SCOPED_TRACE("n " + std::to_string(c.n) + " dim " + std::to_string(c.dim) + " k " +
                             std::to_string(c.k) + (copies ? " copies" : "") + " threads " + std::to_string(threads));
                const auto result = KNNComputer<T>(config).compute_brute_force(std::span<const T>(pts), c.n, c.dim);
                Guarded<T> d(c.n * ke);
                Guarded<std::uint64_t> idx(c.n * ke);
                exported(pts.data(), c.n, c.dim, c.k, d.data(), idx.data());
                EXPECT_TRUE(d.guards_intact());
                EXPECT_TRUE(idx.guards_intact());
                for (std::size_t e = 0; e < c.n * ke; ++e) {
                    ASSERT_EQ(idx.at(e), result.indices[e]) << "entry " << e;
                    ASSERT_TRUE(ref::same_bits(d.at(e), result.distances[e])) << "entry " << e;
                    ASSERT_EQ(idx.at(e), want_idx[e]) << "entry " << e;
                    ASSERT_TRUE(ref::same_bits(d.at(e), want_dist[e])) << "entry " << e;
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

TEST(Exports, NeighbourTablesEqualTheClassAndABruteForceSort) {
    check_knn_export<float>(&kelvo_knn_f32);
    check_knn_export<double>(&kelvo_knn_f64);
}

// Output buffers that overlap the input (or each other) would be written
// while the input is still read: the tables then come from library memory,
// computed from the unchanged input, and are copied out at the end (the
// indices after the distances).
TEST(Exports, NeighbourTablesIntoBuffersOverlappingTheInput) {
    const std::size_t n = 400;
    const std::size_t dim = 3;
    const std::size_t k = 4;
    const auto pts = ref::cloud<double>(n, dim, 8);
    std::vector<double> want_d(n * k);
    std::vector<std::uint64_t> want_i(n * k);
    kelvo_knn_f64(pts.data(), n, dim, k, want_d.data(), want_i.data());
    // The points inside the distance buffer, at its start and its end.
    for (std::size_t offset : {std::size_t(0), n * k - n * dim}) {
        std::vector<double> buf(n * k, -1.0);
        std::copy(pts.begin(), pts.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
        std::vector<std::uint64_t> idx(n * k);
        kelvo_knn_f64(buf.data() + offset, n, dim, k, buf.data(), idx.data());
        EXPECT_EQ(ref::first_difference(buf, want_d), -1) << "offset " << offset;
        EXPECT_EQ(idx, want_i) << "offset " << offset;
    }
    // The points inside the index buffer (bytes of doubles as uint64 slots).
    std::vector<std::uint64_t> idx(n * k);
    std::memcpy(idx.data() + 1, pts.data(), pts.size() * sizeof(double));
    std::vector<double> d(n * k);
    kelvo_knn_f64(reinterpret_cast<const double*>(idx.data() + 1), n, dim, k, d.data(), idx.data());
    EXPECT_EQ(ref::first_difference(d, want_d), -1);
    EXPECT_EQ(idx, want_i);
    // Distances and indices sharing one buffer: the indices, copied last, win.
    std::vector<std::uint64_t> shared(n * k);
    kelvo_knn_f64(pts.data(), n, dim, k, reinterpret_cast<double*>(shared.data()), shared.data());
    EXPECT_EQ(shared, want_i);
}

// The exported functions are reentrant: plain threads (each on a team of
// one OpenMP thread, so that the ThreadSanitizer build sees every access)
// write their own tables at once, through each kind of search, with the
// bits of a call made alone.
TEST(ExportsConcurrency, NeighbourTablesFromSeveralThreadsAtOnce) {
    struct Case {
        std::size_t n, dim, k;
    };
    // The tree, the symmetric search, the tiled search.
    const Case cases[] = {{600, 3, 8}, {200, 12, 6}, {150, 12, 40}};
    constexpr int kThreads = 6;
    std::vector<std::vector<double>> pts(kThreads);
    std::vector<std::vector<double>> want(kThreads);
    std::vector<std::vector<double>> got(kThreads);
    std::vector<std::vector<std::uint64_t>> idx(kThreads);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    for (int t = 0; t < kThreads; ++t) {
        const Case& c = cases[t % 3];
        pts[t] = ref::cloud<double>(c.n, c.dim, 40 + t);
        want[t].resize(c.n * c.k);
        idx[t].resize(c.n * c.k);
        kelvo_knn_f64(pts[t].data(), c.n, c.dim, c.k, want[t].data(), idx[t].data());
        got[t].assign(c.n * c.k, -1.0);
    }
    omp_set_num_threads(saved);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            omp_set_num_threads(1);
            const Case& c = cases[t % 3];
            std::vector<std::uint64_t> mine(c.n * c.k);
            kelvo_knn_f64(pts[t].data(), c.n, c.dim, c.k, got[t].data(), mine.data());
            if (mine != idx[t]) got[t].clear();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ref::first_difference(got[t], want[t]), -1) << "thread " << t;
    }
}

// An output buffer that overlaps the input is written only after the whole
// matrix has been computed from the unchanged input.
TEST(Exports, PairwiseDistancesIntoABufferOverlappingTheInput) {
    const std::size_t n = 90;
    const std::size_t dim = 7;
    const auto pts = ref::cloud<double>(n, dim, 5);
    std::vector<double> want(n * n);
    kelvo_pairwise_distances_f64(pts.data(), n, dim, want.data());
    for (std::size_t offset : {std::size_t(0), std::size_t(100), n * n - n * dim}) {
        std::vector<double> buf(n * n, -1.0);
        std::copy(pts.begin(), pts.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
        kelvo_pairwise_distances_f64(buf.data() + offset, n, dim, buf.data());
        for (std::size_t e = 0; e < n * n; ++e) {
            ASSERT_TRUE(ref::same_bits(buf[e], want[e])) << "offset " << offset << " entry " << e;
        }
    }
}

// The input is validated in full before the first store: a bad value in the
// last row of a matrix large enough for many row blocks leaves the output
// untouched.
TEST(Exports, PairwiseDistancesValidateEveryValueBeforeWriting) {
    const std::size_t n = 300;
    const std::size_t dim = 3;
    auto pts = ref::cloud<float>(n, dim, 9);
    Guarded<float> out(n * n);
    pts[n * dim - 1] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(error_of([&] { kelvo_pairwise_distances_f32(pts.data(), n, dim, out.data()); }),
              "points values must be finite");
    EXPECT_TRUE(out.untouched());
    pts[n * dim - 1] = 3.0e9f;
    EXPECT_EQ(error_of([&] { kelvo_pairwise_distances_f32(pts.data(), n, dim, out.data()); }),
              "points values exceed safe distance range");
    EXPECT_TRUE(out.untouched());
}

// A count no buffer can hold (2^58 doubles) is not written into the given
// pointer: allocating the matrix fails first, as for every impossible size.
TEST(Exports, PairwiseDistancesOfAnImpossibleCountFailToAllocate) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer build aborts on a failed allocation instead of throwing std::bad_alloc";
#endif
    Guarded<double> out(8);
    EXPECT_THROW(kelvo_pairwise_distances_f64(nullptr, std::size_t(1) << 29, 0, out.data()), std::bad_alloc);
    EXPECT_TRUE(out.untouched());
}

TEST(Exports, EdgeSizes) {
    // n = 0: nothing written, every pointer may be null.
    EXPECT_NO_THROW(kelvo_pairwise_distances_f32(nullptr, 0, 3, nullptr));
    EXPECT_NO_THROW(kelvo_knn_f64(nullptr, 0, 3, 5, nullptr, nullptr));
    // n = 1: k_eff = 0, null outputs accepted.
    const float one[] = {1.0f, 2.0f};
    EXPECT_NO_THROW(kelvo_knn_f32(one, 1, 2, 3, nullptr, nullptr));
    // dim = 0 with a null point pointer.
    Guarded<double> d(3 * 2);
    Guarded<std::uint64_t> idx(3 * 2);
    kelvo_knn_f64(nullptr, 3, 0, 2, d.data(), idx.data());
    const std::uint64_t want[] = {1, 2, 0, 2, 0, 1};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(idx.at(i), want[i]);
        EXPECT_EQ(d.at(i), 0.0);
    }
    EXPECT_TRUE(d.guards_intact());
    // n = 4, k = 10: rows of 3.
    const float four[] = {0, 1, 2, 3};
    Guarded<float> d4(12);
    Guarded<std::uint64_t> i4(12);
    kelvo_knn_f32(four, 4, 1, 10, d4.data(), i4.data());
    EXPECT_TRUE(d4.guards_intact());
    EXPECT_TRUE(i4.guards_intact());
    EXPECT_EQ(i4.at(11), 0u);  // point 3: 2, 1, 0
}

TEST(Exports, FailuresLeaveOutputsUntouched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> pts = {0, 1, nan, 3, 4, 5};
    const std::size_t big = std::size_t(1) << 33;
    Guarded<double> out(9);
    Guarded<double> d(6);
    Guarded<std::uint64_t> idx(6);
    struct Case {
        std::string message;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"C pairwise distance output size overflows size_t",
         [&] { kelvo_pairwise_distances_f64(pts.data(), big, 1, out.data()); }},
        {"C pairwise distance output pointer is null", [&] { kelvo_pairwise_distances_f64(nullptr, 2, 1, nullptr); }},
        {"C pairwise distance input size overflows size_t",
         [&] { kelvo_pairwise_distances_f64(pts.data(), 3, std::size_t(1) << 63, out.data()); }},
        // 3 * 2^62 values fit in size_t, their bytes do not: no such buffer exists.
        {"C pairwise distance input size overflows size_t",
         [&] { kelvo_pairwise_distances_f64(pts.data(), 3, std::size_t(1) << 62, out.data()); }},
        {"C pairwise distance input pointer is null", [&] { kelvo_pairwise_distances_f64(nullptr, 3, 1, out.data()); }},
        {"points values must be finite", [&] { kelvo_pairwise_distances_f64(pts.data(), 3, 2, out.data()); }},
        {"C KNN result size overflows size_t",
         [&] { kelvo_knn_f64(pts.data(), big * 4, 1, big, d.data(), idx.data()); }},
        {"C KNN distances output pointer is null", [&] { kelvo_knn_f64(pts.data(), 3, 2, 2, nullptr, idx.data()); }},
        {"C KNN indices output pointer is null", [&] { kelvo_knn_f64(pts.data(), 3, 2, 2, d.data(), nullptr); }},
        {"C KNN input size overflows size_t",
         [&] { kelvo_knn_f64(pts.data(), 3, std::size_t(1) << 63, 2, d.data(), idx.data()); }},
        {"C KNN input size overflows size_t",
         [&] { kelvo_knn_f64(pts.data(), 3, std::size_t(1) << 62, 2, d.data(), idx.data()); }},
        {"C KNN input pointer is null", [&] { kelvo_knn_f64(nullptr, 3, 2, 2, d.data(), idx.data()); }},
        {"points values must be finite", [&] { kelvo_knn_f64(pts.data(), 3, 2, 2, d.data(), idx.data()); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.call), c.message);
        EXPECT_TRUE(out.untouched()) << c.message;
        EXPECT_TRUE(d.untouched()) << c.message;
        EXPECT_TRUE(idx.untouched()) << c.message;
    }
    const std::vector<float> far = {3.0e9f, 0.0f};
    Guarded<float> df(2);
    Guarded<std::uint64_t> ix(2);
    EXPECT_EQ(error_of([&] { kelvo_knn_f32(far.data(), 2, 1, 1, df.data(), ix.data()); }),
              "points values exceed safe distance range");
    EXPECT_TRUE(df.untouched());
    EXPECT_TRUE(ix.untouched());
}

}  // namespace
