"""kelvo_addons.anomaly: NaN and infinite input, short parallel lists, degenerate settings and None arguments."""

import math
import subprocess
import sys
import textwrap

import pytest

import kelvo_addons

an = kelvo_addons.anomaly

NAN_SCRIPT = textwrap.dedent(
    """
    import math
    import kelvo_addons
    an = kelvo_addons.anomaly
    nan, inf = float("nan"), float("inf")

    b = an.BettiChangeDetector(an.ChangeConfig())
    assert b.compute_p_value([nan, 1, 3], [2, 4]) == b.compute_p_value([1, 3], [2, 4])
    assert b.compute_statistical_distance([nan, 3], [1, 1]) == 4.0
    assert b.compute_p_value([nan], [nan]) == 1.0
    cfg = an.ChangeConfig(); cfg.min_window_size = 2
    pts = an.BettiChangeDetector(cfg).detect_changes([[nan], [1], [nan, 2], [5], [nan]], [1, 2, 3, 4, 5])
    for p in pts:
        assert not math.isnan(p.change_magnitude)
    t = b.analyze_trend([1, nan, 3])
    assert t.trend_direction == "stable" and t.is_trending is False

    c = an.OnlinePValueCalculator(an.PValueConfig())
    adj = c.benjamini_hochberg_fdr([0.01, nan, 0.04, 0.03])
    assert [round(v, 12) for v in (adj[0], adj[2], adj[3])] == [0.04, 0.06, 0.06] and math.isnan(adj[1])
    assert c.multiple_testing_significance([nan, nan]) == [False, False]
    assert math.isnan(c.bonferroni_correction([nan])[0])
    big = [0.5] * 3000 + [nan] * 10
    assert all(math.isnan(v) for v in c.benjamini_hochberg_fdr(big)[3000:])

    d = an.LifetimeDriftDetector(an.DriftConfig())
    assert d.compute_sliced_wasserstein_distance([nan, 1, 2, 3], [2, 3, 4]) == 1.0
    assert d.compute_emd_distance([nan, 1, 2], [3, 4, nan]) == 2.0
    assert d.compute_kl_divergence([nan, 0, 1], [100, 101]) == 0.0
    assert math.isfinite(d.compute_kl_divergence([1, 2, inf], [1, 2, 3]))
    dc = an.DriftConfig(); dc.reference_window_size = 2; dc.detection_window_size = 1
    an.LifetimeDriftDetector(dc).detect_drift([[nan], [1], [nan, inf], [2]], [])

    r = an.RegimeChangeDetector(an.RegimeConfig())
    m = r.train_hmm([[0], [1], [nan]], [0, 1, 2])
    assert r.predict_regimes_hmm(m, [[nan], [0.9]]) == [0, 1]
    rc = an.RegimeConfig(); rc.min_regime_duration = 1; rc.num_regimes = 2
    regimes = an.RegimeChangeDetector(rc).detect_regimes([[nan], [0], [10], [nan], [inf]], [1, 2, 3, 4, 5])
    assert all(0.0 <= g.stability_score <= 1.0 for g in regimes)
    assert r.characterize_regime([nan]) == "extreme"

    mk = an.MarketAnomalyDetector(an.MarketConfig())
    assert mk.detect_price_anomaly(nan, [1, 2, 3]).anomaly_score == 0.0
    assert mk.detect_price_anomaly(1, [nan, 2, 3]).p_value == 1.0
    mk.detect_anomalies(list(range(120)), [nan if i % 7 == 0 else 1.0 + i for i in range(120)], [1.0] * 120,
                        [[nan]] * 120)

    mgr = an.AnomalyDetectionManager.instance()
    rep = mgr.detect_all_anomalies(list(range(8)), [nan] * 8, [nan] * 8, [[nan]] * 8, [[nan]] * 8, [[nan]] * 8)
    mgr.generate_alerts(rep)
    print("ok")
    """
)


def test_nan_input_terminates_and_is_skipped():
    proc = subprocess.run([sys.executable, "-c", NAN_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("null_sample", [[0.5, 1.0, 2.0], [], [float("nan")], [float("inf"), -1.0]])
def test_nan_statistic_has_nan_p_value_never_significant(null_sample):
    c = an.OnlinePValueCalculator(an.PValueConfig())
    for p in (c.compute_p_value(float("nan"), null_sample), c.compute_empirical_p_value(float("nan"), null_sample)):
        assert math.isnan(p)
        assert c.is_significant(p) is False
    assert c.multiple_testing_significance([c.compute_p_value(float("nan"), null_sample)]) == [False]


@pytest.mark.parametrize(
    "statistic, null_sample, expected",
    [
        (float("inf"), [0.5, 1.0, 2.0], 0.0),  # beyond every null value
        (float("-inf"), [0.5, 1.0, 2.0], 0.0),
        (float("inf"), [0.5, float("-inf"), float("inf")], 2 / 3),
        (float("inf"), [], 1.0),
        (3.0, [1.0, -4.0, 5.0, 2.0], 0.5),
    ],
)
def test_infinite_statistic_keeps_the_ordinary_comparison(statistic, null_sample, expected):
    c = an.OnlinePValueCalculator(an.PValueConfig())
    # Brute-force count of |v| >= |x| as the independent reference.
    reference = sum(abs(v) >= abs(statistic) for v in null_sample) / len(null_sample) if null_sample else 1.0
    assert reference == expected
    assert c.compute_p_value(statistic, null_sample) == expected
    assert c.compute_empirical_p_value(statistic, null_sample) == expected


def market(lookback):
    c = an.MarketConfig()
    c.lookback_window = lookback
    return an.MarketAnomalyDetector(c)


@pytest.mark.parametrize(
    "prices, volumes, features, short",
    [
        ([1.0, 2.0, 3.0, 4.0], [1.0] * 5, [[0.0]] * 5, "prices"),
        ([1.0] * 5, [1.0] * 4, [[0.0]] * 5, "volumes"),
        ([1.0] * 5, [1.0] * 5, [[0.0]] * 4, "topological_features"),
    ],
)
def test_short_market_lists_raise_before_any_change(prices, volumes, features, short):
    det = market(2)
    det.update_normal_behavior([10.0, 11.0], [1.0, 2.0], [[0.0], [1.0]])
    before = det.detect_single_anomaly(0, 50.0, 9.0, [5.0])
    with pytest.raises(ValueError, match=f"^{short} has fewer entries than timestamps$"):
        det.detect_anomalies([1, 2, 3, 4, 5], prices, volumes, features)
    after = det.detect_single_anomaly(0, 50.0, 9.0, [5.0])
    assert (after.anomaly_score, after.contributing_factors) == (before.anomaly_score, before.contributing_factors)
    # Longer lists are accepted; only the first n entries are read.
    assert det.detect_anomalies([1], [1.0, 2.0], [1.0, 1.0], [[0.0]] * 3) == []


def test_short_regime_timestamps_raise():
    c = an.RegimeConfig()
    c.min_regime_duration, c.num_regimes = 2, 2
    det = an.RegimeChangeDetector(c)
    f = [[0.0], [0.0], [10.0], [10.0]]
    for call in (det.detect_regimes, det.detect_regime_changes):
        with pytest.raises(ValueError, match="^timestamps has fewer entries than topological_features$"):
            call(f, [1, 2, 3])
        assert call(f, []) == []  # early exit: no timestamps
        assert call(f[:1], [1]) == []  # early exit: fewer than min_regime_duration points


def test_combined_run_checks_every_list_before_running_a_detector():
    m = an.AnomalyDetectionManager.instance()
    d = an.DriftConfig()
    d.reference_window_size, d.detection_window_size = 1, 1
    m.set_drift_detector_config(d)
    m.set_market_detector_config(an.MarketConfig())
    rc = an.RegimeConfig()
    rc.min_regime_duration = 2
    m.set_regime_config(rc)
    drift = m.get_drift_detector()
    score_015 = ([1.0] * 20, [1.0] * 19 + [4.0])
    ts = [1, 2, 3, 4, 5]
    feats = [[0.0]] * 5
    with pytest.raises(ValueError, match="prices"):
        m.detect_all_anomalies(ts, [1.0] * 4, [1.0] * 5, [[1.0]] * 5, [[0.0], [9.0]] * 3, feats)
    with pytest.raises(ValueError, match="timestamps"):
        m.detect_all_anomalies(ts[:3], [1.0] * 3, [1.0] * 3, [], [[0.0], [9.0]] * 3, feats)
    # The drift detector never ran: a detection would have moved its threshold to 0.45.
    assert drift.detect_single_drift(*score_015, 0).is_drift_detected is True
    m.detect_all_anomalies(ts, [1.0] * 5, [1.0] * 5, [], [[0.0], [9.0]] * 3, feats)
    assert drift.detect_single_drift(*score_015, 0).is_drift_detected is False


def test_zero_regimes():
    c = an.RegimeConfig()
    c.num_regimes = 0
    c.min_regime_duration = 1
    det = an.RegimeChangeDetector(c)
    m = det.train_hmm([[0.0], [1.0]], [0, 1])
    assert (m.emission_means, m.transition_matrix, m.initial_probabilities) == ([], [], [])
    assert det.detect_regimes([[0.0], [1.0]], [1, 2]) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: an.BettiChangeDetector(None),
        lambda: an.LifetimeDriftDetector(None),
        lambda: an.MarketAnomalyDetector(None),
        lambda: an.OnlinePValueCalculator(None),
        lambda: an.RegimeChangeDetector(None),
        lambda: an.MarketAnomalyDetector(an.ChangeConfig()),
        lambda: an.OnlinePValueCalculator(),
        lambda: an.AnomalyDetectionManager.instance().set_betti_detector_config(None),
        lambda: an.AnomalyDetectionManager.instance().set_drift_detector_config(None),
        lambda: an.AnomalyDetectionManager.instance().set_market_detector_config(None),
        lambda: an.AnomalyDetectionManager.instance().set_pvalue_config(None),
        lambda: an.AnomalyDetectionManager.instance().set_regime_config(None),
        lambda: an.AnomalyDetectionManager.instance().generate_alerts(None),
        lambda: an.RegimeChangeDetector(an.RegimeConfig()).predict_regimes_hmm(None, [[1.0]]),
        lambda: an.BettiChangeDetector(an.ChangeConfig()).detect_changes([[1.0, 2.0]], [1.5]),
        lambda: an.LifetimeDriftDetector(an.DriftConfig()).compute_sliced_wasserstein_distance([1], [2], -1),
        lambda: an.MarketAnomalyDetector(an.MarketConfig()).detect_combined_anomaly([0.5], [1]),
        lambda: an.BettiChangeDetector.compute_p_value(an.LifetimeDriftDetector(an.DriftConfig()), [1], [2]),
    ],
)
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_float32_arguments_round():
    det = an.LifetimeDriftDetector(an.DriftConfig())
    p = det.detect_single_drift([0.1], [1.1], 0)
    assert p.reference_lifetimes == [0.10000000149011612]
    mk = an.MarketAnomalyDetector(an.MarketConfig())
    h = [1.0, 1.2, 0.9]
    exact = mk.detect_volume_anomaly(1.100000023841858, h)  # the float32 nearest to 1.1
    got = mk.detect_volume_anomaly(1.1, h)
    assert (got.p_value, got.anomaly_score) == (exact.p_value, exact.anomaly_score)
    assert got.p_value != mk.detect_price_anomaly(1.1, [1.0, 1.2, 0.9]).p_value
    assert an.BettiChangeDetector(an.ChangeConfig()).detect_changes([[1, 2]], [1]) == []


# --- Infinite lifetimes ----------------------------------------------------------------
# A diagram's never-dying class has lifetime +inf.  The drift distances leave
# +-inf out as they leave NaN out: a sample scores as its finite values alone.

INF, NAN = float("inf"), float("nan")
FINITE_SAMPLES = [[], [0.1, 0.3], [1, 2, 3], [2, 3, 4, 10], [5, 6], [0], [100], [3e38, -3e38]]
NON_FINITE = [[], [INF], [-INF], [INF, -INF, NAN], [NAN, INF, INF]]


@pytest.mark.parametrize("extra_a", NON_FINITE)
@pytest.mark.parametrize("extra_b", NON_FINITE)
def test_non_finite_lifetimes_leave_every_drift_distance(extra_a, extra_b):
    det = an.LifetimeDriftDetector(an.DriftConfig())
    for a in FINITE_SAMPLES:
        for b in FINITE_SAMPLES:
            xa, xb = extra_a[:1] + a + extra_a[1:], b + extra_b  # at the front, the back, both
            for name in ("compute_sliced_wasserstein_distance", "compute_emd_distance", "compute_kl_divergence"):
                assert getattr(det, name)(xa, xb) == getattr(det, name)(a, b), (name, xa, xb)
            got, want = det.detect_single_drift(xa, xb, 0), det.detect_single_drift(a, b, 0)
            assert math.isfinite(got.drift_score) and math.isfinite(got.p_value)
            assert (got.drift_score, got.distance_value, got.p_value) == (
                want.drift_score,
                want.distance_value,
                want.p_value,
            )
            assert len(got.reference_lifetimes) == len(xa)  # the samples are kept as given


@pytest.mark.parametrize(
    "a, b, score",
    [
        ([0.1, 0.3, INF], [0.1, 0.3, INF], 0.0),  # identical samples
        ([INF], [INF, -INF, NAN], 0.0),  # no finite lifetime on either side: two empty samples
        ([1, INF], [1, 2], 0.5),  # [1] against [1, 2]: EMD steps 0.5, 0
        ([INF, -INF], [5, 6], 1.5),  # no finite lifetime against two: as an empty sample
    ],
)
def test_drift_score_of_samples_with_infinities(a, b, score):
    p = an.LifetimeDriftDetector(an.DriftConfig()).detect_single_drift(a, b, 0)
    assert p.drift_score == score
    if score == 0.0:
        assert p.p_value == 2.0 and p.is_drift_detected is False
