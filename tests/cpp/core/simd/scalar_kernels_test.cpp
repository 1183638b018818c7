// Scalar kernels: edge cases, the sequential accumulation order, the absence
// of fused multiply-add, overlap behaviour and agreement of the (possibly
// vectorised) loops with a plain reference loop at every length and offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/simd/half.hpp"
#include "core/simd/scalar_kernels.hpp"

namespace {

namespace s = kelvo::simd::scalar;
using kelvo::simd::float_to_half;
using kelvo::simd::half;
using kelvo::simd::half_to_float;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
// Bit-level equality (distinguishes -0 from +0, accepts NaN == NaN).
#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(bits_of(a), bits_of(b))

half H(float f) { return float_to_half(f); }

// ---------------------------------------------------------------------------
// No contraction: values where a*b+c (product rounded first) and fma(a,b,c)
// give different results.
// ---------------------------------------------------------------------------

// a*b = 1 + 2^-29 + 2^-60 exactly; rounding drops 2^-60.
const double kA = 1.0 + std::ldexp(1.0, -30);
const double kC = -1.0;
const double kRounded = std::ldexp(1.0, -29);  // (a*b rounded) + c
// float: a*b = 1 + 2^-11 + 2^-24, a tie that rounds to even (drops 2^-24).
const float kAf = 1.0f + std::ldexp(1.0f, -12);
const float kCf = -1.0f;
const float kRoundedf = std::ldexp(1.0f, -11);

TEST(NoFusedMultiplyAdd, ChosenValuesSeparateTheTwoEvaluations) {
    ASSERT_NE(std::fma(kA, kA, kC), kRounded);
    ASSERT_NE(std::fma(kAf, kAf, kCf), kRoundedf);
}

TEST(NoFusedMultiplyAdd, DoubleKernels) {
    {
        double x[] = {kA, kA};
        double y[] = {kC, kC};
        s::axpy(kA, x, y, 2);
        EXPECT_EQ(y[0], kRounded);
        EXPECT_EQ(y[1], kRounded);
    }
    {
        double a[] = {kA, kA, kA}, b[] = {kA, kA, kA}, c[] = {kC, kC, kC};
        s::fmad(a, b, c, 3);
        for (double v : c) EXPECT_EQ(v, kRounded);
    }
    {
        // dot(a, b) with the running sum -1 reached first: (-1 * 1) then a*a.
        double a[] = {-1.0, kA}, b[] = {1.0, kA};
        EXPECT_EQ(s::dot(a, b, 2), kRounded);
        // sqdiff: the running sum 2^-53 (half an ulp of 1) plus the square of
        // kA: rounding the square first gives a tie that goes to even, the
        // fused evaluation sees 2^-60 more and rounds up.
        const double t = std::ldexp(1.0, -27);
        const double a3[] = {t, t, kA}, zero[] = {0.0, 0.0, 0.0};
        const double fused = std::fma(kA, kA, std::ldexp(1.0, -53));
        const double want = 1.0 + std::ldexp(1.0, -29);
        ASSERT_NE(fused, want);
        EXPECT_EQ(s::sqdiff_sum(a3, zero, 3), want);
    }
    {
        // gemv: y = 1*(A x) + y with A = [-1, kA], x = [1, kA]
        const double A[] = {-1.0, kA};
        const double x[] = {1.0, kA};
        double y[] = {0.0};
        s::gemv(1.0, A, x, 1.0, y, 1, 2);
        EXPECT_EQ(y[0], kRounded);
        // the final update y = s*alpha + y must not contract either
        const double A2[] = {kA};
        const double x2[] = {1.0};
        double y2[] = {kC};
        s::gemv(kA, A2, x2, 1.0, y2, 1, 1);
        EXPECT_EQ(y2[0], kRounded);
    }
    {
        double A[] = {kC};
        const double x[] = {kA}, y[] = {kA};
        s::ger(1.0, x, y, A, 1, 1);
        EXPECT_EQ(A[0], kRounded);
    }
}

TEST(NoFusedMultiplyAdd, FloatKernels) {
    {
        float x[] = {kAf}, y[] = {kCf};
        s::axpy_f32(kAf, x, y, 1);
        EXPECT_EQ(y[0], kRoundedf);
    }
    {
        float a[] = {kAf}, b[] = {kAf}, c[] = {kCf};
        s::fmad_f32(a, b, c, 1);
        EXPECT_EQ(c[0], kRoundedf);
    }
    {
        float a[] = {-1.0f, kAf}, b[] = {1.0f, kAf};
        EXPECT_EQ(s::dot_f32(a, b, 2), kRoundedf);
    }
    {
        const float A[] = {-1.0f, kAf}, x[] = {1.0f, kAf};
        float y[] = {0.0f};
        s::gemv_f32(1.0f, A, x, 1.0f, y, 1, 2);
        EXPECT_EQ(y[0], kRoundedf);
    }
}

// ---------------------------------------------------------------------------
// Sequential reductions
// ---------------------------------------------------------------------------

TEST(Reductions, SumIsSequential) {
    const double x[] = {1e16, 1.0, -1e16};
    EXPECT_EQ(s::reduce_sum(x, 3), 0.0);
    const double y[] = {1.0, 1e16, -1e16};  // 1 + 1e16 rounds back to 1e16
    EXPECT_EQ(s::reduce_sum(y, 3), 0.0);
    const float xf[] = {1e8f, 1.0f, -1e8f};
    EXPECT_EQ(s::reduce_sum_f32(xf, 3), 0.0f);
    // A pairwise or 2-lane split of a longer vector would keep the ones.
    std::vector<double> v = {1e16};
    for (int i = 0; i < 15; ++i) v.push_back(1.0);
    v.push_back(-1e16);
    EXPECT_EQ(s::reduce_sum(v.data(), v.size()), 0.0);
    std::vector<double> ones(v.size(), 1.0);
    EXPECT_EQ(s::dot(v.data(), ones.data(), v.size()), 0.0);
}

TEST(Reductions, EmptyInputGivesPositiveZero) {
    const double* none = nullptr;
    const float* nonef = nullptr;
    const half* noneh = nullptr;
    EXPECT_SAME_BITS(s::reduce_sum(none, 0), 0.0);
    EXPECT_SAME_BITS(s::reduce_max(none, 0), 0.0);
    EXPECT_SAME_BITS(s::reduce_min(none, 0), 0.0);
    EXPECT_SAME_BITS(s::dot(none, none, 0), 0.0);
    EXPECT_SAME_BITS(s::norm2(none, 0), 0.0);
    EXPECT_SAME_BITS(s::sqdiff_sum(none, none, 0), 0.0);
    EXPECT_SAME_BITS(s::reduce_sum_f32(nonef, 0), 0.0f);
    EXPECT_SAME_BITS(s::norm2_f32(nonef, 0), 0.0f);
    EXPECT_SAME_BITS(s::reduce_max_f16(noneh, 0), 0.0f);
    EXPECT_SAME_BITS(s::reduce_sum_f16(noneh, 0), 0.0f);
}

TEST(Reductions, MaxMinNaNAndTieRules) {
    struct Case {
        std::vector<double> x;
        double max, min;
    };
    const Case cases[] = {
        {{kNaN, 1.0, 2.0}, kNaN, kNaN},                             // NaN at index 0 is kept
        {{1.0, kNaN, 2.0}, 2.0, 1.0},                               // later NaNs are skipped
        {{2.0, 1.0, kNaN}, 2.0, 1.0},   {{-0.0, 0.0}, -0.0, -0.0},  // equal values: the earlier one stays
        {{0.0, -0.0}, 0.0, 0.0},        {{-kInf, 3.0, kInf}, kInf, -kInf},
    };
    for (const auto& c : cases) {
        EXPECT_SAME_BITS(s::reduce_max(c.x.data(), c.x.size()), c.max);
        EXPECT_SAME_BITS(s::reduce_min(c.x.data(), c.x.size()), c.min);
        std::vector<float> f(c.x.begin(), c.x.end());
        EXPECT_SAME_BITS(s::reduce_max_f32(f.data(), f.size()), static_cast<float>(c.max));
        std::vector<half> h;
        for (double v : c.x) h.push_back(H(static_cast<float>(v)));
        const float hm = s::reduce_max_f16(h.data(), h.size());
        if (std::isnan(c.max))
            EXPECT_TRUE(std::isnan(hm));
        else
            EXPECT_SAME_BITS(hm, static_cast<float>(c.max));
    }
}

TEST(Reductions, NormsAndDistances) {
    const double x[] = {3.0, 4.0};
    EXPECT_EQ(s::norm2(x, 2), 5.0);
    const float xf[] = {3.0f, 4.0f};
    EXPECT_EQ(s::norm2_f32(xf, 2), 5.0f);
    const half xh[] = {H(3.0f), H(4.0f)};
    EXPECT_EQ(s::norm2_f16(xh, 2), 5.0f);
    const float a[] = {1.0f, 2.0f}, b[] = {4.0f, 6.0f};
    EXPECT_EQ(s::sqdiff_sum_f32(a, b, 2), 25.0f);
    EXPECT_EQ(s::euclidean_f32(a, b, 2), 5.0f);
}

TEST(Cosine, EdgeCases) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {{1.0f, 2.0f}, {0.0f, 0.0f}, 1.0f}, {{0.0f, 0.0f}, {0.0f, 0.0f}, 1.0f}, {{1.0f, 0.0f}, {-1.0f, 0.0f}, 2.0f},
        {{1.0f, 0.0f}, {2.0f, 0.0f}, 0.0f}, {{1.0f, 0.0f}, {0.0f, 5.0f}, 1.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(s::cosine_f32(c.a.data(), c.b.data(), c.a.size()), c.expected);
    const float n[] = {std::numeric_limits<float>::quiet_NaN(), 1.0f}, o[] = {1.0f, 1.0f};
    EXPECT_TRUE(std::isnan(s::cosine_f32(n, o, 2)));
    // Results never leave [0, 2] even when rounding pushes |c| past 1.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int t = 0; t < 2000; ++t) {
        float p[3], q[3];
        for (int i = 0; i < 3; ++i) p[i] = u(rng);
        const float k = (t % 2) ? 3.0f : -3.0f;
        for (int i = 0; i < 3; ++i) q[i] = p[i] * k;
        const float d = s::cosine_f32(p, q, 3);
        EXPECT_GE(d, 0.0f);
        EXPECT_LE(d, 2.0f);
    }
}

// ---------------------------------------------------------------------------
// Element-wise kernels: the rules stated per element
// ---------------------------------------------------------------------------

TEST(ElementWise, MinMaxNaNAndSignedZero) {
    struct Case {
        double dst, src, min, max;
    };
    const Case cases[] = {
        {-0.0, 0.0, 0.0, 0.0},                           // equal: src wins, for min and max alike
        {0.0, -0.0, -0.0, -0.0}, {kNaN, 3.0, 3.0, 3.0},  // NaN on either side gives src
        {3.0, kNaN, kNaN, kNaN}, {1.0, 2.0, 1.0, 2.0},  {2.0, 1.0, 1.0, 2.0},
    };
    for (const auto& c : cases) {
        double a = c.dst, b = c.dst;
        s::min(&a, &c.src, 1);
        s::max(&b, &c.src, 1);
        EXPECT_SAME_BITS(a, c.min);
        EXPECT_SAME_BITS(b, c.max);
        float af = static_cast<float>(c.dst), bf = af, sf = static_cast<float>(c.src);
        s::min_f32(&af, &sf, 1);
        s::max_f32(&bf, &sf, 1);
        EXPECT_SAME_BITS(af, static_cast<float>(c.min));
        EXPECT_SAME_BITS(bf, static_cast<float>(c.max));
        // the half members store the chosen input element unchanged
        half ah = H(af = static_cast<float>(c.dst)), bh = ah, sh = H(static_cast<float>(c.src));
        const half ah0 = ah;
        s::min_f16(&ah, &sh, 1);
        s::max_f16(&bh, &sh, 1);
        const bool min_keeps = half_to_float(ah0) < half_to_float(sh);
        const bool max_keeps = half_to_float(ah0) > half_to_float(sh);
        EXPECT_EQ(ah.bits, (min_keeps ? ah0 : sh).bits);
        EXPECT_EQ(bh.bits, (max_keeps ? ah0 : sh).bits);
    }
}

TEST(ElementWise, ReluClampAbsNeg) {
    double r[] = {-1.0, -0.0, 2.0, kNaN, -2.0};
    s::relu(r, 5);
    EXPECT_SAME_BITS(r[0], 0.0);
    EXPECT_SAME_BITS(r[1], -0.0);
    EXPECT_EQ(r[2], 2.0);
    EXPECT_TRUE(std::isnan(r[3]));
    EXPECT_SAME_BITS(r[4], 0.0);

    double c[] = {-5.0, 0.5, 5.0, kNaN};
    s::clamp(c, 1.0, 0.0, 4);  // lo > hi: everything ends at hi, NaN stays
    EXPECT_EQ(c[0], 0.0);
    EXPECT_EQ(c[1], 0.0);
    EXPECT_EQ(c[2], 0.0);
    EXPECT_TRUE(std::isnan(c[3]));
    double c2[] = {-5.0, 0.5, 5.0};
    s::clamp(c2, 0.0, 1.0, 3);
    EXPECT_EQ(c2[0], 0.0);
    EXPECT_EQ(c2[1], 0.5);
    EXPECT_EQ(c2[2], 1.0);
    float cf[] = {-5.0f, 3.0f};
    s::clamp_f32(cf, 1.0f, 0.0f, 2);
    EXPECT_EQ(cf[0], 0.0f);
    EXPECT_EQ(cf[1], 0.0f);

    double a[] = {-0.0, -3.0, kNaN};
    s::abs(a, 3);
    EXPECT_SAME_BITS(a[0], 0.0);
    EXPECT_EQ(a[1], 3.0);
    double n[] = {0.0, -2.0};
    s::neg(n, 2);
    EXPECT_SAME_BITS(n[0], -0.0);
    EXPECT_EQ(n[1], 2.0);

    double q[] = {-1.0, 4.0};
    s::sqrt(q, 2);
    EXPECT_TRUE(std::isnan(q[0]));
    EXPECT_EQ(q[1], 2.0);
}

TEST(ElementWise, SigmoidFormula) {
    double x[] = {0.0, 2.0, -745.0, 800.0};
    double expect[4];
    for (int i = 0; i < 4; ++i) expect[i] = 1.0 / (std::exp(-x[i]) + 1.0);
    s::sigmoid(x, 4);
    for (int i = 0; i < 4; ++i) EXPECT_SAME_BITS(x[i], expect[i]);
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(x[3], 1.0);
    float xf[] = {0.0f, -1.5f};
    const float ef = 1.0f / (std::exp(1.5f) + 1.0f);
    s::sigmoid_f32(xf, 2);
    EXPECT_EQ(xf[0], 0.5f);
    EXPECT_SAME_BITS(xf[1], ef);
}

TEST(Gemv, BetaRuleAndEmptyShapes) {
    const double A[] = {1.0, 2.0, 3.0, 4.0};
    const double x[] = {1.0, 1.0};
    {
        double y[] = {10.0, 20.0};
        s::gemv(2.0, A, x, 1.0, y, 2, 2);  // beta exactly 1: y not scaled
        EXPECT_EQ(y[0], 16.0);
        EXPECT_EQ(y[1], 34.0);
    }
    {
        double y[] = {10.0, 20.0};
        s::gemv(1.0, A, x, 0.5, y, 2, 2);
        EXPECT_EQ(y[0], 8.0);
        EXPECT_EQ(y[1], 17.0);
    }
    {
        double y[] = {kInf, 1.0};
        s::gemv(1.0, A, x, 1.0, y, 2, 2);  // beta 1: the infinity is not multiplied
        EXPECT_EQ(y[0], kInf);
    }
    {
        double y[] = {10.0};
        s::gemv(1.0, A, x, kNaN, y, 1, 2);  // NaN beta counts as "not 1"
        EXPECT_TRUE(std::isnan(y[0]));
    }
    {
        double y[] = {7.0};
        s::gemv(1.0, nullptr, nullptr, 3.0, y, 0, 5);  // m = 0: nothing happens
        EXPECT_EQ(y[0], 7.0);
        s::gemv(1.0, nullptr, nullptr, 3.0, y, 1, 0);  // n = 0: s = 0, y scaled only
        EXPECT_EQ(y[0], 21.0);
    }
    {
        double Am[] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
        const double xv[] = {1.0, 2.0}, yv[] = {1.0, 10.0, 100.0};
        s::ger(2.0, xv, yv, Am, 2, 3);
        const double expect[] = {3.0, 21.0, 201.0, 5.0, 41.0, 401.0};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(Am[i], expect[i]);
        s::ger(2.0, nullptr, nullptr, nullptr, 0, 3);
        s::ger(2.0, nullptr, nullptr, nullptr, 3, 0);
    }
}

// ---------------------------------------------------------------------------
// Overlap and vectorised loops versus the plain loop
// ---------------------------------------------------------------------------

TEST(Memory, ForwardCopyRepeatsOnOverlap) {
    for (std::size_t shift = 1; shift <= 5; ++shift) {
        std::vector<unsigned char> buf(40), ref(40);
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = ref[i] = static_cast<unsigned char>(i);
        const std::size_t n = 30;
        s::memcpy(buf.data() + shift, buf.data(), n);
        for (std::size_t i = 0; i < n; ++i) ref[shift + i] = ref[i];  // the forward loop
        EXPECT_EQ(buf, ref) << "shift " << shift;
    }
    std::vector<unsigned char> buf(40), ref(40);
    for (std::size_t i = 0; i < 40; ++i) buf[i] = ref[i] = static_cast<unsigned char>(i);
    s::memcpy(buf.data(), buf.data() + 3, 30);  // dst below src
    for (std::size_t i = 0; i < 30; ++i) ref[i] = ref[i + 3];
    EXPECT_EQ(buf, ref);

    unsigned char m[6] = {9, 9, 9, 9, 9, 9};
    s::memset(m + 1, 0x1AB, 4);  // low 8 bits only
    const unsigned char em[6] = {9, 0xAB, 0xAB, 0xAB, 0xAB, 9};
    EXPECT_EQ(std::memcmp(m, em, 6), 0);
}

TEST(ElementWise, OverlappingDestinationBehavesLikeTheAscendingLoop) {
    std::vector<double> v(50), r(50);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = r[i] = 0.5 * static_cast<double>(i) + 1.0;
    // dst one element above src: each step reads the element just written.
    s::add(v.data() + 1, v.data(), 40);
    for (std::size_t i = 0; i < 40; ++i) r[i + 1] = r[i + 1] + r[i];
    EXPECT_EQ(v, r);
    s::axpy(0.5, v.data(), v.data() + 2, 40);
    for (std::size_t i = 0; i < 40; ++i) r[i + 2] = r[i] * 0.5 + r[i + 2];
    EXPECT_EQ(v, r);
}

TEST(ElementWise, EveryLengthAndOffsetMatchesThePlainLoop) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (std::size_t off = 0; off < 3; ++off) {
        for (std::size_t n = 0; n <= 37; ++n) {
            std::vector<double> a(n + off), b(n + off);
            for (auto& v : a) v = u(rng);
            for (auto& v : b) v = u(rng);
            const double* A = a.data() + off;
            const double* B = b.data() + off;

            auto check = [&](auto kernel, auto per_element, const char* name) {
                std::vector<double> got(A, A + n), want(A, A + n);
                kernel(got.data(), B, n);
                for (std::size_t i = 0; i < n; ++i) want[i] = per_element(want[i], B[i]);
                for (std::size_t i = 0; i < n; ++i)
                    EXPECT_SAME_BITS(got[i], want[i]) << name << " n=" << n << " i=" << i;
            };
            check(s::add, [](double d, double x) { return d + x; }, "add");
            check(s::sub, [](double d, double x) { return d - x; }, "sub");
            check(s::mul, [](double d, double x) { return d * x; }, "mul");
            check(s::min, [](double d, double x) { return d < x ? d : x; }, "min");
            check(s::max, [](double d, double x) { return d > x ? d : x; }, "max");
            check([](double* d, const double* x, std::size_t k) { s::axpy(0.7, x, d, k); },
                  [](double d, double x) { return x * 0.7 + d; }, "axpy");

            double sum = 0.0, dt = 0.0, sq = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                sum = sum + A[i];
                dt = dt + A[i] * B[i];
                const double d = A[i] - B[i];
                sq = sq + d * d;
            }
            EXPECT_SAME_BITS(s::reduce_sum(A, n), sum) << n;
            EXPECT_SAME_BITS(s::dot(A, B, n), dt) << n;
            EXPECT_SAME_BITS(s::sqdiff_sum(A, B, n), sq) << n;

            std::vector<float> fa(A, A + n), fb(B, B + n), fg = fa;
            s::fmad_f32(fa.data(), fb.data(), fg.data(), n);
            float fsum = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_SAME_BITS(fg[i], fa[i] * fb[i] + fa[i]);
                fsum = fsum + fa[i];
            }
            EXPECT_SAME_BITS(s::reduce_sum_f32(fa.data(), n), fsum) << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Half precision
// ---------------------------------------------------------------------------

// Exact value of a binary16 pattern, computed independently in double.
double half_value(std::uint16_t b) {
    const int sign = (b >> 15) ? -1 : 1;
    const int e = (b >> 10) & 0x1F;
    const int m = b & 0x3FF;
    if (e == 0x1F) return m ? kNaN : sign * kInf;
    if (e == 0) return sign * std::ldexp(static_cast<double>(m), -24);
    return sign * std::ldexp(static_cast<double>(1024 + m), e - 25);
}

// Reference rounding of a float to binary16: nearest representable value,
// ties to the even pattern, 65520 and beyond to infinity.
std::uint16_t reference_to_half(float f) {
    if (std::isnan(f)) return 0x7E00;
    const std::uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(f));
    // largest non-negative pattern whose value is <= a (patterns are monotone)
    std::uint32_t lo = 0, hi = 0x7C00;  // 0x7C00 stands for 65536 (rounds to inf)
    auto val = [](std::uint32_t p) { return p == 0x7C00 ? 65536.0 : half_value(static_cast<std::uint16_t>(p)); };
    if (a >= 65536.0) return sign | 0x7C00;
    while (hi - lo > 1) {
        const std::uint32_t mid = (lo + hi) / 2;
        if (val(mid) <= a)
            lo = mid;
        else
            hi = mid;
    }
    const double dl = a - val(lo), dh = val(hi) - a;
    std::uint32_t pick;
    if (dl < dh)
        pick = lo;
    else if (dh < dl)
        pick = hi;
    else
        pick = (lo % 2 == 0) ? lo : hi;
    return static_cast<std::uint16_t>(sign | pick);
}

TEST(Half, WideningIsExactForEveryPattern) {
    for (std::uint32_t b = 0; b <= 0xFFFF; ++b) {
        const float f = half_to_float(half::from_bits(static_cast<std::uint16_t>(b)));
        const double want = half_value(static_cast<std::uint16_t>(b));
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(f)) << b;
        } else {
            EXPECT_EQ(static_cast<double>(f), want) << b;
            EXPECT_EQ(std::signbit(f), (b & 0x8000) != 0) << b;
            // and narrowing a representable value gives the pattern back
            EXPECT_EQ(float_to_half(f).bits, b) << b;
        }
    }
}

TEST(Half, NarrowingRoundsToNearestEven) {
    // Midpoints between neighbouring halves (exact in float), and a float ulp
    // on either side of each midpoint.
    for (std::uint32_t b = 0; b < 0x7C00; ++b) {
        const double lo = half_value(static_cast<std::uint16_t>(b));
        const double hi = (b + 1 == 0x7C00) ? 65536.0 : half_value(static_cast<std::uint16_t>(b + 1));
        const float mid = static_cast<float>((lo + hi) / 2);
        ASSERT_EQ(static_cast<double>(mid), (lo + hi) / 2);
        for (float f : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
            EXPECT_EQ(float_to_half(f).bits, reference_to_half(f)) << "f=" << f;
            EXPECT_EQ(float_to_half(-f).bits, reference_to_half(-f)) << "f=" << -f;
        }
    }
    // Random floats over the whole range, including far below and above.
    std::mt19937 rng(99);
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t r = rng();
        float f;
        std::memcpy(&f, &r, sizeof f);
        if (std::isnan(f)) continue;
        EXPECT_EQ(float_to_half(f).bits, reference_to_half(f)) << "bits " << r;
    }
    EXPECT_EQ(float_to_half(65519.996f).bits, 0x7BFF);
    EXPECT_EQ(float_to_half(65520.0f).bits, 0x7C00);
    EXPECT_EQ(float_to_half(-1e30f).bits, 0xFC00);
    EXPECT_EQ(float_to_half(std::numeric_limits<float>::infinity()).bits, 0x7C00);
    const half n = float_to_half(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(half_to_float(n)));
    // a NaN whose payload lives only in the low float bits stays a NaN
    std::uint32_t low_payload = 0x7F800001u;
    float snan;
    std::memcpy(&snan, &low_payload, sizeof snan);
    EXPECT_TRUE(std::isnan(half_to_float(float_to_half(snan))));
}

TEST(Half, KernelEdgeCases) {
    const half maxh = half::from_bits(0x7BFF);  // 65504
    half d[] = {maxh};
    const half src[] = {maxh};
    s::add_f16(d, src, 1);
    EXPECT_EQ(d[0].bits, 0x7C00);  // overflow to infinity when stored
    const half two[] = {maxh, maxh};
    EXPECT_EQ(s::reduce_sum_f16(two, 2), 131008.0f);  // exact sum in float

    // axpy_f16 keeps the float product: 2049 * 1 rounds once, to 2048 (even)
    half y[] = {H(1.0f)};
    const half x[] = {H(2048.0f)};
    s::axpy_f16(H(1.0f), x, y, 1);
    EXPECT_EQ(half_to_float(y[0]), 2048.0f);
    half y2[] = {H(1.0f)};
    const half x2[] = {H(2050.0f)};
    s::axpy_f16(H(1.0f), x2, y2, 1);  // 2051 -> tie between 2050 and 2052 -> 2052
    EXPECT_EQ(half_to_float(y2[0]), 2052.0f);

    half r[] = {H(-1.0f), H(-0.0f), H(2.0f)};
    s::relu_f16(r, 3);
    EXPECT_EQ(r[0].bits, 0x0000);
    EXPECT_EQ(r[1].bits, 0x8000);
    EXPECT_EQ(half_to_float(r[2]), 2.0f);

    half c[] = {H(-5.0f), H(5.0f)};
    s::clamp_f16(c, H(1.0f), H(0.0f), 2);
    EXPECT_EQ(half_to_float(c[0]), 0.0f);
    EXPECT_EQ(half_to_float(c[1]), 0.0f);

    // gemv_f16: y = 0.5*y rounded to half, then s*alpha + y rounded again
    const half A[] = {H(1.0f), H(2.0f)};
    const half xv[] = {H(3.0f), H(4.0f)};
    half yv[] = {H(6.0f)};
    s::gemv_f16(H(1.0f), A, xv, H(0.5f), yv, 1, 2);
    EXPECT_EQ(half_to_float(yv[0]), 14.0f);
}

TEST(Quantize, EightBitCodesAndInverse) {
    const float in[] = {-0.5f, 0.0f, 0.5f, 1.0f, 2.0f};
    half x[5];
    for (int i = 0; i < 5; ++i) x[i] = H(in[i]);
    std::uint8_t q[5];
    s::quantize_f16(x, 5, 8, q);
    const std::uint8_t want[] = {0, 0, 128, 255, 255};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(q[i], want[i]) << i;

    const std::uint8_t codes[] = {255, 0};
    half out[2];
    s::dequantize_f16(codes, 2, 8, out);
    EXPECT_EQ(half_to_float(out[0]), 1.0f);
    EXPECT_EQ(half_to_float(out[1]), 0.0f);

    half nan[] = {H(std::numeric_limits<float>::quiet_NaN())};
    s::quantize_f16(nan, 1, 8, q);
    EXPECT_EQ(q[0], 0);
}

TEST(Quantize, LargeAndOutOfRangeBitCountsAreDefined) {
    // Runs under UBSan in the sanitizer build: no shift by 32 or more, no
    // float-to-integer overflow, whatever the bit count.
    const half x[] = {H(1.0f), H(0.25f), H(0.0f)};
    std::uint8_t q[3];
    struct Case {
        int bits;
        std::uint8_t one, quarter;
    };
    const Case cases[] = {
        {1, 1, 0},                                               // L = 1: 0.25 + 0.5 truncates to 0
        {4, 15, 4},                                              // 0.25*15 + 0.5 = 4.25
        {12, 0xFF, 0x00},                                        // L = 4095: code 4095 -> low byte 0xFF; 1024 -> 0x00
        {16, 0xFF, 0x00},                                        // 65535 -> 0xFF; 16384 -> 0x00
        {31, 0x00, 0x00},                                        // L ~ 2^31 in float: codes 2^31 and 2^29
        {40, 0x00, 0x00},   {63, 0x00, 0x00}, {64, 0x00, 0x00},  // counted as 63
        {1000, 0x00, 0x00}, {0, 0x00, 0x00},                     // L = 0
        {-5, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        s::quantize_f16(x, 3, c.bits, q);
        EXPECT_EQ(q[0], c.one) << "bits " << c.bits;
        EXPECT_EQ(q[1], c.quarter) << "bits " << c.bits;
        EXPECT_EQ(q[2], 0) << "bits " << c.bits;
        const std::uint8_t codes[] = {0, 1};
        half out[2];
        s::dequantize_f16(codes, 2, c.bits, out);  // defined for every count
        if (c.bits >= 1) {
            EXPECT_EQ(half_to_float(out[0]), 0.0f) << c.bits;
        }
    }
    const std::uint8_t codes[] = {0, 3};
    half out[2];
    s::dequantize_f16(codes, 2, 0, out);  // L = 0: infinite reciprocal
    EXPECT_TRUE(std::isnan(half_to_float(out[0])));
    EXPECT_EQ(out[1].bits, 0x7C00);
}

}  // namespace
