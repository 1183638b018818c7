// DiagramConv1D: deterministic initial weights, configuration and set_weights
// errors, the convolution against a direct reference, bias and gate, forward's
// check order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_error.hpp"
#include "nn/conv_kernels.hpp"
#include "nn/diagram_conv.hpp"

namespace {

using kelvo_test::thrown;

using kelvo::nn::DiagramConv1D;

template <typename T>
using Config = typename DiagramConv1D<T>::Config;

// Stride defaults to 1 and persistence gating defaults to on.
template <typename T>
Config<T> make_config(int in, int out, int kernel, int stride = 1, bool gate = true) {
    Config<T> c;
    c.in_channels = in;
    c.out_channels = out;
    c.kernel_size = kernel;
    c.stride = stride;
    c.use_persistence_weighting = gate;
    return c;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Byte comparison is stricter than ==: equal NaNs with the same bits match, while +0 and -0
    // differ. Empty vectors match without calling memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

/// The output written straight from its definition: per output one sum in T
/// over input channels, then taps, skipping positions outside the diagram,
/// then the bias, then the gate.
template <typename T>
std::vector<T> reference_forward(const std::vector<T>& weights, const std::vector<T>& bias,
                                 const std::vector<T>& features, const std::vector<T>& diagram, int in, int out,
                                 int kernel, std::size_t batch, std::size_t n, bool gate) {
    // Layouts: features [batch][in][n]; weights [out][in][kernel], only the first out*in*kernel
    // entries read; diagram [batch][n][3] with birth then death; output [batch][out][n].
    std::vector<T> y(batch * out * n);
    // Tap j reads position l-h+j. For kernel 5 (h=2) that is l-2..l+2; for kernel 4 (h=2) it is
    // l-2..l+1. Positions outside 0..n-1 add nothing.
    const std::int64_t h = kernel / 2;
    for (std::size_t b = 0; b < batch; ++b) {
        for (int k = 0; k < out; ++k) {
            for (std::size_t l = 0; l < n; ++l) {
                T sum = 0;
                for (int i = 0; i < in; ++i) {
                    for (int j = 0; j < kernel; ++j) {
                        const std::int64_t q = static_cast<std::int64_t>(l) - h + j;
                        if (q < 0 || q >= static_cast<std::int64_t>(n)) continue;
                        const T prod = weights[(k * in + i) * kernel + j] * features[(b * in + i) * n + q];
                        // Accumulating in T in this exact order is what lets the layer's output
                        // match bit for bit.
                        sum = sum + prod;
                    }
                }
                sum = sum + bias[k];
                if (gate) {
                    // Persistence is death minus birth. Only a positive persistence multiplies by
                    // log1p(d); zero or negative leaves the sum as is.
                    const T d = diagram[(b * n + l) * 3 + 1] - diagram[(b * n + l) * 3];
                    if (d > 0) sum = sum * std::log1p(d);
                }
                y[(b * out + k) * n + l] = sum;
            }
        }
    }
    return y;
}

template <typename T>
std::vector<T> uniform(std::size_t count, std::mt19937& gen, double lo, double hi) {
    // Draws in double and rounds to T, so float and double runs see values of the same
    // distribution.
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T> v(count);
    for (auto& x : v) x = static_cast<T>(dist(gen));
    return v;
}

/// Diagram batch whose deaths are sometimes below, equal to or above the birth.
template <typename T>
std::vector<T> random_diagram(std::size_t batch, std::size_t n, std::mt19937& gen) {
    std::uniform_real_distribution<double> dist(0.0, 3.0);
    std::vector<T> d(batch * n * 3);
    for (std::size_t p = 0; p < batch * n; ++p) {
        d[p * 3] = static_cast<T>(dist(gen));
        const int kind = static_cast<int>(p % 4);
        d[p * 3 + 1] = kind == 0 ? d[p * 3] : (kind == 1 ? d[p * 3] - T(0.5) : d[p * 3] + static_cast<T>(dist(gen)));
        d[p * 3 + 2] = static_cast<T>(p);
    }
    return d;
}

template <typename T>
class DiagramConvTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DiagramConvTest, Reals);

// ---------------------------------------------------------------------------
// Initial weights
// ---------------------------------------------------------------------------

/// Expected initial weights from the standard library's own distribution:
/// uniform_real_distribution<double>(-1, 1) over mt19937 seeded with the hash
/// of the sizes, times the scale (float: float(v) * sqrtf(float(1/(in*k)))).
template <typename T>
std::vector<T> expected_weights(std::uint32_t seed, int in, int out, int kernel) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const double q = 2.0 / ((2.0 * in) * kernel);
    std::vector<T> w(static_cast<std::size_t>(2) * in * out * kernel);
    for (auto& x : w) {
        const double v = dist(gen);
        if constexpr (std::is_same_v<T, float>) {
            x = static_cast<float>(v) * std::sqrt(static_cast<float>(q));
        } else {
            x = v * std::sqrt(q);
        }
    }
    return w;
}

TYPED_TEST(DiagramConvTest, InitialWeightsFollowTheSizeHash) {
    using T = TypeParam;
    struct Case {
        int in, out, kernel;
        std::uint32_t seed;
    };
    // A zero seed in the table means only the layer comparison is checked for that shape.
    const Case cases[] = {{1, 1, 5, 497044049u}, {2, 1, 5, 285955766u}, {1, 2, 5, 516525040u}, {3, 4, 2, 0}};
    for (const auto& c : cases) {
        // Unsigned 32-bit products wrap before the XOR; for in 1, out 1, kernel 5 this gives the
        // listed 497044049.
        const std::uint32_t seed = (static_cast<std::uint32_t>(c.out) * 19349663u) ^
                                   (static_cast<std::uint32_t>(c.in) * 73856093u) ^
                                   (static_cast<std::uint32_t>(c.kernel) * 83492791u);
        if (c.seed != 0) {
            EXPECT_EQ(seed, c.seed);
        }
        DiagramConv1D<T> layer(make_config<T>(c.in, c.out, c.kernel));
        EXPECT_TRUE(same_bits(layer.weights(), expected_weights<T>(seed, c.in, c.out, c.kernel)))
            << c.in << " " << c.out << " " << c.kernel;
        EXPECT_EQ(layer.bias(), std::vector<T>(c.out, T(0)));
        // stride and gating do not enter the seed.
        DiagramConv1D<T> other(make_config<T>(c.in, c.out, c.kernel, -3, false));
        EXPECT_TRUE(same_bits(layer.weights(), other.weights()));
    }
}

TEST(DiagramConvInit, DefaultLayerFirstWeights) {
    // The default Config yields 10 weights, i.e. 2*1*1*5, so the scale is sqrt(1/5).
    DiagramConv1D<double> d(Config<double>{});
    ASSERT_EQ(d.weights().size(), 10u);
    EXPECT_EQ(d.weights()[0], 0.4452535858234884);
    EXPECT_EQ(d.weights()[1], -0.2618428395122742);
    EXPECT_EQ(d.weights()[2], 0.1697104635289668);
    EXPECT_EQ(d.weights()[3], -0.006797558027850794);
    EXPECT_EQ(d.bias(), std::vector<double>(1, 0.0));

    DiagramConv1D<float> f(Config<float>{});
    ASSERT_EQ(f.weights().size(), 10u);
    // The float square root of 0.2 and the double one differ from the eighth digit on, which is
    // why the float path is checked against the float scale.
    const float s = std::sqrt(static_cast<float>(0.2));
    EXPECT_EQ(static_cast<double>(s), 0.4472135901451111);
    EXPECT_EQ(std::sqrt(2.0 / ((2.0 * 1) * 5)), 0.4472135954999579);
    // Each float weight is the double draw rounded to float times the float scale.
    const double draws[] = {0.4452535858234884 / 0.4472135954999579, -0.2618428395122742 / 0.4472135954999579,
                            0.1697104635289668 / 0.4472135954999579, -0.006797558027850794 / 0.4472135954999579};
    const float approx[] = {0.44525358f, -0.26184285f, 0.16971047f, -0.0067975582f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f.weights()[i], static_cast<float>(draws[i]) * s) << i;
        EXPECT_NEAR(f.weights()[i], approx[i], 1e-7f) << i;
    }
}

// ---------------------------------------------------------------------------
// Configuration and set_weights
// ---------------------------------------------------------------------------

TYPED_TEST(DiagramConvTest, ConfigurationErrors) {
    using T = TypeParam;
    const std::string bad = "invalid_argument: DiagramConv1D::DiagramConv1D: channels and kernel_size must be positive";
    // Zero or negative channel counts or kernel sizes are rejected, while stride 0 and a negative
    // stride are accepted.
    EXPECT_EQ(thrown([] { DiagramConv1D<T>(make_config<T>(0, 1, 5)); }), bad);
    EXPECT_EQ(thrown([] { DiagramConv1D<T>(make_config<T>(1, -1, 5)); }), bad);
    EXPECT_EQ(thrown([] { DiagramConv1D<T>(make_config<T>(1, 1, 0)); }), bad);
    EXPECT_EQ(thrown([] { DiagramConv1D<T>(make_config<T>(1, 1, 1, 0)); }), "nothing");
    EXPECT_EQ(thrown([] { DiagramConv1D<T>(make_config<T>(1, 1, 1, -3)); }), "nothing");
    // 2 * 2^20 * 2^20 * 2^20 = 2^61 weights exceeds what a vector of either type holds.
    EXPECT_EQ(thrown([] { DiagramConv1D<T>(make_config<T>(1 << 20, 1 << 20, 1 << 20)); }),
              "length_error: DiagramConv1D::DiagramConv1D: kernel size overflows");
    // (2^31-1)^3*2 is far beyond 64 bits, so the size computation itself must detect the overflow
    // rather than wrap.
    EXPECT_EQ(thrown([] {
                  const int m = std::numeric_limits<std::int32_t>::max();
                  DiagramConv1D<T>(make_config<T>(m, m, m));
              }),
              "length_error: DiagramConv1D::DiagramConv1D: kernel size overflows");
}

TYPED_TEST(DiagramConvTest, SetWeightsErrorsInOrderAndChangeNothing) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    // Finite but very large values, 2^62 for float and 2^510 for double, are refused with the same
    // message as NaN.
    const T unsafe = std::is_same_v<T, float> ? T(std::ldexp(1.0, 62)) : T(std::ldexp(1.0, 510));
    // in 2, out 3, kernel 2: 24 weights (twice in * out * kernel), 3 biases.
    DiagramConv1D<T> layer(make_config<T>(2, 3, 2));
    const auto w0 = layer.weights();
    const auto b0 = layer.bias();
    ASSERT_EQ(w0.size(), 24u);

    struct Case {
        std::vector<T> w, b;
        std::string expect;
    };
    const std::string where = "invalid_argument: DiagramConv1D::set_weights: ";
    std::vector<T> good_w(24, T(0.5)), good_b(3, T(0.25));
    std::vector<T> nan_w = good_w, unsafe_w = good_w, inf_b = good_b;
    nan_w[23] = nan;  // the unused half is value-tested too
    unsafe_w[0] = unsafe;
    inf_b[2] = -inf;
    // The cases fix the check order: kernel size before bias size (25 weights with 0 biases
    // reports the kernel), bias size before kernel values (NaN weights with 4 biases reports the
    // bias), and kernel values before bias values.
    const Case cases[] = {
        {std::vector<T>(12, T(1)), good_b, where + "kernel size mismatch; expected 24, got 12"},
        {good_w, std::vector<T>(2, T(1)), where + "bias size mismatch; expected 3, got 2"},
        {std::vector<T>(25, T(1)), std::vector<T>(0), where + "kernel size mismatch; expected 24, got 25"},
        {nan_w, std::vector<T>(4, T(1)), where + "bias size mismatch; expected 3, got 4"},
        {nan_w, good_b, where + "kernel contains non-finite or unsafe values"},
        {unsafe_w, good_b, where + "kernel contains non-finite or unsafe values"},
        {nan_w, inf_b, where + "kernel contains non-finite or unsafe values"},
        {good_w, inf_b, where + "bias contains non-finite or unsafe values"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { layer.set_weights(c.w, c.b); }), c.expect);
        // A rejected call must leave weights and bias unchanged bit for bit.
        EXPECT_TRUE(same_bits(layer.weights(), w0));
        EXPECT_TRUE(same_bits(layer.bias(), b0));
    }
    layer.set_weights(good_w, good_b);
    EXPECT_EQ(layer.weights(), good_w);
    EXPECT_EQ(layer.bias(), good_b);
}

// ---------------------------------------------------------------------------
// The convolution
// ---------------------------------------------------------------------------

struct Shape {
    int in, out, kernel;
    std::size_t batch, n;
};

// Covers batch 0, kernels longer than n (5 on 1 pair, 32 on 17), even kernels, and lengths around
// powers of two.
const Shape kShapes[] = {
    {1, 1, 1, 1, 1}, {1, 1, 5, 1, 1},  {2, 3, 1, 2, 7},   {3, 2, 4, 2, 9},    {2, 3, 5, 3, 40},
    {1, 4, 6, 1, 3}, {4, 5, 3, 2, 33}, {8, 16, 5, 2, 67}, {3, 3, 7, 1, 100},  {2, 1, 2, 4, 31},
    {1, 2, 9, 2, 4}, {5, 7, 8, 1, 65}, {2, 2, 3, 0, 5},   {2, 3, 11, 3, 129}, {1, 1, 32, 1, 17},
};

TYPED_TEST(DiagramConvTest, ForwardMatchesTheDirectReference) {
    using T = TypeParam;
    std::mt19937 gen(20240611);
    for (const auto& s : kShapes) {
        for (bool gate : {true, false}) {
            DiagramConv1D<T> layer(make_config<T>(s.in, s.out, s.kernel, 1, gate));
            // Random weights fill the full double-length vector; the reference reads only the
            // first out*in*kernel of them.
            const auto w = uniform<T>(layer.weights().size(), gen, -2.0, 2.0);
            const auto b = uniform<T>(s.out, gen, -1.0, 1.0);
            layer.set_weights(w, b);
            const auto x = uniform<T>(s.batch * s.in * s.n, gen, -5.0, 5.0);
            const auto d = random_diagram<T>(s.batch, s.n, gen);
            // Arguments are the diagram first, then the features.
            const auto y = layer.forward(d, x, s.batch, s.n);
            const auto ref = reference_forward(w, b, x, d, s.in, s.out, s.kernel, s.batch, s.n, gate);
            EXPECT_TRUE(same_bits(y, ref))
                << s.in << "x" << s.out << " k" << s.kernel << " n" << s.n << " gate " << gate;

            // forward == conv1d, then the bias, then the gate, value for value.
            auto staged = layer.conv1d(x, s.batch, s.n);
            for (std::size_t bi = 0; bi < s.batch; ++bi)
                for (int k = 0; k < s.out; ++k)
                    for (std::size_t p = 0; p < s.n; ++p) {
                        T& v = staged[(bi * s.out + k) * s.n + p];
                        v = v + b[k];
                    }
            if (gate) staged = layer.apply_persistence_gate(staged, d, s.batch, s.n);
            EXPECT_TRUE(same_bits(y, staged));
        }
    }
}

// Calls the two kernels directly with only in*out*kernel weights. Inputs reach ±1e3 to exercise
// rounding, and the test is skipped where AVX2 is unavailable.
TYPED_TEST(DiagramConvTest, PortableAndVectorBuildsAgreeBitForBit) {
    using T = TypeParam;
    if (!kelvo::nn::detail::conv_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 gen(7);
    for (const auto& s : kShapes) {
        const auto w = uniform<T>(static_cast<std::size_t>(s.in) * s.out * s.kernel, gen, -3.0, 3.0);
        const auto b = uniform<T>(s.out, gen, -1.0, 1.0);
        const auto x = uniform<T>(s.batch * s.in * s.n, gen, -1e3, 1e3);
        const auto d = random_diagram<T>(s.batch, s.n, gen);
        std::vector<T> y1(s.batch * s.out * s.n), y2(y1.size());
        kelvo::nn::detail::ConvArgs<T> a;
        a.features = x.data();
        a.kernel = w.data();
        a.bias = b.data();
        a.diagram = d.data();
        a.batch_size = s.batch;
        a.n_pairs = s.n;
        a.in_channels = s.in;
        a.out_channels = s.out;
        a.kernel_size = s.kernel;
        a.output = y1.data();
        kelvo::nn::detail::conv_portable(a);
        a.output = y2.data();
        kelvo::nn::detail::conv_avx2(a);
        EXPECT_TRUE(same_bits(y1, y2)) << s.in << "x" << s.out << " k" << s.kernel << " n" << s.n;
    }
}

TYPED_TEST(DiagramConvTest, HandComputedWindows) {
    using T = TypeParam;
    // kernel 5 on a single pair: only the centre tap (2) sees the pair.
    {
        DiagramConv1D<T> layer(make_config<T>(1, 1, 5, 1, false));
        // Every weight except tap 2 is 100, so any other tap reaching the lone pair would change
        // the 3*2=6 result.
        std::vector<T> w(10, T(100));
        w[2] = T(3);
        layer.set_weights(w, std::vector<T>{T(0)});
        const std::vector<T> d = {0, 1, 0};
        EXPECT_EQ(layer.forward(d, std::vector<T>{T(2)}, 1, 1), std::vector<T>{T(6)});
    }
    // kernel 4 reads positions l-2 .. l+1: one-hot taps pick them out.
    {
        const std::vector<T> x = {1, 10, 100, 1000, 10000};
        // All-zero diagram means persistence 0, so the gate leaves outputs alone even with gating
        // on.
        const std::vector<T> d(15, T(0));
        for (int j = 0; j < 4; ++j) {
            DiagramConv1D<T> layer(make_config<T>(1, 1, 4, 1, true));
            std::vector<T> w(8, T(0));
            w[j] = T(1);
            layer.set_weights(w, std::vector<T>{T(0)});
            const auto y = layer.forward(d, x, 1, 5);
            for (int l = 0; l < 5; ++l) {
                const int q = l - 2 + j;
                EXPECT_EQ(y[l], (q >= 0 && q < 5) ? x[q] : T(0)) << "tap " << j << " pos " << l;
            }
        }
    }
    // kernel 1: sum over input channels of weight * feature at the same pair, plus bias.
    {
        DiagramConv1D<T> layer(make_config<T>(2, 1, 1, 1, false));
        // Channel 0 has weight 2 and channel 1 weight 3; the 99s sit in the unused half. Pair 0
        // gives 2*1+3*10+0.5=32.5, and pairs 1 and 2 give 64.5 and 96.5.
        layer.set_weights(std::vector<T>{2, 3, 99, 99}, std::vector<T>{T(0.5)});
        const std::vector<T> x = {1, 2, 3, 10, 20, 30};  // channel 0, then channel 1
        const std::vector<T> d(9, T(0));
        EXPECT_EQ(layer.forward(d, x, 1, 3), (std::vector<T>{32.5, 64.5, 96.5}));
    }
}

TYPED_TEST(DiagramConvTest, GateScalesConvolutionAndBias) {
    using T = TypeParam;
    // (2 * 3 + 1) * ln 2 for persistence 1; unchanged for death <= birth.
    const std::vector<T> d = {0, 1, 7, 5, 5, 7, 5, 4, 7};
    const std::vector<T> x = {3, 3, 3};
    for (bool gate : {true, false}) {
        DiagramConv1D<T> layer(make_config<T>(1, 1, 1, 1, gate));
        // Weight 2 times feature 3 plus bias 1 gives 7 at every pair; the second weight is in the
        // unused half.
        layer.set_weights(std::vector<T>{2, 0}, std::vector<T>{1});
        const auto y = layer.forward(d, x, 1, 3);
        const T seven = 7;
        EXPECT_EQ(y[0], gate ? seven * std::log1p(T(1)) : seven);
        EXPECT_EQ(y[1], seven);
        EXPECT_EQ(y[2], seven);
    }
    // stride is ignored: stride 2 gives stride 1's output, n_pairs values per channel.
    std::mt19937 gen(3);
    const auto xs = uniform<T>(2 * 3 * 10, gen, -1, 1);
    const auto ds = random_diagram<T>(2, 10, gen);
    DiagramConv1D<T> s1(make_config<T>(3, 2, 3, 1)), s2(make_config<T>(3, 2, 3, 2));
    const auto y1 = s1.forward(ds, xs, 2, 10);
    EXPECT_EQ(y1.size(), 2u * 2u * 10u);
    EXPECT_TRUE(same_bits(y1, s2.forward(ds, xs, 2, 10)));
    // output_size equals the pair count regardless of stride.
    EXPECT_EQ(s2.output_size(10), 10u);
}

// ---------------------------------------------------------------------------
// forward: checks and their order
// ---------------------------------------------------------------------------

TYPED_TEST(DiagramConvTest, ForwardCheckOrder) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    const std::size_t big = std::size_t{1} << 31;  // 2147483648
    const std::string where = "DiagramConv1D::forward: ";
    const std::string ia = "invalid_argument: " + where;
    const std::string le = "length_error: " + where;

    // With in_channels 2, one batch of two pairs needs 6 diagram values and 4 features.
    std::vector<T> d6(6, T(1)), d5(5, T(1)), x4(4, T(1)), x3(3, T(1));
    std::vector<T> x4nan = x4, d6inf = d6;
    x4nan[2] = nan;
    d6inf[2] = inf;  // third component of a triple

    struct Case {
        const char* label;
        std::vector<T> d, x;
        std::size_t batch, n;
        bool gate;
        std::string expect;
    };
    // in_channels 2: batch 1, 2 pairs -> 6 diagram values, 4 features.
    const Case cases[] = {
        {"diagram size before feature size", d5, x3, 1, 2, true, ia + "diagram size mismatch; expected 6, got 5"},
        {"diagram value, also the third component", d6inf, x4, 1, 2, true,
         ia + "diagram contains non-finite or unsafe values"},
        {"diagram tested without the gate", d6inf, x4, 1, 2, false,
         ia + "diagram contains non-finite or unsafe values"},
        {"feature size", d6, x3, 1, 2, true, ia + "feature size mismatch; expected 4, got 3"},
        {"feature size before n_pairs range", {}, x3, 0, big, true, ia + "feature size mismatch; expected 0, got 3"},
        {"n_pairs range on an empty batch", {}, {}, 0, big, true, le + "n_pairs exceeds index range"},
        {"n_pairs range before feature values", {}, {}, 0, big, false, le + "n_pairs exceeds index range"},
        {"feature value", d6, x4nan, 1, 2, true, ia + "features contains non-finite or unsafe values"},
        {"diagram shape overflow", d6, x4, 3, 0x2AAAAAAAAAAAAAABULL, true, le + "diagram shape size overflows"},
        {"empty batch", {}, {}, 0, 2147483647, true, "nothing"},
        {"no pairs", {}, {}, 5, 0, true, "nothing"},
    };
    for (const auto& c : cases) {
        const DiagramConv1D<T> layer(make_config<T>(2, 3, 3, 1, c.gate));
        EXPECT_EQ(thrown([&] { layer.forward(c.d, c.x, c.batch, c.n); }), c.expect) << c.label;
    }
    const DiagramConv1D<T> layer(make_config<T>(2, 3, 3));
    // Zero pairs or a zero batch give an empty result without error.
    EXPECT_TRUE(layer.forward({}, {}, 0, 4).empty());
    EXPECT_TRUE(layer.forward({}, {}, 3, 0).empty());
}

TYPED_TEST(DiagramConvTest, ForwardIntoAllocatesOnceAfterTheChecks) {
    using T = TypeParam;
    const DiagramConv1D<T> layer(make_config<T>(2, 3, 3));
    std::mt19937 gen(11);
    const auto x = uniform<T>(2 * 2 * 5, gen, -1, 1);
    const auto d = random_diagram<T>(2, 5, gen);
    std::vector<std::size_t> requests;
    std::vector<T> storage;
    auto allocate = [&](std::size_t count) {
        requests.push_back(count);
        // Filling with NaN means any output slot forward_into fails to write would break the bit
        // comparison.
        storage.assign(count, std::numeric_limits<T>::quiet_NaN());
        return storage.data();
    };
    layer.forward_into(d, x, 2, 5, allocate);
    // One request of batch 2 * out 3 * pairs 5 = 30 values.
    EXPECT_EQ(requests, std::vector<std::size_t>{30});
    EXPECT_TRUE(same_bits(storage, layer.forward(d, x, 2, 5)));
    // A failing check never reaches the allocation.
    EXPECT_THROW(layer.forward_into(d, std::vector<T>(19, T(0)), 2, 5, allocate), std::invalid_argument);
    EXPECT_EQ(requests.size(), 1u);
}

TYPED_TEST(DiagramConvTest, StagesRefuseShortSpans) {
    using T = TypeParam;
    const DiagramConv1D<T> layer(make_config<T>(2, 3, 3));
    // conv1d needs in 2 * batch 1 * pairs 3 = 6 features. With batch 2^62 the output count
    // batch*out*n overflows, which is caught before the empty span is read.
    EXPECT_EQ(thrown([&] { layer.conv1d(std::vector<T>(5, T(0)), 1, 3); }),
              "invalid_argument: DiagramConv1D::conv1d: features size too small; expected at least 6, got 5");
    EXPECT_EQ(thrown([&] { layer.conv1d({}, std::size_t{1} << 62, 8); }),
              "length_error: DiagramConv1D::conv1d: output size overflows");
    // Both gate inputs need 3*3=9 values: output as out*batch*n, diagram as batch*n*3.
    EXPECT_EQ(thrown([&] { layer.apply_persistence_gate(std::vector<T>(8, T(0)), std::vector<T>(9, T(0)), 1, 3); }),
              "invalid_argument: DiagramConv1D::apply_persistence_gate: output size too small; expected at least 9, "
              "got 8");
    EXPECT_EQ(thrown([&] { layer.apply_persistence_gate(std::vector<T>(9, T(0)), std::vector<T>(8, T(0)), 1, 3); }),
              "invalid_argument: DiagramConv1D::apply_persistence_gate: diagram size too small; expected at least 9, "
              "got 8");
    // Longer spans are fine: the stages read what the shape names.
    EXPECT_EQ(layer.conv1d(std::vector<T>(7, T(0)), 1, 3).size(), 9u);

    // The gate stage does not value-test the diagram: only a persistence that
    // is <= 0 leaves a pair's outputs alone; a NaN persistence is not such a
    // pair, so NaN reaches its outputs instead of being hidden.
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const std::vector<T> out(9, T(2));  // 3 channels x 3 pairs
    // Triples (0,NaN,0), (1,1,0), (0,1,0) give persistences NaN, 0 and 1. With batch 1 the output
    // index is channel*3+pair.
    const std::vector<T> diag = {0, nan, 0, 1, 1, 0, 0, 1, 0};
    const auto gated = layer.apply_persistence_gate(out, diag, 1, 3);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(std::isnan(gated[k * 3 + 0])) << k;
        EXPECT_EQ(gated[k * 3 + 1], T(2)) << k;
        EXPECT_EQ(gated[k * 3 + 2], T(2) * std::log1p(T(1))) << k;
    }
}

}  // namespace
