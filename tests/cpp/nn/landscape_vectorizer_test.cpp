// LandscapeLayer and DiagramVectorizer on hand-computed diagrams.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_error.hpp"
#include "nn/diagram_vectorizer.hpp"
#include "nn/landscape_layer.hpp"

namespace {

using kelvo_test::thrown;

using kelvo::nn::DiagramVectorizer;
using kelvo::nn::LandscapeLayer;

template <typename T>
class LayerTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LayerTest, Reals);

template <typename T>
LandscapeLayer<T> landscape(int layers, int resolution, T threshold) {
    typename LandscapeLayer<T>::Config c;
    c.n_layers = layers;
    c.resolution = resolution;
    c.persistence_threshold = threshold;
    return LandscapeLayer<T>(c);
}

template <typename T>
DiagramVectorizer<T> vectorizer(int mode, int dim, int samples) {
    typename DiagramVectorizer<T>::Config c;
    c.mode = mode;
    c.output_dim = dim;
    c.n_samples = samples;
    return DiagramVectorizer<T>(c);
}

TYPED_TEST(LayerTest, LandscapeRows) {
    using T = TypeParam;
    using V = std::vector<T>;
    // One pair of persistence 2, four samples: v/2, then up to v at t = v/2.
    EXPECT_EQ(landscape<T>(2, 4, 0).forward(V{0, 2, 0}, 1, 1), (V{1, 1.5, 2, 1.5, 0, 0, 0, 0}));

    // Persistences 3, 1, 2 with two rows: rows from 3 and 2, largest first.
    const V three = {0, 3, 0, 5, 6, 0, 1, 3, 0};
    const auto rows = landscape<T>(2, 2, 0).forward(three, 1, 3);
    EXPECT_EQ(rows, (V{1.5, 3, 1, 2}));

    // A pair at exactly the threshold is left out; a second diagram of the
    // batch gets its own rows.
    const V batch = {0, 1, 0, 0, 4, 0, 1, 1.5, 9, 2, 2, 9};
    EXPECT_EQ(landscape<T>(1, 2, 1).forward(batch, 2, 2), (V{2, 4, 0, 0}));

    // A negative threshold keeps a pair with death - birth = -1: its row is 0.
    EXPECT_EQ(landscape<T>(1, 3, -10).forward(V{2, 1, 0}, 1, 1), (V{0, 0, 0}));
    // A NaN threshold keeps nothing.
    EXPECT_EQ(landscape<T>(1, 2, std::numeric_limits<T>::quiet_NaN()).forward(V{0, 2, 0}, 1, 1), (V{0, 0}));
    // Empty batch or pairs: zeros of the full shape.
    EXPECT_EQ(landscape<T>(2, 3, 0).forward(V{}, 2, 0), V(12, T(0)));
    EXPECT_TRUE(landscape<T>(2, 3, 0).forward(V{}, 0, 5).empty());
}

TYPED_TEST(LayerTest, LandscapeErrors) {
    using T = TypeParam;
    const std::string bad =
        "invalid_argument: LandscapeLayer::LandscapeLayer: n_layers and resolution must be positive";
    EXPECT_EQ(thrown([] { landscape<T>(0, 4, 0); }), bad);
    EXPECT_EQ(thrown([] { landscape<T>(2, -1, 0); }), bad);
    EXPECT_EQ(thrown([] { landscape<T>(1, 1, 0).forward(std::vector<T>{0, 1}, 1, 1); }),
              "invalid_argument: LandscapeLayer::forward: diagram size mismatch; expected 3, got 2");
    EXPECT_EQ(
        thrown([] { landscape<T>(1, 1, 0).forward(std::vector<T>{0, 1, std::numeric_limits<T>::infinity()}, 1, 1); }),
        "invalid_argument: LandscapeLayer::forward: diagram contains non-finite or unsafe values");
    const int m = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(thrown([&] { landscape<T>(m, m, 0).forward({}, std::size_t{1} << 40, 0); }),
              "length_error: LandscapeLayer::forward: landscape size overflows");
}

TYPED_TEST(LayerTest, BettiCurve) {
    using T = TypeParam;
    using V = std::vector<T>;
    // One pair (0, 1): alive at t = 0, dead at t = 1; resampled to three values.
    EXPECT_EQ(vectorizer<T>(1, 3, 0).forward(V{0, 1, 0}, 1, 1), (V{1, 0.5, 0}));
    // output_dim 1: the first sample, the fraction alive at the smallest birth.
    EXPECT_EQ(vectorizer<T>(1, 1, 5).forward(V{0, 4, 0, 1, 2, 0}, 1, 2), (V{0.5}));
    // Every death at or before the smallest birth: range [2, 3], all zeros.
    EXPECT_EQ(vectorizer<T>(1, 3, 4).forward(V{2, 2, 0}, 1, 1), (V{0, 0, 0}));
    // Samples divide by all pairs, also those never alive: pairs (0, 2),
    // (1, 1), (0, 1); five samples at 0, .5, 1, 1.5, 2 count 2, 2, 1, 1, 0.
    EXPECT_EQ(vectorizer<T>(1, 5, 5).forward(V{0, 2, 0, 1, 1, 0, 0, 1, 0}, 1, 3),
              (V{T(2) / 3, T(2) / 3, T(1) / 3, T(1) / 3, 0}));
    // Resampling interpolates: five samples read at three points 0, 2, 4.
    EXPECT_EQ(vectorizer<T>(1, 3, 5).forward(V{0, 2, 0, 1, 1, 0, 0, 1, 0}, 1, 3), (V{T(2) / 3, T(1) / 3, 0}));
    // Zeros for an empty batch or no pairs.
    EXPECT_EQ(vectorizer<T>(1, 2, 3).forward(V{}, 2, 0), V(4, T(0)));
}

TYPED_TEST(LayerTest, PersistenceStatistics) {
    using T = TypeParam;
    using V = std::vector<T>;
    // Persistences 1, 3 (the zero one is left out): n 2, mean 2, std 1, max 3.
    EXPECT_EQ(vectorizer<T>(0, 6, 2).forward(V{0, 1, 0, 0, 3, 0, 2, 2, 0}, 1, 3), (V{2, 2, 1, 3, 2, 2}));
    // Every mode but 1 selects the statistics.
    for (int mode : {2, -1}) {
        EXPECT_EQ(vectorizer<T>(mode, 4, 2).forward(V{0, 1, 0, 0, 3, 0, 2, 2, 0}, 1, 3), (V{2, 2, 1, 3}));
    }
    // A diagram without positive persistence gives zeros; the next one its own block.
    EXPECT_EQ(vectorizer<T>(0, 4, 2).forward(V{1, 1, 0, 3, 2, 0, 0, 4, 0, 0, 4, 0}, 2, 2), (V{0, 0, 0, 0, 2, 4, 0, 4}));
}

TYPED_TEST(LayerTest, VectorizerErrors) {
    using T = TypeParam;
    using V = std::vector<T>;
    const T inf = std::numeric_limits<T>::infinity();
    EXPECT_EQ(thrown([] { vectorizer<T>(1, 0, 2); }),
              "invalid_argument: DiagramVectorizer::DiagramVectorizer: output_dim must be positive");
    // Called directly, an infinite death overflows the sum; through forward the
    // layout check names the diagram first.
    const auto vec = vectorizer<T>(0, 4, 2);
    EXPECT_EQ(thrown([&] { vec.persistence_stats(V{0, inf, 0}, 1, 1); }),
              "invalid_argument: DiagramVectorizer::persistence_stats: persistence sum is non-finite");
    EXPECT_EQ(thrown([&] { vec.forward(V{0, inf, 0}, 1, 1); }),
              "invalid_argument: DiagramVectorizer::forward: diagram contains non-finite or unsafe values");
    // Persistences near the value limit make the variance total overflow.
    if constexpr (std::is_same_v<T, float>) {
        const T big = std::nextafter(std::ldexp(1.0f, 62), 0.0f);
        V d;
        // Half the persistences near 2^63, half 1: every squared deviation
        // (about 2^124) is finite, their running total is not.
        for (int i = 0; i < 64; ++i) {
            if (i % 2 == 0) {
                d.insert(d.end(), {-big, big, 0});
            } else {
                d.insert(d.end(), {0, 1, 0});
            }
        }
        EXPECT_EQ(thrown([&] { vec.forward(d, 1, 64); }),
                  "invalid_argument: DiagramVectorizer::persistence_stats: persistence variance is non-finite");
    }
    EXPECT_EQ(thrown([&] { vec.betti_curve(V{0, 1}, 1, 1); }),
              "invalid_argument: DiagramVectorizer::betti_curve: diagram size too small; expected at least 3, got 2");
    const int m = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(thrown([&] { vectorizer<T>(1, m, 2).betti_curve({}, std::size_t{1} << 40, 0); }),
              "length_error: DiagramVectorizer::betti_curve: feature size overflows");
    EXPECT_EQ(thrown([&] { vectorizer<T>(0, m, 2).persistence_stats({}, std::size_t{1} << 40, 0); }),
              "length_error: DiagramVectorizer::persistence_stats: feature size overflows");
}

}  // namespace
