// Unusual input for the anomaly detectors (NaN, infinities, short parallel
// lists, degenerate configurations) and the trimmed streaming histories
// compared with plain untrimmed references.  Meant to run under ASan+UBSan too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/anomaly/anomaly_manager.hpp"

namespace kelvo::anomaly {

// Reads the calculator's two private windows, copied into plain vectors so whole windows compare
// with EXPECT_EQ.
struct OnlinePValueCalculatorTestPeer {
    static std::vector<double> nullDistribution(const OnlinePValueCalculator& c) {
        return {c.null_distribution_.begin(), c.null_distribution_.end()};
    }
    static std::vector<double> sampleDistribution(const OnlinePValueCalculator& c) {
        return {c.sample_distribution_.begin(), c.sample_distribution_.end()};
    }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

using ChangePoint = BettiChangeDetector::ChangePoint;
using DriftPoint = LifetimeDriftDetector::DriftPoint;
using AnomalyEvent = MarketAnomalyDetector::AnomalyEvent;

// Every field is compared exactly, so a streamed point must match the recomputed one bit for bit.
void expectSamePoint(const ChangePoint& a, const ChangePoint& b) {
    EXPECT_EQ(a.timestamp_ns, b.timestamp_ns);
    EXPECT_EQ(a.betti_before, b.betti_before);
    EXPECT_EQ(a.betti_after, b.betti_after);
    EXPECT_EQ(a.change_magnitude, b.change_magnitude);
    EXPECT_EQ(a.p_value, b.p_value);
    EXPECT_EQ(a.change_type, b.change_type);
}

TEST(AnomalyNaN, StatisticsSkipNaNValues) {
    const BettiChangeDetector betti({});
    // The NaN is dropped from the first sample, leaving {1, 3} against {2, 4}.
    EXPECT_EQ(betti.computePValue({kNaN, 1, 3}, {2, 4}), betti.computePValue({1, 3}, {2, 4}));
    // Two NaNs leave an empty first sample, for which the statistic is 0.
    EXPECT_EQ(BettiChangeDetector::computeKolmogorovSmirnovStatistic({kNaN, kNaN}, {1}), 0.0);
    // An empty first sample after skipping gives p-value 1.0.
    EXPECT_EQ(betti.computePValue({kNaN}, {1, 2}), 1.0);
    // Chi-squared skips an index where either value is NaN.
    EXPECT_EQ(BettiChangeDetector::computeChiSquaredStatistic({kNaN, 3}, {1, 1}), 4.0);
    // Index 0 is skipped in both orders, so index 1 (3 against 1) alone gives 4.0.
    EXPECT_EQ(BettiChangeDetector::computeChiSquaredStatistic({2, 3}, {kNaN, 1}), 4.0);
    // Infinities are ordinary values of the walk.
    EXPECT_DOUBLE_EQ(BettiChangeDetector::computeKolmogorovSmirnovStatistic({-kInf, kInf}, {kInf}), 0.5);

    const LifetimeDriftDetector drift({});
    // After dropping the NaNs, sorted {1, 2, 3} against {2, 3, 4} differ by 1 at each position, so
    // the mean is 1.0.
    EXPECT_EQ(drift.computeSlicedWassersteinDistance({kNaNf, 1, 2, 3}, {2, 3, 4, kNaNf}, 100), 1.0);
    // One side is empty after skipping, which gives 0.0.
    EXPECT_EQ(drift.computeSlicedWassersteinDistance({kNaNf}, {2}, 100), 0.0);
    // The NaN is skipped, leaving {1, 2} against {3, 4}.
    EXPECT_EQ(drift.computeEmdDistance({kNaNf, 1, 2}, {3, 4}), 2.0);
    EXPECT_EQ(drift.computeEmdDistance({kNaNf}, {kNaNf}), 0.0);
    // The NaN-free samples are the reference, so only equality is checked here.
    EXPECT_EQ(drift.computeKlDivergence({kNaNf, 0, 1}, {100, 101}), drift.computeKlDivergence({0, 1}, {100, 101}));
    EXPECT_EQ(drift.computeKlDivergence({kNaNf}, {1, 2}), 0.0);
}

// Lifetimes of +-inf (a diagram's never-dying class) leave every drift
// distance like NaN does: a sample scores as its finite values alone.
TEST(AnomalyInfinite, DriftDistancesUseTheFiniteLifetimesOnly) {
    const std::vector<std::vector<float>> finite = {{},  {0.1f, 0.3f}, {1, 2, 3},     {2, 3, 4, 10},  {5, 6},
                                                    {0}, {100},        {-0.0f, 0.0f}, {3e38f, -3e38f}};
    const std::vector<std::vector<float>> extras = {{}, {kInff}, {-kInff}, {kInff, -kInff, kNaNf}, {kNaNf, kInff}};
    // The extras spread over the sample (front, middle, back).
    auto with = [](std::vector<float> v, const std::vector<float>& extra) {
        // Extra k goes in at k * (current length) / 2: for three values and two extras, the first
        // at index 0 and the second at (1 * 4) / 2 = 2.
        for (std::size_t k = 0; k < extra.size(); ++k) v.insert(v.begin() + (k * v.size()) / 2, extra[k]);
        return v;
    };
    const LifetimeDriftDetector det({});
    for (const auto& a : finite) {
        for (const auto& b : finite) {
            // The finite pair gives the expected score, checked finite before it is compared.
            const DriftPoint want = det.detectSingleDrift(a, b, 0);
            ASSERT_TRUE(std::isfinite(want.drift_score));
            for (const auto& ea : extras) {
                for (const auto& eb : extras) {
                    const std::vector<float> xa = with(a, ea), xb = with(b, eb);
                    EXPECT_EQ(det.computeSlicedWassersteinDistance(xa, xb, 100),
                              det.computeSlicedWassersteinDistance(a, b, 100));
                    EXPECT_EQ(det.computeEmdDistance(xa, xb), det.computeEmdDistance(a, b));
                    EXPECT_EQ(det.computeKlDivergence(xa, xb), det.computeKlDivergence(a, b));
                    const DriftPoint got = det.detectSingleDrift(xa, xb, 0);
                    EXPECT_EQ(got.drift_score, want.drift_score);
                    EXPECT_EQ(got.distance_value, want.distance_value);
                    EXPECT_EQ(got.p_value, want.p_value);
                    // The returned lifetimes are the inputs with their NaNs and infinities still
                    // in them.
                    EXPECT_EQ(got.reference_lifetimes.size(), xa.size());  // the samples as given
                    EXPECT_EQ(got.current_lifetimes.size(), xb.size());
                }
            }
        }
    }
    // Identical samples score 0, also when they hold a never-dying class; a
    // sample of infinities alone is an empty one (score 0 against itself,
    // p-value 2).
    for (const std::vector<float>& v :
         {std::vector<float>{0.1f, 0.3f, kInff}, std::vector<float>{kInff}, std::vector<float>{kInff, -kInff, kNaNf}}) {
        // Each of these samples is compared with itself; the second and third hold no finite value
        // at all.
        const DriftPoint p = det.detectSingleDrift(v, v, 0);
        EXPECT_EQ(p.drift_score, 0.0);
        EXPECT_EQ(p.p_value, 2.0);
        EXPECT_FALSE(p.is_drift_detected);
    }
    // [1, inf] against [1, 2]: the distances of [1] and [1, 2] (EMD steps 0.5, 0).
    EXPECT_EQ(det.detectSingleDrift({1, kInff}, {1, 2}, 0).drift_score, 0.5);
}

// The radix-sorted path (large samples) drops infinities as the small one does.
TEST(AnomalyInfinite, LargeSamplesDropInfinities) {
    std::mt19937_64 rng(3);
    std::exponential_distribution<float> life(1.0f);
    std::uniform_int_distribution<int> pick(0, 19);
    std::vector<float> a(3000), b(2000), fa, fb;
    for (std::vector<float>* v : {&a, &b}) {
        for (float& x : *v) {
            const int r = pick(rng);
            // About three values in twenty are +inf, -inf or NaN.
            x = r == 0 ? kInff : r == 1 ? -kInff : r == 2 ? kNaNf : life(rng);
        }
    }
    for (float x : a)
        if (std::isfinite(x)) fa.push_back(x);
    for (float x : b)
        if (std::isfinite(x)) fb.push_back(x);
    ASSERT_GE(fa.size(), 1024u);  // both paths: the finite sample is sorted by radix as well
    const LifetimeDriftDetector det({});
    EXPECT_EQ(det.computeSlicedWassersteinDistance(a, b, 100), det.computeSlicedWassersteinDistance(fa, fb, 100));
    EXPECT_EQ(det.computeEmdDistance(a, b), det.computeEmdDistance(fa, fb));
    EXPECT_EQ(det.computeKlDivergence(a, b), det.computeKlDivergence(fa, fb));
    EXPECT_TRUE(std::isfinite(det.detectSingleDrift(a, b, 0).drift_score));
}

// A never-dying class in every list changes neither the detections nor the
// manager's overall score, which stays finite.
TEST(AnomalyInfinite, BatchStreamAndManagerIgnoreInfiniteLifetimes) {
    std::mt19937_64 rng(8);
    std::exponential_distribution<float> life(1.0f);
    std::vector<std::vector<float>> finite(60), with_inf(60);
    for (std::size_t i = 0; i < finite.size(); ++i) {
        // Lifetimes from index 40 on are three times larger, so the later windows drift.
        for (int k = 0; k < 6; ++k) finite[i].push_back(life(rng) * (i >= 40 ? 3.0f : 1.0f));
        with_inf[i] = finite[i];
        // One infinite lifetime is appended to every list.
        with_inf[i].push_back(kInff);
    }
    LifetimeDriftDetector::DriftConfig c;
    c.reference_window_size = 10;
    c.detection_window_size = 5;
    c.drift_threshold = 0.5;  // adaptive: the detections move the threshold
    LifetimeDriftDetector plain(c), infinite(c);
    // An empty timestamp list is passed to both detectors alike.
    const std::vector<std::int64_t> ts;
    for (int rep = 0; rep < 2; ++rep) {  // the second call starts from the moved threshold
        const std::vector<DriftPoint> want = plain.detectDrift(finite, ts);
        const std::vector<DriftPoint> got = infinite.detectDrift(with_inf, ts);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_FALSE(want.empty());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].timestamp_ns, want[k].timestamp_ns);
            EXPECT_EQ(got[k].drift_score, want[k].drift_score);
            EXPECT_EQ(got[k].p_value, want[k].p_value);
        }
    }
    LifetimeDriftDetector plain_stream(c), inf_stream(c);
    for (std::size_t i = 0; i < finite.size(); ++i) {
        DriftPoint want, got;
        // The stream return flags must match too, not only the scores.
        EXPECT_EQ(inf_stream.updateAndDetect(with_inf[i], 0, got), plain_stream.updateAndDetect(finite[i], 0, want));
        EXPECT_EQ(got.drift_score, want.drift_score);
        EXPECT_EQ(got.p_value, want.p_value);
    }

    AnomalyDetectionManager& m = AnomalyDetectionManager::instance();
    const std::vector<std::int64_t> times(finite.size(), 0);
    const std::vector<double> prices(finite.size(), 1.0);
    const std::vector<float> volumes(finite.size(), 1.0f);
    const std::vector<std::vector<float>> features(finite.size(), std::vector<float>{0.0f});
    double scores[2];
    std::size_t points[2];
    for (int k = 0; k < 2; ++k) {
        // Both runs set the same drift config first, so they are compared from the same
        // configuration.
        m.setDriftDetectorConfig(c);
        const auto report = m.detectAllAnomalies(times, prices, volumes, {}, k ? with_inf : finite, features);
        scores[k] = report.overall_anomaly_score;
        points[k] = report.drift_points.size();
    }
    EXPECT_TRUE(std::isfinite(scores[1]));
    EXPECT_EQ(scores[1], scores[0]);
    EXPECT_EQ(points[1], points[0]);
    EXPECT_GT(points[0], 0u);
}

// The empirical p-value against a brute-force count of |v| >= |x|; a NaN
// statistic has no p-value (NaN, never significant), infinite statistics
// are compared like any other value.
TEST(AnomalyNaN, NaNStatisticHasNaNPValue) {
    const OnlinePValueCalculator calc({});
    const std::vector<std::vector<double>> samples = {{0.5, 1.0, 2.0},    {},      {kNaN},
                                                      {kInf, -kInf, 3.0}, {-kInf}, {1.0, kNaN, -5.0, kInf}};
    for (const double x : {kNaN, -kNaN, kInf, -kInf, 0.0, 2.0, -3.0}) {
        for (const auto& null_sample : samples) {
            const double got = calc.computeEmpiricalPValue(x, null_sample);
            EXPECT_EQ(std::isnan(got), std::isnan(calc.computePValue(x, null_sample)));
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(got)) << null_sample.size();
                EXPECT_TRUE(std::isnan(calc.computePValue(x, null_sample)));
                EXPECT_FALSE(calc.isSignificant(got));
                continue;
            }
            // The brute-force reference: the fraction of null values with |v| >= |x|, or 1.0 for
            // an empty sample. A NaN null value fails the comparison yet stays in the count, so x
            // = 2 against {1.0, NaN, -5.0, inf} gives 2 / 4 = 0.5.
            double want = 1.0;
            if (!null_sample.empty()) {
                std::size_t count = 0;
                for (double v : null_sample) count += (std::fabs(v) >= std::fabs(x)) ? 1 : 0;
                want = static_cast<double>(count) / static_cast<double>(null_sample.size());
            }
            EXPECT_EQ(got, want) << x << " against " << null_sample.size() << " values";
            EXPECT_EQ(calc.computePValue(x, null_sample), want);
        }
    }
    // An infinite statistic beyond every finite null value is significant.
    EXPECT_EQ(calc.computePValue(kInf, {0.5, 1.0, 2.0}), 0.0);
    EXPECT_TRUE(calc.isSignificant(calc.computePValue(-kInf, {0.5, 1.0, 2.0})));
    // |-inf| >= inf holds, so one of the two values counts: 0.5.
    EXPECT_EQ(calc.computePValue(kInf, {0.5, -kInf}), 0.5);
    // NaN p-values drop out of every correction as NaN, never flagged.
    const double p_nan = calc.computePValue(kNaN, {0.5, 1.0, 2.0});
    // The NaN p-value is not flagged while the 0.001 beside it is.
    EXPECT_EQ(calc.multipleTestingSignificance({p_nan, 0.001}), (std::vector<bool>{false, true}));
}

TEST(AnomalyNaN, HistogramBinsAreClamped) {
    // Range from -inf: every position is inf/inf or NaN -> last bin.
    EXPECT_EQ(LifetimeDriftDetector::computeHistogram({-kInff, 0, 1}, 4), (std::vector<double>{0, 0, 0, 3}));
    // The two counts total three for four values, so one value is not counted.
    EXPECT_EQ(LifetimeDriftDetector::computeHistogram({kNaNf, 0, 1, 2}, 2), (std::vector<double>{1, 2}));
    // The span 6e38 exceeds the float range, yet the two extremes still land in the first and last
    // bins.
    EXPECT_EQ(LifetimeDriftDetector::computeHistogram({-3e38f, 3e38f}, 3), (std::vector<double>{1, 0, 1}));
}

TEST(AnomalyNaN, BenjaminiHochbergKeepsNaNOutOfTheRunningValue) {
    const OnlinePValueCalculator calc({});
    // The NaN still counts in m = 4: ranks 1 to 3 give 0.01 * 4 = 0.04, 0.03 * 4 / 2 = 0.06 and
    // 0.04 * 4 / 3 = 0.0533, and the running maximum from the smallest lifts that last to 0.06.
    const std::vector<double> adj = calc.benjaminiHochbergFdr({0.01, kNaN, 0.04, 0.03});
    EXPECT_DOUBLE_EQ(adj[0], 0.04);
    EXPECT_TRUE(std::isnan(adj[1]));
    EXPECT_DOUBLE_EQ(adj[2], 0.06);
    EXPECT_DOUBLE_EQ(adj[3], 0.06);
    const std::vector<double> bon = calc.bonferroniCorrection({kNaN, 0.1});
    EXPECT_TRUE(std::isnan(bon[0]));
    EXPECT_EQ(calc.multipleTestingSignificance({kNaN, 0.001}), (std::vector<bool>{false, true}));
    // Large inputs take the radix path: same rule, NaN last, ties share a value.
    std::vector<double> big(5000, 0.5);
    // One NaN and one 0.0 among 4998 copies of 0.5.
    big[7] = kNaN;
    big[8] = 0.0;
    const std::vector<double> adj_big = calc.benjaminiHochbergFdr(big);
    EXPECT_TRUE(std::isnan(adj_big[7]));
    EXPECT_EQ(adj_big[8], 0.0);
    // 0.0 has rank 1 and the tied 0.5s end at rank 4999, so each 0.5 becomes 0.5 * 5000 / 4999.
    EXPECT_DOUBLE_EQ(adj_big[0], 0.5 * 5000.0 / 4999.0);
}

// The bucketed and radix paths (large inputs) against plain sorts, with NaN,
// infinities, signed zeros and ties.
TEST(AnomalyLargeInputs, SortedPathsMatchPlainReferences) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> pick(0, 99);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Draws 0..4 give NaN, the infinities and both zeros, draws 5..29 values rounded to quarters
    // (ties), the rest plain normal values.
    auto value = [&] {
        const int r = pick(rng);
        if (r == 0) return kNaN;
        if (r == 1) return kInf;
        if (r == 2) return -kInf;
        if (r == 3) return -0.0;
        if (r == 4) return 0.0;
        if (r < 30) return std::round(normal(rng) * 4.0) / 4.0;  // ties
        return normal(rng);
    };
    std::vector<double> a(3000), b(2500);
    for (double& v : a) v = value();
    for (double& v : b) v = value();
    // The KS reference works on the NaN-free samples in ascending order.
    auto kept = [](std::vector<double> v) {
        v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<double> sa = kept(a), sb = kept(b);
    // KS from the sorted samples: largest |F_a - F_b| over all values.
    double d = 0.0;
    // The largest CDF gap is reached at a sample point, so evaluating both CDFs at every value of
    // both samples finds it.
    for (const std::vector<double>* side : {&sa, &sb}) {
        for (double x : *side) {
            // upper_bound counts the values <= x, the empirical CDF at x.
            const double fa = static_cast<double>(std::upper_bound(sa.begin(), sa.end(), x) - sa.begin()) / sa.size();
            const double fb = static_cast<double>(std::upper_bound(sb.begin(), sb.end(), x) - sb.begin()) / sb.size();
            d = std::max(d, std::fabs(fa - fb));
        }
    }
    EXPECT_NEAR(BettiChangeDetector::computeKolmogorovSmirnovStatistic(a, b), d, 1e-12);

    // fb is a reversed, with every third value scaled by 1.5; infinities and NaN stay non-finite
    // and are filtered out below.
    std::vector<float> fa(a.begin(), a.end()), fb(a.rbegin(), a.rend());
    for (std::size_t i = 0; i < fb.size(); i += 3) fb[i] *= 1.5f;
    std::vector<float> ka, kb;  // the sliced Wasserstein distance keeps the finite values
    for (float v : fa)
        if (std::isfinite(v)) ka.push_back(v);
    for (float v : fb)
        if (std::isfinite(v)) kb.push_back(v);
    std::sort(ka.begin(), ka.end());
    std::sort(kb.begin(), kb.end());
    double sw = 0.0;
    // The reference pairs the i-th smallest values up to the shorter sample and averages their
    // gaps.
    const std::size_t m = std::min(ka.size(), kb.size());
    for (std::size_t i = 0; i < m; ++i) sw += std::fabs(static_cast<double>(ka[i]) - static_cast<double>(kb[i]));
    // Exact equality, so the detector must sum the same gaps in the same order.
    EXPECT_EQ(LifetimeDriftDetector({}).computeSlicedWassersteinDistance(fa, fb, 100), sw / static_cast<double>(m));

    // BH on [0, 1] (linear buckets) with ties, against a stable sort.
    const OnlinePValueCalculator calc({});
    std::vector<double> p(4000);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A product of two uniforms rounded to thousandths leans towards small values and produces
    // many ties.
    for (double& v : p) v = std::round(unit(rng) * unit(rng) * 1000.0) / 1000.0;
    std::vector<std::size_t> order(p.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps tied p-values in index order, matching the tie rule under test.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return p[x] < p[y]; });
    std::vector<double> want(p.size());
    double running = 0.0;
    for (std::size_t r = 0; r < order.size();) {
        // A tie group shares the value computed at its last rank, carried through the running
        // maximum.
        std::size_t last = r;
        while (last + 1 < order.size() && p[order[last + 1]] == p[order[r]]) ++last;
        running = std::max(running, std::min(1.0, p[order[r]] * p.size() / static_cast<double>(last + 1)));
        for (std::size_t q = r; q <= last; ++q) want[order[q]] = running;
        r = last + 1;
    }
    EXPECT_EQ(calc.benjaminiHochbergFdr(p), want);
}

TEST(AnomalyNaN, ClusteringAndNearestStateNeverPickNaN) {
    RegimeChangeDetector::RegimeConfig cfg;
    cfg.min_regime_duration = 1;
    cfg.num_regimes = 2;
    RegimeChangeDetector det(cfg);
    // Two of the four points are NaN, yet two centroids come back.
    const auto centroids = det.clusterFeatures({{kNaNf}, {0}, {10}, {kNaNf}}, 2);
    ASSERT_EQ(centroids.size(), 2u);
    RegimeChangeDetector::HMMModel model;
    model.emission_means = {{kNaN}, {1.0}};
    // Point 0 has a NaN distance to mean NaN and a finite one to 1.0, so it takes state 1; the NaN
    // point has no finite distance and falls to state 0.
    EXPECT_EQ(det.predictRegimesHmm(model, {{0.0f}, {kNaNf}}), (std::vector<std::int32_t>{1, 0}));
    const auto regimes = det.detectRegimes({{kNaNf}, {0}, {10}, {kNaNf}, {kInff}}, {1, 2, 3, 4, 5});
    // Stability scores stay at most 1 even with NaN and infinite features.
    for (const auto& r : regimes) EXPECT_LE(r.stability_score, 1.0);
}

TEST(AnomalyClustering, WorkedExampleAndFewerPointsThanClusters) {
    const RegimeChangeDetector det({});
    // The centroids start at points 0 and 2 (0 and 10), and the pairs average to 0.05 and 10.05.
    const auto c = det.clusterFeatures({{0}, {0.1f}, {10}, {10.1f}}, 2);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_FLOAT_EQ(c[0][0], 0.05f);
    EXPECT_FLOAT_EQ(c[1][0], 10.05f);
    // With one point and five clusters, k drops to the point count.
    EXPECT_EQ(det.clusterFeatures({{1, 2}}, 5).size(), 1u);
    EXPECT_TRUE(det.clusterFeatures({{1}}, 0).empty());
    // Zero-length first vector: every point goes to centroid 0.
    EXPECT_EQ(det.clusterFeatures({{}, {1}, {2}}, 2).size(), 2u);
    // Ragged points: only the common leading entries count.
    const auto r = det.clusterFeatures({{0, 0}, {1}, {10, 10}, {11, 11, 11}}, 2);
    // The first point fixes dim at 2, so each centroid has two entries.
    EXPECT_EQ(r[0].size(), 2u);
}

// Lloyd's schedule written plainly: distances over the common leading
// entries (below dim), ties and NaN to the lower index, float sums in index
// order, empty clusters kept.
std::vector<std::vector<float>> lloydReference(const std::vector<std::vector<float>>& f, std::size_t k) {
    // dim comes from the first point, as in the detector.
    const std::size_t n = f.size(), dim = f[0].size();
    k = std::min(k, n);
    std::vector<std::vector<float>> c(k);
    // Evenly spread seeds: n = 1037 and k = 4 give points 0, 259, 518 and 777.
    for (std::size_t i = 0; i < k; ++i) c[i] = f[i * n / k];
    std::vector<std::size_t> label(n);
    for (int it = 0; it < 10; ++it) {
        for (std::size_t i = 0; i < n; ++i) {
            // A NaN distance fails d < best, so it is never chosen; a point with only NaN
            // distances keeps label 0.
            double best = std::numeric_limits<double>::max();
            label[i] = 0;
            for (std::size_t q = 0; q < k; ++q) {
                double d = 0.0;
                // Only the entries shared by the point, the centroid and dim are compared.
                for (std::size_t j = 0; j < std::min({f[i].size(), c[q].size(), dim}); ++j) {
                    const double t = static_cast<double>(f[i][j]) - static_cast<double>(c[q][j]);
                    d += t * t;
                }
                if (d < best) {
                    best = d;
                    label[i] = q;
                }
            }
        }
        for (std::size_t q = 0; q < k; ++q) {
            std::vector<float> sum(dim, 0.0f);
            std::size_t count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (label[i] != q) continue;
                ++count;
                // Short rows add only the entries they have, but still count fully in the divisor
                // below.
                for (std::size_t j = 0; j < std::min(f[i].size(), dim); ++j) sum[j] += f[i][j];
            }
            // An empty cluster keeps its previous centroid.
            if (count == 0) continue;
            for (float& v : sum) v /= static_cast<float>(count);
            c[q] = sum;
        }
    }
    return c;
}

TEST(AnomalyClustering, BlockedAssignmentEqualsThePlainSchedule) {
    std::mt19937_64 rng(21);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> which(0, 3), extra(0, 2);
    const RegimeChangeDetector det({});
    struct Shape {
        std::size_t k, dim;
        bool ragged;
    };
    // Few small clusters, more than four clusters, more than eight dimensions, ragged rows.
    for (const Shape shape : {Shape{4, 5, false}, Shape{6, 5, false}, Shape{3, 11, false}, Shape{4, 5, true}}) {
        std::vector<std::vector<float>> f;
        for (int i = 0; i < 1037; ++i) {
            const float centre = 3.0f * static_cast<float>(which(rng));
            std::vector<float> row(shape.dim + (shape.ragged ? extra(rng) : 0));
            for (float& v : row) v = centre + noise(rng);
            // In the ragged shape every fiftieth row is cut to two entries.
            if (shape.ragged && i % 50 == 7) row.resize(2);
            // One NaN entry, which then spreads into whichever centroid takes this row.
            if (i == 300) row[1] = kNaNf;
            f.push_back(row);
        }
        const auto got = det.clusterFeatures(f, shape.k), want = lloydReference(f, shape.k);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t q = 0; q < got.size(); ++q) {
            // Bit patterns, so that a NaN entry equals itself.
            ASSERT_EQ(got[q].size(), want[q].size());
            // memcmp compares the floats bitwise, so the summing order must match the reference
            // exactly.
            EXPECT_EQ(std::memcmp(got[q].data(), want[q].data(), got[q].size() * sizeof(float)), 0)
                << "k " << shape.k << " dim " << shape.dim << (shape.ragged ? " ragged" : "") << " centroid " << q;
        }
    }
}

TEST(AnomalyDegenerate, TrainHmmWithoutStatesIsEmpty) {
    RegimeChangeDetector::RegimeConfig cfg;
    cfg.num_regimes = 0;
    const RegimeChangeDetector det(cfg);
    // With no states every table of the model stays empty.
    const auto model = det.trainHmm({{0}, {1}}, {0, 1});
    EXPECT_TRUE(model.emission_means.empty());
    EXPECT_TRUE(model.transition_matrix.empty());
    EXPECT_TRUE(model.initial_probabilities.empty());
}

// A model whose tables cannot exist is refused before any of it is allocated:
// beyond what 64 bits count a length error naming num_regimes, beyond the
// physical memory the allocation error.
TEST(AnomalyDegenerate, TrainHmmRefusesModelsThatCannotExist) {
    // k x k transitions overflow 64 bits for each of these: 2^40 x 2^40 is 2^80.
    for (const std::uint64_t k : {std::uint64_t{1} << 63, ~std::uint64_t{0}, std::uint64_t{1} << 40}) {
        RegimeChangeDetector::RegimeConfig cfg;
        cfg.num_regimes = k;
        const RegimeChangeDetector det(cfg);
        try {
            det.trainHmm({{0}, {1}}, {0, 1});
            // Reached only if no exception came; an exception of another type escapes and fails
            // the test.
            ADD_FAILURE() << k;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "num_regimes exceeds the largest possible model size");
        }
    }
    RegimeChangeDetector::RegimeConfig cfg;
    cfg.num_regimes = std::uint64_t{1} << 25;  // 2^25 x 2^25 transitions: 8 PiB
    EXPECT_THROW(RegimeChangeDetector(cfg).trainHmm({{0}, {1}}, {0, 1}), std::bad_alloc);
    // A wide point with few states is no reason to refuse.
    cfg.num_regimes = 2;
    // A point 1000 wide with label 1 gives state 1 a mean of 1000 ones.
    const auto model = RegimeChangeDetector(cfg).trainHmm({std::vector<float>(1000, 1.0f)}, {1});
    EXPECT_EQ(model.emission_means.size(), 2u);
    EXPECT_EQ(model.emission_means[1], std::vector<double>(1000, 1.0));
}

TEST(AnomalyDegenerate, ZeroWindowsTerminate) {
    BettiChangeDetector::ChangeConfig c;
    c.min_window_size = 0;
    c.max_window_size = 0;
    BettiChangeDetector betti(c);
    // Empty windows give NaN means, which the statistics skip: magnitude 0.
    EXPECT_TRUE(betti.detectChanges({{1}, {2}, {3}}, {1, 2}).empty());
    ChangePoint p;
    // Zero-width windows must return instead of looping, reporting no change.
    EXPECT_FALSE(betti.updateAndDetect({1.0}, 5, p));
    LifetimeDriftDetector::DriftConfig d;
    d.reference_window_size = 0;
    d.detection_window_size = 0;
    LifetimeDriftDetector drift(d);
    EXPECT_NO_THROW(drift.detectDrift({{1}, {2}}, {}));
    DriftPoint dp;
    // With zero windows the drift stream reports no drift.
    EXPECT_FALSE(drift.updateAndDetect({1.0f}, 1, dp));
}

TEST(AnomalyParallelLists, ShortListsAreRejectedBeforeAnyChange) {
    MarketAnomalyDetector::MarketConfig mc;
    mc.lookback_window = 2;
    MarketAnomalyDetector market(mc);
    market.updateNormalBehavior({1, 2}, {1, 1}, {{0}, {0}});
    const AnomalyEvent before = market.detectSingleAnomaly(0, 100.0, 1.0f, {0});
    const std::vector<std::int64_t> ts = {1, 2, 3, 4, 5};
    const std::vector<std::vector<float>> feats(5, std::vector<float>{0});
    // Each call has one list shorter than the timestamps: prices, then volumes, then features.
    EXPECT_THROW(market.detectAnomalies(ts, {1, 2, 3, 4}, {1, 1, 1, 1, 1}, feats), std::invalid_argument);
    EXPECT_THROW(market.detectAnomalies(ts, {1, 2, 3, 4, 5}, {1, 1, 1, 1}, feats), std::invalid_argument);
    EXPECT_THROW(market.detectAnomalies(ts, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, {{0}}), std::invalid_argument);
    const AnomalyEvent after = market.detectSingleAnomaly(0, 100.0, 1.0f, {0});
    // An unchanged score shows the rejected calls left the learned behaviour as it was.
    EXPECT_EQ(before.anomaly_score, after.anomaly_score);
    // Only lists shorter than the timestamps are refused; longer ones pass.
    EXPECT_NO_THROW(market.detectAnomalies({1}, {1, 2, 3}, {1, 1}, feats));  // longer lists are fine

    RegimeChangeDetector::RegimeConfig rc;
    rc.min_regime_duration = 2;
    rc.num_regimes = 2;
    RegimeChangeDetector regime(rc);
    const std::vector<std::vector<float>> f = {{0}, {0}, {10}, {10}};
    ASSERT_EQ(regime.detectRegimes(f, {1, 2, 3, 4}).size(), 2u);
    EXPECT_THROW(regime.detectRegimes(f, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(regime.detectRegimeChanges(f, {1}), std::invalid_argument);
    // The rejected calls kept the two regimes from the accepted call.
    EXPECT_EQ(regime.regimes().size(), 2u);
    EXPECT_TRUE(regime.detectRegimes(f, {}).empty());      // early exit: no timestamps
    EXPECT_TRUE(regime.detectRegimes({{0}}, {}).empty());  // early exit: too few points
}

// Untrimmed reference of the Betti stream: full history, windows recomputed.
TEST(AnomalyTrimmedHistory, BettiStreamMatchesUntrimmedReference) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> len(0, 3), val(0, 4);
    BettiChangeDetector::ChangeConfig c;
    c.min_window_size = 3;
    c.max_window_size = 11;
    c.min_change_threshold = 0.5;
    BettiChangeDetector det(c);
    std::vector<std::vector<double>> full;
    // The window mean takes its length from the first non-empty vector and divides by w, empty
    // vectors included: [2, 4], [], [1] with w = 3 give [1, 4/3].
    auto mean = [](const std::vector<std::vector<double>>& h, std::size_t from, std::size_t w) {
        std::size_t length = 0;
        for (std::size_t i = from; i < from + w; ++i) {
            if (!h[i].empty()) {
                length = h[i].size();
                break;
            }
        }
        std::vector<double> acc(length, 0.0);
        for (std::size_t i = from; i < from + w; ++i) {
            for (std::size_t j = 0; j < std::min(length, h[i].size()); ++j) acc[j] += h[i][j];
        }
        for (double& v : acc) v /= static_cast<double>(w);
        return acc;
    };
    for (int step = 0; step < 3000; ++step) {
        std::vector<double> v(static_cast<std::size_t>(len(rng)));
        for (double& x : v) x = val(rng);
        full.push_back(v);
        ChangePoint got;
        // -1 marks a point that was never written.
        got.timestamp_ns = -1;
        const bool flag = det.updateAndDetect(v, step, got);
        const std::size_t h = full.size();
        // Window w = min(11, max(3, h / 2)): h = 5 gives w = 3 and needs six points, so the first
        // check is at h = 6; from h = 22 on w stays 11.
        const std::size_t w = std::min<std::size_t>(11, std::max<std::size_t>(3, h / 2));
        if (h < 2 * w) {
            EXPECT_FALSE(flag);
            EXPECT_EQ(got.timestamp_ns, -1);
            continue;
        }
        const ChangePoint want = det.detectSingleChange(mean(full, h - 2 * w, w), mean(full, h - w, w), step);
        // A point counts as a change at magnitude 0.5 or more, the configured threshold.
        EXPECT_EQ(flag, want.change_magnitude >= 0.5);
        expectSamePoint(got, want);
    }
}

TEST(AnomalyTrimmedHistory, DriftStreamMatchesUntrimmedReference) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> len(0, 4);
    std::exponential_distribution<float> life(1.0f);
    std::uniform_int_distribution<int> action(0, 40);
    LifetimeDriftDetector::DriftConfig c;
    c.reference_window_size = 5;
    c.detection_window_size = 3;
    LifetimeDriftDetector det(c);
    std::vector<std::vector<float>> full;
    std::vector<float> reference;
    auto pool = [&](std::size_t from, std::size_t to) {
        std::vector<float> out;
        for (std::size_t i = from; i < to; ++i) out.insert(out.end(), full[i].begin(), full[i].end());
        return out;
    };
    for (int step = 0; step < 2000; ++step) {
        // About one step in 41 resets the reference and one in 41 sets an explicit one.
        const int a = action(rng);
        if (a == 0) {
            det.resetReference();
            reference.clear();
        } else if (a == 1) {
            std::vector<float> r = {life(rng), life(rng)};
            det.updateReferenceDistribution(r);
            reference = r;
        }
        std::vector<float> v(static_cast<std::size_t>(len(rng)));
        for (float& x : v) x = life(rng);
        full.push_back(v);
        DriftPoint got;
        got.timestamp_ns = -1;
        const bool flag = det.updateAndDetect(v, step, got);
        const std::size_t n = full.size();
        // Nothing is reported before 5 reference plus 3 detection lists exist.
        if (n < 8) {
            EXPECT_FALSE(flag);
            EXPECT_EQ(got.timestamp_ns, -1);
            continue;
        }
        // An empty reference is rebuilt from the first five lists ever seen, even after a reset.
        if (reference.empty()) reference = pool(0, 5);
        const DriftPoint want = det.detectSingleDrift(reference, pool(n - 3, n), step);
        EXPECT_EQ(flag, want.is_drift_detected);
        EXPECT_EQ(got.reference_lifetimes, want.reference_lifetimes);
        EXPECT_EQ(got.current_lifetimes, want.current_lifetimes);
        EXPECT_EQ(got.drift_score, want.drift_score);
        EXPECT_EQ(got.p_value, want.p_value);
    }
}

TEST(AnomalyTrimmedHistory, MarketWindowMatchesUntrimmedReference) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> price(100.0, 1.0);
    std::lognormal_distribution<float> volume(0.0f, 1.0f);
    std::uniform_real_distribution<float> feat(0.0f, 1.0f);
    MarketAnomalyDetector::MarketConfig c;
    c.lookback_window = 17;
    MarketAnomalyDetector det(c), ref(c);
    std::vector<double> prices;
    std::vector<float> volumes;
    std::vector<std::vector<float>> feats;
    for (int step = 0; step < 1500; ++step) {
        // A price spike to 130 every 97 steps.
        const double p = step % 97 == 0 ? 130.0 : price(rng);
        const float v = volume(rng);
        const std::vector<float> f = {feat(rng), feat(rng)};
        ref.updateNormalBehavior(prices, volumes, feats);  // keeps the newest 17 of the full lists
        const AnomalyEvent want = ref.detectSingleAnomaly(step, p, v, f);
        AnomalyEvent got;
        const bool flag = det.updateAndDetect(step, p, v, f, got);
        // The stream reports an anomaly exactly when the score is positive.
        EXPECT_EQ(flag, want.anomaly_score > 0.0);
        EXPECT_EQ(got.anomaly_score, want.anomaly_score);
        EXPECT_EQ(got.description, want.description);
        EXPECT_EQ(got.contributing_factors, want.contributing_factors);
        prices.push_back(p);
        volumes.push_back(v);
        feats.push_back(f);
    }
}

TEST(AnomalyTrimmedHistory, PValueWindowsKeepTheNewestValues) {
    OnlinePValueCalculator calc({});
    std::vector<double> expected;
    // 10001 values leave the newest 10000, that is 2 to 10001.
    for (int i = 1; i <= 10001; ++i) calc.updateNullDistribution(i);
    for (int i = 2; i <= 10001; ++i) expected.push_back(i);
    EXPECT_EQ(OnlinePValueCalculatorTestPeer::nullDistribution(calc), expected);
    for (int i = 0; i < 25000; ++i) calc.updateSampleDistribution(i);
    const std::vector<double> sample = OnlinePValueCalculatorTestPeer::sampleDistribution(calc);
    ASSERT_EQ(sample.size(), 10000u);
    // 25000 values leave the newest 10000, 15000 to 24999.
    EXPECT_EQ(sample.front(), 15000.0);
    EXPECT_EQ(sample.back(), 24999.0);
}

TEST(AnomalyConcurrency, ManagerGettersAndCalculatorUpdatesFromThreads) {
    auto& manager = AnomalyDetectionManager::instance();
    const auto calc = manager.getPvalueCalculator();
    std::vector<std::thread> threads;
    // Each thread adds 2000 null values while thread 0 also replaces the regime config between
    // getter calls.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                calc->updateNullDistribution(i);
                calc->updateSampleDistribution(-i);
                if (i % 100 == 0) {
                    manager.getBettiDetector();
                    if (t == 0) manager.setRegimeConfig({});
                    manager.getRegimeDetector();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Four threads times 2000 give 8000, below the 10000-value window above, so the size counts
    // every update.
    EXPECT_EQ(OnlinePValueCalculatorTestPeer::nullDistribution(*calc).size(), 8000u);
}

}  // namespace
}  // namespace kelvo::anomaly
