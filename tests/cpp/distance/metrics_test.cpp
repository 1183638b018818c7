// Metric classes and free per-pair functions.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/metrics.hpp"
#include "reference.hpp"

namespace ka = kelvo::algorithms;

namespace {

// Wraps a vector as a read-only span and deduces T from it, so each compute call below takes the
// span overloads without spelling out the element type.
template <typename T>
std::span<const T> sp(const std::vector<T>& v) {
    return std::span<const T>(v);
}

// Hand cases with exact answers: the 3-4-5 triangle gives 5, and Manhattan |1-4| + |2-0| + 0 gives
// 5. Cosine distance gives 1 for orthogonal vectors, 2 for opposite ones and 0 for parallel ones
// of different length.
TEST(Metrics, HandExamples) {
    const std::vector<float> o = {0, 0}, p = {3, 4};
    EXPECT_EQ(ka::EuclideanMetric<float>().compute(sp(o), sp(p)), 5.0f);
    EXPECT_EQ(ka::EuclideanMetric<float>::compute_simd(sp(o), sp(p)), 5.0f);
    const std::vector<double> a = {1, 2, 3}, b = {4, 0, 3};
    EXPECT_EQ(ka::ManhattanMetric<double>().compute(sp(a), sp(b)), 5.0);
    const std::vector<float> x = {1, 0}, y = {0, 1}, mx = {-1, 0}, x2 = {2, 0};
    const ka::CosineMetric<float> cos;
    EXPECT_EQ(cos.compute(sp(x), sp(y)), 1.0f);
    EXPECT_EQ(cos.compute(sp(x), sp(mx)), 2.0f);
    EXPECT_EQ(cos.compute(sp(x), sp(x2)), 0.0f);
    // Codes without a metric (and Chebyshev's, where a configuration has none)
    // select Euclidean.
    EXPECT_EQ(ka::point_distance(p.data(), o.data(), 2, ka::metric_from_code(7, false)), 5.0f);
    EXPECT_EQ(ka::metric_from_code(3, false), ka::Metric::EUCLIDEAN);
    EXPECT_EQ(ka::metric_from_code(3, true), ka::Metric::CHEBYSHEV);
    // Code 1 selects Manhattan, so the same pair gives 3 + 4 = 7 where Euclidean gave 5.
    EXPECT_EQ(ka::point_distance(p.data(), o.data(), 2, ka::metric_from_code(1, false)), 7.0f);
}

// The layers disagree on degenerate input. The float and double classes give 1 for a zero pair,
// while the long double class and the free function give 0. For the tiny vector against x, the
// class sees parallel vectors (0), but the free function gives 1, the same as the zero vector
// against x.
TEST(Metrics, CosineLayersDifferOnZeroAndTinyVectors) {
    const std::vector<float> z = {0, 0}, tiny = {1e-6f, 0}, x = {1, 0};
    EXPECT_EQ(ka::CosineMetric<float>().compute(sp(z), sp(z)), 1.0f);
    EXPECT_EQ(ka::CosineMetric<double>().compute(std::span<const double>(std::vector<double>{0, 0}),
                                                 std::span<const double>(std::vector<double>{0, 0})),
              1.0);
    const std::vector<long double> zl = {0, 0};
    EXPECT_EQ(ka::CosineMetric<long double>().compute(sp(zl), sp(zl)), 0.0L);
    EXPECT_EQ(ka::cosine_distance(z.data(), z.data(), 2), 0.0f);
    EXPECT_EQ(ka::cosine_distance(z.data(), x.data(), 2), 1.0f);
    EXPECT_EQ(ka::CosineMetric<float>().compute(sp(tiny), sp(x)), 0.0f);
    EXPECT_EQ(ka::cosine_distance(tiny.data(), x.data(), 2), 1.0f);
    // Empty vectors.
    EXPECT_EQ(ka::EuclideanMetric<double>().compute({}, {}), 0.0);
    EXPECT_EQ(ka::ManhattanMetric<double>().compute({}, {}), 0.0);
    EXPECT_EQ(ka::CosineMetric<double>().compute({}, {}), 1.0);
    EXPECT_EQ(ka::CosineMetric<long double>().compute({}, {}), 0.0L);
}

// The dimensions 1, 5, 16, 17 and 33 fall on both sides of 8, 16 and 32. Each consecutive pair of
// the 8 rows is compared with the reference for its own layer: ref::manhattan with 16 for the
// float class, 8 for the double class and 0 for the free function, and cosine_norms for the class
// but cosine_sums for the free function.
TEST(Metrics, ClassesMatchReferencesBitForBit) {
    for (std::size_t dim : {1, 5, 16, 17, 33}) {
        const auto pts = ref::cloud<float>(8, dim, dim);
        const auto ptd = ref::cloud<double>(8, dim, dim);
        for (std::size_t i = 0; i + 1 < 8; ++i) {
            const std::span<const float> a(pts.data() + i * dim, dim), b(pts.data() + (i + 1) * dim, dim);
            EXPECT_TRUE(ref::same_bits(ka::ManhattanMetric<float>().compute(a, b),
                                       ref::manhattan(a.data(), b.data(), dim, 16)));
            EXPECT_TRUE(
                ref::same_bits(ka::EuclideanMetric<float>().compute(a, b), ref::euclidean(a.data(), b.data(), dim)));
            EXPECT_TRUE(
                ref::same_bits(ka::CosineMetric<float>().compute(a, b), ref::cosine_norms(a.data(), b.data(), dim)));
            EXPECT_TRUE(ref::same_bits(ka::manhattan_distance(a.data(), b.data(), dim),
                                       ref::manhattan(a.data(), b.data(), dim, 0)));
            const std::span<const double> c(ptd.data() + i * dim, dim), d(ptd.data() + (i + 1) * dim, dim);
            EXPECT_TRUE(ref::same_bits(ka::ManhattanMetric<double>().compute(c, d),
                                       ref::manhattan(c.data(), d.data(), dim, 8)));
            EXPECT_TRUE(ref::same_bits(ka::cosine_distance(c.data(), d.data(), dim),
                                       ref::cosine_sums(c.data(), d.data(), dim)));
        }
    }
}

// Mismatched lengths throw invalid_argument with this exact message, and an infinite coordinate is
// also rejected with invalid_argument.
TEST(Metrics, PairChecks) {
    const std::vector<double> a2 = {1, 2}, b3 = {1, 2, 3};
    try {
        ka::EuclideanMetric<double>().compute(sp(a2), sp(b3));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "distance vectors must have matching dimensions");
    }
    const std::vector<double> inf2 = {1, std::numeric_limits<double>::infinity()};
    EXPECT_THROW(ka::ManhattanMetric<double>().compute(sp(a2), sp(inf2)), std::invalid_argument);
}

// With n = 0 the result is empty and with one point it is {0}. With dim 0, the 2 x 2 result is all
// zeros for both distances, while cosine keeps 0 on the diagonal and puts 1 off it. The value 3e9
// in one dimension exceeds the safe range and throws before any distance is computed.
TEST(Metrics, ComputeMatrix) {
    const ka::EuclideanMetric<float> euc;
    EXPECT_TRUE(euc.compute_matrix({}, 0, 3).empty());
    const std::vector<float> one = {1, 2};
    EXPECT_EQ(euc.compute_matrix(sp(one), 1, 2), std::vector<float>{0});
    EXPECT_EQ(euc.compute_matrix({}, 2, 0), std::vector<float>(4, 0.0f));
    EXPECT_EQ(ka::ManhattanMetric<float>().compute_matrix({}, 2, 0), std::vector<float>(4, 0.0f));
    EXPECT_EQ(ka::CosineMetric<float>().compute_matrix({}, 2, 0), (std::vector<float>{0, 1, 1, 0}));
    const std::vector<float> far = {3e9f};
    try {
        euc.compute_matrix(sp(far), 1, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "points values exceed safe distance range");
    }
    const auto pts = ref::cloud<double>(40, 7, 1);
    const auto m = ka::ManhattanMetric<double>().compute_matrix(sp(pts), 40, 7);
    for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t j = 0; j < 40; ++j) {
            // The reference always takes the lower index first, so m[i][j] and m[j][i] must carry
            // identical bits, and the diagonal must be exactly 0.
            const double want =
                i == j ? 0.0 : ref::manhattan(pts.data() + std::min(i, j) * 7, pts.data() + std::max(i, j) * 7, 7, 8);
            ASSERT_TRUE(ref::same_bits(m[i * 40 + j], want));
        }
    }
}

// A metric whose distance throws: the exception raised inside the parallel
// loop reaches the caller instead of terminating the process.
class Throwing : public ka::EuclideanMetric<double> {
public:
    // Delegates to the Euclidean distance, except that any pair whose first coordinate is 13 in
    // either point throws.
    double compute(std::span<const double> a, std::span<const double> b) const override {
        if (a[0] == 13.0 || b[0] == 13.0) {
            throw std::runtime_error("unlucky row");
        }
        return ka::EuclideanMetric<double>::compute(a, b);
    }
};

// Points 0 to 199 on a line put the value 13 at point 13, so some pair inside the parallel loop
// throws. The saved thread count is restored once the exception has been checked.
TEST(Metrics, ExceptionInsideTheParallelLoopReachesTheCaller) {
    std::vector<double> pts(200);
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = static_cast<double>(i);
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    omp_set_num_threads(4);
    try {
        Throwing().compute_matrix(sp(pts), 200, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unlucky row");
    }
    omp_set_num_threads(saved);
}

}  // namespace
