// Input checks: safe range, shapes, sizes and their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_error.hpp"
#include "distance/distance_checks.hpp"

namespace ka = kelvo::algorithms;

namespace {

using kelvo_test::errorOf;

// Each limit shrinks with the square root of dim. For float, dim 4 gives half the dim 1 value
// (2.1475e9 down to 1.0737e9) and dim 100 gives a tenth. The double cases are compared as a ratio
// because of their size.
TEST(DistanceChecks, SafeLimits) {
    // Independent values: 0.5 * sqrt(S / dim).
    EXPECT_NEAR(static_cast<double>(ka::safe_distance_limit<float>(1)), 2.1475e9, 1e5);
    EXPECT_NEAR(static_cast<double>(ka::safe_distance_limit<float>(4)), 1.0737e9, 1e5);
    EXPECT_NEAR(static_cast<double>(ka::safe_distance_limit<float>(100)), 2.1475e8, 1e4);
    EXPECT_NEAR(static_cast<double>(ka::safe_distance_limit<double>(1)) / 5.7896e76, 1.0, 1e-4);
    EXPECT_NEAR(static_cast<double>(ka::safe_distance_limit<double>(100)) / 5.7896e75, 1.0, 1e-4);
    // dim 0 returns the type's own maximum, widened to long double.
    EXPECT_EQ(ka::safe_distance_limit<double>(0), static_cast<long double>(std::numeric_limits<double>::max()));
    EXPECT_EQ(ka::safe_distance_limit<long double>(0), std::numeric_limits<long double>::max());
    // The invariant: dim squared differences of coordinates at +-limit
    // (the worst case) add up to a finite float.
    for (std::size_t dim : {1, 3, 1000, 100000}) {
        // With both coordinates at the limit and opposite signs, each squared difference is (2
        // lim)^2. For float at dim 1: d is about 4.295e9 and d*d about 1.845e19, still finite.
        const float lim = static_cast<float>(ka::safe_distance_limit<float>(dim));
        const float d = lim - (-lim);
        float s = 0;
        // The sum is taken in float, in order, one term at a time, so rounding matches a plain
        // accumulation loop.
        for (std::size_t k = 0; k < dim; ++k) s = s + d * d;
        EXPECT_TRUE(std::isfinite(s)) << dim;
    }
}

TEST(DistanceChecks, ValueTable) {
    struct Case {
        std::vector<float> values;
        std::size_t dim;
        const char* message;  // nullptr: passes
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 3.0e9 exceeds the dim-1 float limit of about 2.1475e9, and 3.0e8 exceeds the dim-100 limit
    // of about 2.1475e8. Values are checked in order and the first bad one sets the message, so
    // 1e30 before NaN reports range, and NaN before 1e30 reports finiteness. dim 0 allows any
    // finite value, even 3.0e38.
    const Case cases[] = {
        {{2.0e9f}, 1, nullptr},
        {{3.0e9f}, 1, "points values exceed safe distance range"},
        {{-3.0e9f}, 1, "points values exceed safe distance range"},
        {{3.0e8f}, 100, "points values exceed safe distance range"},
        {{2.0e8f}, 100, nullptr},
        {{1e30f, nan}, 2, "points values exceed safe distance range"},  // first value decides
        {{nan, 1e30f}, 2, "points values must be finite"},
        {{1.0f, inf}, 2, "points values must be finite"},
        {{-inf}, 1, "points values must be finite"},
        {{3.0e38f}, 0, nullptr},  // dim 0: every finite value
    };
    for (const Case& c : cases) {
        // errorOf returns the caught message. A call that does not throw is compared as "no
        // error", which is what a null message stands for here.
        const std::string got = errorOf<std::invalid_argument>(
            [&] { ka::check_distance_values(c.values.data(), c.values.size(), c.dim, "points"); });
        EXPECT_EQ(got, c.message ? c.message : "no error") << c.values[0] << " dim " << c.dim;
    }
    // A value exactly at the limit (as a long double) passes.
    const long double exact = ka::safe_distance_limit<double>(1);
    // The long double limit may not be representable as a double. Rounding could push it up past
    // the limit, so the pass case runs only when the rounded value does not exceed it.
    const double at = static_cast<double>(exact);
    if (static_cast<long double>(at) <= exact) {
        EXPECT_NO_THROW(ka::check_distance_values(&at, 1, 1, "points"));
    }
    // The next double above the limit, toward +1e300, must already be rejected.
    const double above = std::nextafter(static_cast<double>(exact), 1e300);
    EXPECT_THROW(ka::check_distance_values(&above, 1, 1, "points"), std::invalid_argument);
}

TEST(DistanceChecks, ShapesAndSizes) {
    const std::vector<double> four = {1, 2, 3, 4};
    const std::span<const double> v(four);
    // dim 0 examines nothing.
    EXPECT_NO_THROW(ka::check_span_shape(std::span<const double>(), 10, 0, "points"));
    // 2^32 * 2^32 = 2^64 does not fit a 64-bit size_t. The overflow is reported before the product
    // is compared with the span's 4 elements.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { ka::check_span_shape(v, std::size_t(1) << 32, std::size_t(1) << 32, "points"); }),
              "points shape overflows size_t");
    // 5 rows * 1 dim = 5 needed against 4 present. The message carries the label passed in.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ka::check_span_shape(v, 5, 1, "queries"); }),
              "queries span is smaller than rows * dim");
    const std::vector<double> tail = {1, 2, std::numeric_limits<double>::quiet_NaN()};
    // Only the first rows * dim = 2 values belong to the shape, so the NaN at index 2 is not
    // looked at.
    EXPECT_NO_THROW(ka::check_span_shape(std::span<const double>(tail), 2, 1, "points"));
    // A zero factor gives 0 even when the other factor is the largest size_t.
    EXPECT_EQ(ka::checked_size_product(std::numeric_limits<std::size_t>::max(), 0, "x"), 0u);
    EXPECT_EQ(ka::checked_size_product(3, 5, "x"), 15u);
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [] { ka::checked_size_product(std::size_t(1) << 32, std::size_t(1) << 32, "KNN result"); }),
              "KNN result size overflows size_t");
    // row_ptr has rows + 1 entries, so 0 rows needs 1 entry, and the largest size_t overflows when
    // 1 is added.
    EXPECT_EQ(ka::row_ptr_size(0), 1u);
    EXPECT_EQ(errorOf<std::invalid_argument>([] { ka::row_ptr_size(std::numeric_limits<std::size_t>::max()); }),
              "sparse row_ptr size overflows size_t");
}

TEST(DistanceChecks, VectorsAndResults) {
    const std::vector<float> a3 = {1, 2, 3}, b4 = {1, 2, 3, std::nanf("")};
    EXPECT_NO_THROW(ka::check_distance_vectors<float>({}, {}));
    // Sizes 3 and 4 differ, so the dimension message wins even though b4 also holds a NaN.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { ka::check_distance_vectors<float>(std::span<const float>(a3), std::span<const float>(b4)); }),
              "distance vectors must have matching dimensions");
    const std::vector<float> nan3 = {1, std::nanf(""), 3};
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { ka::check_distance_vectors<float>(std::span<const float>(a3), std::span<const float>(nan3)); }),
              "distance vector values must be finite");
    // The largest finite double passes through unchanged. Both infinities and NaN throw
    // overflow_error, with the label followed by " overflowed".
    EXPECT_EQ(ka::check_distance_result("x", std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(errorOf<std::overflow_error>([&] { ka::check_distance_result("euclidean distance", bad); }),
                  "euclidean distance overflowed");
    }
}

}  // namespace
