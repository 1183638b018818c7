// Value test, diagram layout check and message form shared by the layers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/layer_checks.hpp"

namespace {

using kelvo::nn::detail::check_diagram_layout;
using kelvo::nn::detail::check_finite_safe;
using kelvo::nn::detail::is_finite_safe;

/// The limit as defined: sqrt of the largest finite T, divided by 4, in long
/// double; a value passes when its magnitude is at most that.
template <typename T>
bool passes_by_definition(T x) {
    const long double limit = std::sqrt(static_cast<long double>(std::numeric_limits<T>::max())) / 4.0L;
    const long double a = std::fabs(static_cast<long double>(x));
    return a <= std::numeric_limits<long double>::max() && a <= limit;
}

std::string invalid_argument_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no invalid_argument>";
}

struct LimitCase {
    long double value;
    bool passes;
};

TEST(ValueTest, FloatLimitTable) {
    EXPECT_EQ(std::sqrt(static_cast<long double>(std::numeric_limits<float>::max())) / 4.0L, 4611685880988432384.0L);
    const float below = 4611685743549480960.0f;  // 2^62 - 2^38, largest float below 2^62
    EXPECT_EQ(std::nextafter(std::ldexp(1.0f, 62), 0.0f), below);
    const std::vector<LimitCase> cases = {
        {4611685743549480960.0L, true},
        {-4611685743549480960.0L, true},
        {4611686018427387904.0L, false},
        {-4611686018427387904.0L, false},
        {1e30L, false},
        {0.0L, true},
        {-0.0L, true},
        {std::numeric_limits<float>::denorm_min(), true},
        {std::numeric_limits<float>::max(), false},
    };
    for (const auto& c : cases) {
        const auto x = static_cast<float>(c.value);
        EXPECT_EQ(is_finite_safe(x), c.passes) << static_cast<double>(c.value);
        EXPECT_EQ(passes_by_definition(x), c.passes) << static_cast<double>(c.value);
    }
}

TEST(ValueTest, DoubleLimitTable) {
    const double pow510 = std::ldexp(1.0, 510);
    const double below = pow510 - std::ldexp(1.0, 457);
    EXPECT_EQ(std::nextafter(pow510, 0.0), below);
    // The limit itself is not a double: rounding it to double gives 2^510,
    // which must still fail.
    EXPECT_EQ(static_cast<double>(std::sqrt(static_cast<long double>(std::numeric_limits<double>::max())) / 4.0L),
              pow510);
    const std::vector<std::pair<double, bool>> cases = {
        {below, true},    {-below, true},  {pow510, false},
        {-pow510, false}, {1e300, false},  {std::numeric_limits<double>::denorm_min(), true},
        {-0.0, true},     {3.0e153, true},
    };
    for (const auto& [x, passes] : cases) {
        EXPECT_EQ(is_finite_safe(x), passes) << x;
        EXPECT_EQ(passes_by_definition(x), passes) << x;
    }
}

template <typename T>
class ValueTestTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ValueTestTyped, Reals);

TYPED_TEST(ValueTestTyped, NonFiniteValuesFailAndEmptySpanPasses) {
    using T = TypeParam;
    EXPECT_FALSE(is_finite_safe(std::numeric_limits<T>::quiet_NaN()));
    EXPECT_FALSE(is_finite_safe(std::numeric_limits<T>::infinity()));
    EXPECT_FALSE(is_finite_safe(-std::numeric_limits<T>::infinity()));
    EXPECT_NO_THROW(check_finite_safe<T>({}, "X::y", "features"));

    // A bad value anywhere, also far into a long span, is found; the message
    // is where, ": ", name and the fixed suffix.
    for (std::size_t bad : {std::size_t{2}, std::size_t{511}, std::size_t{512}, std::size_t{1999}}) {
        std::vector<T> v(2000, T(1));
        v[bad] = std::numeric_limits<T>::quiet_NaN();
        EXPECT_EQ(invalid_argument_text([&] { check_finite_safe<T>(v, "DiagramConv1D::forward", "features"); }),
                  "DiagramConv1D::forward: features contains non-finite or unsafe values");
    }
}

TYPED_TEST(ValueTestTyped, DiagramLayout) {
    using T = TypeParam;
    const char* where = "LandscapeLayer::forward";
    std::vector<T> five(5, T(1)), six(6, T(1));

    EXPECT_EQ(invalid_argument_text([&] { check_diagram_layout<T>(five, 2, 1, where); }),
              "LandscapeLayer::forward: diagram size mismatch; expected 6, got 5");
    EXPECT_NO_THROW(check_diagram_layout<T>(six, 2, 1, where));

    // n_pairs 0: the span must be empty whatever batch_size is; no overflow.
    EXPECT_NO_THROW(check_diagram_layout<T>({}, std::numeric_limits<std::size_t>::max(), 0, where));
    EXPECT_EQ(invalid_argument_text([&] { check_diagram_layout<T>(six, 7, 0, where); }),
              "LandscapeLayer::forward: diagram size mismatch; expected 0, got 6");

    // 0x5555555555555555 pairs still fit (E = 2^64 - 1); one more does not.
    EXPECT_EQ(invalid_argument_text([&] { check_diagram_layout<T>(six, 0x5555555555555555ULL, 1, where); }),
              "LandscapeLayer::forward: diagram size mismatch; expected 18446744073709551615, got 6");
    try {
        check_diagram_layout<T>(six, 2, 0x2AAAAAAAAAAAAAABULL, where);
        ADD_FAILURE() << "no length_error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "LandscapeLayer::forward: diagram shape size overflows");
    }
    EXPECT_THROW(check_diagram_layout<T>(six, std::size_t{1} << 33, std::size_t{1} << 33, where), std::length_error);

    // Size is reported before values; any component is value-tested.
    five[0] = std::numeric_limits<T>::infinity();
    EXPECT_EQ(invalid_argument_text([&] { check_diagram_layout<T>(five, 2, 1, where); }),
              "LandscapeLayer::forward: diagram size mismatch; expected 6, got 5");
    six[5] = std::numeric_limits<T>::quiet_NaN();
    EXPECT_EQ(invalid_argument_text([&] { check_diagram_layout<T>(six, 2, 1, where); }),
              "LandscapeLayer::forward: diagram contains non-finite or unsafe values");
}

}  // namespace
