"""kelvo_addons.anomaly detectors: worked examples, streaming schedules and NumPy references."""

import math

import numpy as np
import pytest

import kelvo_addons
import tarsel_core

an = kelvo_addons.anomaly

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
SEQ_F = f"collections.abc.Sequence[{FLOAT}]"
SEQ_I = f"collections.abc.Sequence[{INT}]"
ROWS = f"collections.abc.Sequence[{SEQ_F}]"
A = "kelvo_addons.anomaly."

# (class, method, parameters, result, docstring) in registration order.
METHODS = [
    (
        "BettiChangeDetector",
        "detect_changes",
        f"betti_sequences: {ROWS}, timestamps: {SEQ_I}",
        f"list[{A}ChangePoint]",
        "Detect Betti number change points across sequences",
    ),
    (
        "BettiChangeDetector",
        "detect_single_change",
        f"betti_before: {SEQ_F}, betti_after: {SEQ_F}, timestamp_ns: {INT}",
        f"{A}ChangePoint",
        "Detect a single Betti change between two windows",
    ),
    (
        "BettiChangeDetector",
        "update_and_detect",
        f"new_betti: {SEQ_F}, timestamp_ns: {INT}",
        f"tuple[bool, {A}ChangePoint]",
        "Update and detect; returns (detected, change_point)",
    ),
    (
        "BettiChangeDetector",
        "compute_statistical_distance",
        f"seq1: {SEQ_F}, seq2: {SEQ_F}",
        "float",
        "Compute statistical distance between two sequences",
    ),
    (
        "BettiChangeDetector",
        "compute_p_value",
        f"seq1: {SEQ_F}, seq2: {SEQ_F}",
        "float",
        "Compute p-value for two sequences",
    ),
    (
        "BettiChangeDetector",
        "analyze_trend",
        f"betti_sequence: {SEQ_F}",
        f"{A}TrendInfo",
        "Analyze trend in a Betti sequence, returns TrendInfo",
    ),
    (
        "LifetimeDriftDetector",
        "detect_drift",
        f"lifetime_sequences: {ROWS}, timestamps: {SEQ_I}",
        f"list[{A}DriftPoint]",
        "Detect drift across lifetime sequences",
    ),
    (
        "LifetimeDriftDetector",
        "detect_single_drift",
        f"reference_lifetimes: {SEQ_F}, current_lifetimes: {SEQ_F}, timestamp_ns: {INT}",
        f"{A}DriftPoint",
        "Detect a single drift event between two lifetime distributions",
    ),
    (
        "LifetimeDriftDetector",
        "update_and_detect",
        f"new_lifetimes: {SEQ_F}, timestamp_ns: {INT}",
        f"tuple[bool, {A}DriftPoint]",
        "Update and detect drift; returns (detected, drift_point)",
    ),
    (
        "LifetimeDriftDetector",
        "compute_sliced_wasserstein_distance",
        f"dist1: {SEQ_F}, dist2: {SEQ_F}, num_projections: {INT} = 100",
        "float",
        "Compute sliced Wasserstein distance between two distributions",
    ),
    (
        "LifetimeDriftDetector",
        "compute_emd_distance",
        f"dist1: {SEQ_F}, dist2: {SEQ_F}",
        "float",
        "Compute Earth Mover's Distance between two distributions",
    ),
    (
        "LifetimeDriftDetector",
        "compute_kl_divergence",
        f"dist1: {SEQ_F}, dist2: {SEQ_F}",
        "float",
        "Compute KL divergence between two distributions",
    ),
    (
        "LifetimeDriftDetector",
        "update_reference_distribution",
        f"new_reference: {SEQ_F}",
        "None",
        "Update the reference distribution",
    ),
    ("LifetimeDriftDetector", "reset_reference", "", "None", "Reset the reference distribution"),
    (
        "MarketAnomalyDetector",
        "detect_anomalies",
        f"timestamps: {SEQ_I}, prices: {SEQ_F}, volumes: {SEQ_F}, topological_features: {ROWS}",
        f"list[{A}AnomalyEvent]",
        "Detect anomalies across market data sequences",
    ),
    (
        "MarketAnomalyDetector",
        "detect_single_anomaly",
        f"timestamp_ns: {INT}, price: {FLOAT}, volume: {FLOAT}, topological_features: {SEQ_F}",
        f"{A}AnomalyEvent",
        "Detect a single anomaly event",
    ),
    (
        "MarketAnomalyDetector",
        "update_and_detect",
        f"timestamp_ns: {INT}, price: {FLOAT}, volume: {FLOAT}, topological_features: {SEQ_F}",
        f"tuple[bool, {A}AnomalyEvent]",
        "Update and detect anomaly; returns (detected, anomaly_event)",
    ),
    (
        "MarketAnomalyDetector",
        "detect_price_anomaly",
        f"current_price: {FLOAT}, price_history: {SEQ_F}",
        f"{A}AnomalyEvent",
        "Detect a price anomaly",
    ),
    (
        "MarketAnomalyDetector",
        "detect_volume_anomaly",
        f"current_volume: {FLOAT}, volume_history: {SEQ_F}",
        f"{A}AnomalyEvent",
        "Detect a volume anomaly",
    ),
    (
        "MarketAnomalyDetector",
        "detect_topology_anomaly",
        f"current_features: {SEQ_F}, feature_history: {ROWS}",
        f"{A}AnomalyEvent",
        "Detect a topological anomaly",
    ),
    (
        "MarketAnomalyDetector",
        "detect_combined_anomaly",
        f"factor_scores: {SEQ_F}, factor_names: collections.abc.Sequence[str]",
        f"{A}AnomalyEvent",
        "Detect a combined anomaly from multiple factors",
    ),
    (
        "MarketAnomalyDetector",
        "update_normal_behavior",
        f"prices: {SEQ_F}, volumes: {SEQ_F}, topological_features: {ROWS}",
        "None",
        "Update the baseline normal behavior model",
    ),
    ("MarketAnomalyDetector", "reset_normal_behavior", "", "None", "Reset the baseline normal behavior model"),
    (
        "OnlinePValueCalculator",
        "compute_p_value",
        f"test_statistic: {FLOAT}, null_distribution: {SEQ_F}",
        "float",
        "Compute a p-value against the null distribution",
    ),
    (
        "OnlinePValueCalculator",
        "compute_empirical_p_value",
        f"test_statistic: {FLOAT}, sample_distribution: {SEQ_F}",
        "float",
        "Compute an empirical p-value from a sample distribution",
    ),
    (
        "OnlinePValueCalculator",
        "bonferroni_correction",
        f"p_values: {SEQ_F}",
        "list[float]",
        "Apply Bonferroni correction to multiple p-values",
    ),
    (
        "OnlinePValueCalculator",
        "benjamini_hochberg_fdr",
        f"p_values: {SEQ_F}",
        "list[float]",
        "Apply Benjamini-Hochberg FDR correction",
    ),
    (
        "OnlinePValueCalculator",
        "update_null_distribution",
        f"new_sample: {FLOAT}",
        "None",
        "Update the null distribution with a new sample",
    ),
    (
        "OnlinePValueCalculator",
        "update_sample_distribution",
        f"new_sample: {FLOAT}",
        "None",
        "Update the sample distribution with a new sample",
    ),
    ("OnlinePValueCalculator", "is_significant", f"p_value: {FLOAT}", "bool", "Check if a p-value is significant"),
    (
        "OnlinePValueCalculator",
        "multiple_testing_significance",
        f"p_values: {SEQ_F}",
        "list[bool]",
        "Test multiple p-values for significance",
    ),
    (
        "OnlinePValueCalculator",
        "compute_effect_size",
        f"sample_mean: {FLOAT}, null_mean: {FLOAT}, sample_std: {FLOAT}, null_std: {FLOAT}",
        "float",
        "Compute effect size between sample and null",
    ),
    (
        "OnlinePValueCalculator",
        "compute_confidence_interval",
        f"samples: {SEQ_F}, confidence_level: {FLOAT} = 0.95",
        "float",
        "Compute a confidence interval for a set of samples",
    ),
    (
        "RegimeChangeDetector",
        "detect_regimes",
        f"topological_features: {ROWS}, timestamps: {SEQ_I}",
        f"list[{A}Regime]",
        "Detect distinct regimes in topological feature sequences",
    ),
    (
        "RegimeChangeDetector",
        "detect_regime_changes",
        f"topological_features: {ROWS}, timestamps: {SEQ_I}",
        f"list[{A}RegimeChange]",
        "Detect regime change points",
    ),
    (
        "RegimeChangeDetector",
        "update_and_detect",
        f"new_features: {SEQ_F}, timestamp_ns: {INT}",
        f"tuple[bool, {A}RegimeChange]",
        "Update and detect regime change; returns (detected, regime_change)",
    ),
    (
        "RegimeChangeDetector",
        "extract_regime_features",
        f"feature_window: {ROWS}",
        "list[float]",
        "Extract characteristic features from a window of topological features",
    ),
    (
        "RegimeChangeDetector",
        "characterize_regime",
        f"features: {SEQ_F}",
        "str",
        "Characterize a regime based on its features",
    ),
    (
        "RegimeChangeDetector",
        "train_hmm",
        f"features: {ROWS}, regime_labels: {SEQ_I}",
        f"{A}HMMModel",
        "Train a Hidden Markov Model on labeled regime data",
    ),
    (
        "RegimeChangeDetector",
        "predict_regimes_hmm",
        f"model: {A}HMMModel, features: {ROWS}",
        "list[int]",
        "Predict regimes using a trained HMM model",
    ),
]


@pytest.mark.parametrize("cls, name, params, result, doc", METHODS, ids=[f"{m[0]}.{m[1]}" for m in METHODS])
def test_signature_lines_and_docstrings(cls, name, params, result, doc):
    self_part = f"self: {A}{cls}" + (", " if params else "")
    assert getattr(getattr(an, cls), name).__doc__ == f"{name}({self_part}{params}) -> {result}\n\n{doc}\n"


@pytest.mark.parametrize(
    "cls",
    [
        "BettiChangeDetector",
        "LifetimeDriftDetector",
        "MarketAnomalyDetector",
        "OnlinePValueCalculator",
        "RegimeChangeDetector",
    ],
)
def test_detector_members_in_table_order(cls):
    members = [k for k in getattr(an, cls).__dict__ if not k.startswith("_")]
    assert members == [m[1] for m in METHODS if m[0] == cls]
    config = {
        "BettiChangeDetector": "ChangeConfig",
        "LifetimeDriftDetector": "DriftConfig",
        "MarketAnomalyDetector": "MarketConfig",
        "OnlinePValueCalculator": "PValueConfig",
        "RegimeChangeDetector": "RegimeConfig",
    }[cls]
    assert getattr(an, cls).__init__.__doc__ == f"__init__(self: {A}{cls}, config: {A}{config}) -> None\n"


def configured(detector, config, **fields):
    cfg = config()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return detector(cfg)


def betti(**cfg):
    return configured(an.BettiChangeDetector, an.ChangeConfig, **cfg)


def drift(**cfg):
    return configured(an.LifetimeDriftDetector, an.DriftConfig, **cfg)


def market(**cfg):
    return configured(an.MarketAnomalyDetector, an.MarketConfig, **cfg)


def regime(**cfg):
    return configured(an.RegimeChangeDetector, an.RegimeConfig, **cfg)


def pcalc(**cfg):
    return configured(an.OnlinePValueCalculator, an.PValueConfig, **cfg)


# --- Betti change detector ----------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, ks, chi",
    [
        ([1], [1], 0.0, 0.0),
        ([1, 3], [2, 4], 0.5, 0.5 + 0.25),
        ([1, 2], [3, 4], 1.0, 4 / 3 + 4 / 4),
        ([1, 1, 2], [1, 2, 2], 1 / 3, 0.0 + 1 / 2 + 0.0),
        ([2, 5], [1, 0], 1.0, 1.0),
        ([1], [5], 1.0, 16 / 5),
    ],
)
def test_statistics_table(a, b, ks, chi):
    det = betti()
    assert det.compute_statistical_distance(a, b) == pytest.approx(max(ks, chi), abs=1e-15)
    n, m = len(a), len(b)
    assert det.compute_p_value(a, b) == pytest.approx(2 * math.exp(-2 * (n * m / (n + m)) * ks * ks), abs=1e-15)


def test_p_value_edge_cases():
    det = betti()
    assert det.compute_p_value([1, 2, 3], [4, 5, 6]) == pytest.approx(2 * math.exp(-3))
    assert det.compute_p_value([], [1]) == 1.0
    assert det.compute_p_value([1, 2], [1, 2]) == 2.0  # not clamped


def test_detect_changes_worked_example():
    det = betti(min_window_size=2)
    seqs = [[1], [1], [5], [5]]
    (pt,) = det.detect_changes(seqs, [10, 20, 30, 40])
    assert (pt.timestamp_ns, pt.window_index, pt.betti_before, pt.betti_after) == (30, 0, [1.0], [5.0])
    assert pt.change_magnitude == pytest.approx(3.2)
    assert pt.p_value == pytest.approx(2 * math.exp(-1))
    assert pt.change_type == "statistical"
    (pt,) = det.detect_changes(seqs, [10, 20])
    assert pt.timestamp_ns == 2
    assert det.detect_changes(seqs[:3], [10, 20, 30]) == []
    assert det.detect_changes(seqs, [10]) == []
    assert betti(min_window_size=2).detect_changes([[1]] * 6, list(range(6))) == []  # identical windows


def test_detect_changes_reports_every_position_without_merging():
    det = betti(min_window_size=2)
    seqs = [[0], [0], [0], [9], [9], [9]]
    got = det.detect_changes(seqs, [0, 1, 2, 3, 4, 5])
    # d = 2 (before [0], after [4.5]), 3 ([0] vs [9]), 4 ([4.5] vs [9]): all reported.
    assert [p.timestamp_ns for p in got] == [2, 3, 4]


def test_betti_streaming_schedule_with_defaults():
    det = betti()
    for i in range(199):
        flag, pt = det.update_and_detect([float(i < 100)], i)
        assert flag is False and pt.change_type == "" and pt.betti_before == []
    flag, pt = det.update_and_detect([0.0], 199)
    # Mean of entries 0-99 (all 1) against entries 100-199 (all 0).
    assert flag is True and pt.betti_before == [1.0] and pt.betti_after == [0.0] and pt.timestamp_ns == 199


def test_betti_window_capped_after_2501_updates():
    det = betti()
    for i in range(2500):
        det.update_and_detect([float(i)], i)
    flag, pt = det.update_and_detect([2500.0], 2500)
    # Window 1000: entries 501-1500 against 1501-2500.
    assert pt.betti_before == [float(np.mean(np.arange(501, 1501)))]
    assert pt.betti_after == [float(np.mean(np.arange(1501, 2501)))]


def test_update_and_detect_keywords_in_any_order():
    a, b = betti(min_window_size=1), betti(min_window_size=1)
    for v in ([1.0], [4.0]):
        fa, pa = a.update_and_detect(timestamp_ns=5, new_betti=v)
        fb, pb = b.update_and_detect(v, 5)
        assert (fa, pa.betti_before, pa.betti_after, pa.change_magnitude) == (
            fb,
            pb.betti_before,
            pb.betti_after,
            pb.change_magnitude,
        )
    assert fa is True and pa.betti_after == [4.0]


@pytest.mark.parametrize(
    "series, slope, strength, trending, direction",
    [
        ([1, 2, 3], 1.0, 1.0, True, "increasing"),
        ([3, 2, 1], -1.0, 1.0, True, "decreasing"),
        ([5, 5, 5], 0.0, 0.0, False, "stable"),
        ([7], 0.0, 0.0, False, "stable"),
        ([1, 3, 2, 4, 3, 5, 4, 6], 4 / 7, None, True, "increasing"),
    ],
)
def test_analyze_trend_table(series, slope, strength, trending, direction):
    t = betti().analyze_trend(series)
    if strength is None:
        strength = abs(np.corrcoef(np.arange(len(series)), series)[0, 1])
    assert t.trend_slope == pytest.approx(slope)
    assert t.trend_strength == pytest.approx(strength)
    assert (t.is_trending, t.trend_direction) == (trending, direction)


def ks_reference(a, b):
    a, b = np.sort(np.asarray(a, float)), np.sort(np.asarray(b, float))
    x = np.concatenate([a, b])
    fa = np.searchsorted(a, x, side="right") / len(a)
    fb = np.searchsorted(b, x, side="right") / len(b)
    return float(np.max(np.abs(fa - fb)))


def test_ks_statistic_matches_numpy_reference_with_ties():
    rng = np.random.default_rng(5)
    det = betti()
    for _ in range(200):
        n, m = rng.integers(1, 60, size=2)
        a = rng.integers(0, 8, size=n).astype(float)
        b = rng.integers(0, 8, size=m).astype(float) + rng.choice([0, 0.5])
        d = ks_reference(a, b)
        lam2 = n * m / (n + m) * d * d
        assert det.compute_p_value(list(a), list(b)) == pytest.approx(2 * math.exp(-2 * lam2), rel=1e-12)
        # With all-zero b, chi-squared adds nothing, so the distance is D itself.
        assert det.compute_statistical_distance(list(a), [0.0] * len(b)) == pytest.approx(
            ks_reference(a, np.zeros(len(b))), abs=1e-12
        )
    big = rng.normal(size=5000)
    other = rng.normal(0.05, 1, size=3000)
    d = ks_reference(big, other)
    assert det.compute_p_value(list(big), list(other)) == pytest.approx(
        2 * math.exp(-2 * 5000 * 3000 / 8000 * d * d), rel=1e-9
    )


# --- Lifetime drift detector ----------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, sw, emd",
    [
        ([1, 2, 3], [2, 3, 4], 1.0, None),
        ([1, 2, 3, 10], [2, 1], 0.0, None),
        ([], [1, 2], 0.0, 1.5),
        ([0], [100], 100.0, 1.0),
        ([0], [0.001], None, 1.0),
        ([1, 2], [3, 4], 2.0, 2.0),
        ([1, 2, 3], [1, 2, 3], 0.0, 0.0),
        ([], [5, 6], 0.0, 1.5),
    ],
)
def test_distance_table(a, b, sw, emd):
    det = drift()
    if sw is not None:
        assert det.compute_sliced_wasserstein_distance(a, b) == pytest.approx(sw)
        assert det.compute_sliced_wasserstein_distance(a, b, num_projections=100) == pytest.approx(sw)
    if emd is not None:
        assert det.compute_emd_distance(a, b) == pytest.approx(emd)


def test_kl_divergence_and_single_drift():
    det = drift()
    assert det.compute_kl_divergence([1, 2, 3], [1, 2, 3]) == 0.0
    assert det.compute_kl_divergence([0, 1], [100, 101]) == 0.0
    p = det.detect_single_drift([0, 1], [100, 101], 9)
    assert p.p_value == 2.0 and p.drift_score == p.distance_value == 100.0 and p.is_drift_detected
    e = det.detect_single_drift([], [], 3)
    assert (e.drift_score, e.p_value, e.is_drift_detected, e.timestamp_ns) == (0.0, 2.0, False, 3)
    assert det.compute_kl_divergence([0, 0, 1], [0, 1, 1]) > 0


def wasserstein_reference(a, b):
    return float(np.mean(np.abs(np.sort(a).astype(float) - np.sort(b).astype(float))))


def emd_reference_ranks(a, b):
    # Tie-free samples: every step of the walk advances one value, so the sum
    # of |F_a - F_b| over the steps is the 1-D Wasserstein distance between the
    # empirical CDFs of the pooled ranks (unit-width steps).
    pooled = np.sort(np.concatenate([a, b]))
    in_a = np.isin(pooled, a)
    fa = np.cumsum(np.where(in_a, 1 / len(a), 0.0))
    fb = np.cumsum(np.where(in_a, 0.0, 1 / len(b)))
    return float(np.sum(np.abs(fa - fb)))


def test_distances_match_numpy_references():
    rng = np.random.default_rng(9)
    det = drift()
    for _ in range(100):
        n = int(rng.integers(1, 80))
        a = rng.exponential(size=n).astype(np.float32)
        b = (rng.exponential(size=n) * 1.3).astype(np.float32)
        assert det.compute_sliced_wasserstein_distance(list(a), list(b)) == pytest.approx(
            wasserstein_reference(a, b), rel=1e-12
        )
        m = int(rng.integers(1, 80))
        c = rng.permutation(np.arange(n + m) + 0.5).astype(np.float32)
        assert det.compute_emd_distance(list(c[:n]), list(c[n:])) == pytest.approx(
            emd_reference_ranks(c[:n], c[n:]), rel=1e-12
        )


def test_distances_of_samples_with_infinities_match_numpy_on_the_finite_values():
    # Small and large samples (the radix-sorted path); a holds +inf, b -inf and +inf.
    rng = np.random.default_rng(4)
    det = drift()
    for n, m in ((40, 25), (3000, 2000)):
        a = rng.exponential(size=n).astype(np.float32)
        b = (rng.exponential(size=m) * 1.3).astype(np.float32)
        a[rng.random(n) < 0.1], b[rng.random(m) < 0.05] = np.inf, -np.inf
        b[0] = np.inf
        fa, fb = np.sort(a[np.isfinite(a)]), np.sort(b[np.isfinite(b)])
        k = min(len(fa), len(fb))
        assert det.compute_sliced_wasserstein_distance(list(a), list(b)) == pytest.approx(
            wasserstein_reference(fa[:k], fb[:k]), rel=1e-12
        )
        assert det.compute_emd_distance(list(a), list(b)) == det.compute_emd_distance(list(fa), list(fb))


H0_OPTIONS = tarsel_core.PersistenceOptions()
H0_OPTIONS.max_dim, H0_OPTIONS.max_radius = 0, math.inf


def h0_lifetimes(rng, noise, n):
    # Lifetimes of the H0 pairs of n noisy circles of 40 points, the
    # never-dying class (+inf) included.
    out = []
    for _ in range(n):
        t = rng.uniform(0, 2 * np.pi, 40)
        circle = np.c_[np.cos(t), np.sin(t)] + rng.normal(0, noise, (40, 2))
        out.append([d - b for b, d, _ in tarsel_core.compute_persistence(circle, H0_OPTIONS)["pairs"]])
    return out


def test_drift_of_diagram_lifetimes_is_flagged_after_calibration():
    rng = np.random.default_rng(3)
    reference, calibration = h0_lifetimes(rng, 0.05, 10), h0_lifetimes(rng, 0.05, 20)
    fresh, drifted = h0_lifetimes(rng, 0.05, 20), h0_lifetimes(rng, 0.3, 15)
    assert all(sum(map(math.isinf, v)) == 1 for v in reference + drifted)
    # Calibrated on calm lists behind the reference: 1.1 x the highest score.
    scores = [
        p.drift_score
        for p in drift(
            reference_window_size=10, detection_window_size=5, enable_adaptive_threshold=False, drift_threshold=0.0
        ).detect_drift(reference + calibration, list(range(30)))
    ]
    assert all(map(math.isfinite, scores))
    det = drift(
        reference_window_size=10,
        detection_window_size=5,
        enable_adaptive_threshold=False,
        drift_threshold=1.1 * max(scores),
    )
    found = {p.timestamp_ns for p in det.detect_drift(reference + fresh + drifted, list(range(45)))}
    assert set(range(30, 41)) <= found  # every window of drifted lists (from list 30 on)
    # The same decisions as on the finite lifetimes alone.
    finite = [[x for x in v if math.isfinite(x)] for v in reference + fresh + drifted]
    assert {p.timestamp_ns for p in det.detect_drift(finite, list(range(45)))} == found


# Samples whose drift score is the sliced Wasserstein distance 0.15 (0.21):
# the ties keep the rank-based EMD at 0.05.
SCORE_015 = ([1.0] * 20, [1.0] * 19 + [4.0])
SCORE_021 = ([1.0] * 20, [1.0] * 19 + [5.2])


def test_drift_score_samples():
    det = drift()
    assert det.compute_emd_distance(*SCORE_015) == pytest.approx(0.05)
    assert det.detect_single_drift(*SCORE_015, 0).drift_score == pytest.approx(0.15)
    assert det.detect_single_drift(*SCORE_021, 0).drift_score == pytest.approx(0.21, abs=1e-6)


def test_detect_drift_positions_and_adaptive_threshold():
    det = drift(reference_window_size=2, detection_window_size=1)
    got = det.detect_drift([[1], [1], [5], [9]], [0, 1, 2, 3])
    assert [(p.timestamp_ns, p.reference_lifetimes, p.current_lifetimes) for p in got] == [
        (2, [1.0, 1.0], [5.0]),
        (3, [1.0, 1.0], [9.0]),
    ]
    assert det.detect_drift([[1]], [0]) == []
    # Threshold from 0.1: a detection of score 3 moves it to 0.5*3*0.1 + 0.5*0.1 = 0.2.
    det = drift(reference_window_size=1, detection_window_size=1)
    det.detect_drift([[0], [3]], [0, 1])
    assert det.detect_single_drift(*SCORE_015, 0).is_drift_detected is False
    assert det.detect_single_drift(*SCORE_021, 0).is_drift_detected is True
    fixed = drift(reference_window_size=1, detection_window_size=1, enable_adaptive_threshold=False)
    fixed.detect_drift([[0], [3]], [0, 1])
    assert fixed.detect_single_drift(*SCORE_015, 0).is_drift_detected is True
    # A missing timestamp falls back to the position.
    assert [
        p.timestamp_ns for p in drift(reference_window_size=1, detection_window_size=1).detect_drift([[0], [5]], [])
    ] == [1]


def test_drift_streaming_schedule_never_moves_the_threshold():
    det = drift()
    for i in range(599):
        flag, p = det.update_and_detect([1.0], i)
        assert flag is False and p.reference_lifetimes == [] and p.drift_score == 0.0
    flag, p = det.update_and_detect([3.0], 599)
    assert flag is True and p.reference_lifetimes == [1.0] * 500 and len(p.current_lifetimes) == 100
    # A later test still uses threshold 0.1.
    assert det.detect_single_drift(*SCORE_015, 0).is_drift_detected is True
    det.reset_reference()
    flag, p = det.update_and_detect([1.0], 600)
    assert p.reference_lifetimes == [1.0] * 500  # refilled from the oldest entries
    det.update_reference_distribution([7.0])
    flag, p = det.update_and_detect([1.0], 601)
    assert p.reference_lifetimes == [7.0]


# --- P-value calculator ----------------------------------------------------------------


def bh_reference(p):
    # BH-style running maximum from the smallest p-value up; ties share the
    # rank of the last of them.
    p = np.asarray(p, float)
    m = len(p)
    order = np.argsort(p, kind="stable")
    ranks = np.empty(m)
    sp = p[order]
    last_rank = np.searchsorted(sp, sp, side="right")
    adj = np.minimum(sp * m / last_rank, 1.0)
    adj = np.maximum.accumulate(np.concatenate([[0.0], adj]))[1:]  # the running value starts at 0
    out = np.empty(m)
    out[order] = adj
    del ranks
    return out


def test_p_value_calculator_table():
    c = pcalc()
    assert c.compute_p_value(3, [1, -4, 5, 2]) == 0.5
    assert c.compute_empirical_p_value(0, [1, 2]) == 1.0
    assert c.compute_p_value(3, []) == 1.0
    assert c.bonferroni_correction([0.01, 0.2, 0.5]) == pytest.approx([0.03, 0.6, 1.0])
    assert c.benjamini_hochberg_fdr([0.01, 0.04, 0.03]) == pytest.approx([0.03, 0.045, 0.045])
    assert c.benjamini_hochberg_fdr([0.5, 0.5]) == [0.5, 0.5]
    assert c.benjamini_hochberg_fdr([]) == [] and c.bonferroni_correction([]) == []
    assert c.multiple_testing_significance([0.01, 0.04, 0.03]) == [True, True, True]
    assert pcalc(enable_fdr_control=False).multiple_testing_significance([0.01, 0.04, 0.03]) == [True, False, False]
    assert c.is_significant(0.05) is False and c.is_significant(0.049) is True
    assert c.compute_effect_size(1, 0, 1, 1) == 1.0
    assert c.compute_effect_size(1, 0, 0, 0) == 0.0
    assert c.compute_effect_size(1.0, 0.0, 2.0, 2.0) == 0.5
    se = math.sqrt(5 / 16)
    assert c.compute_confidence_interval([1, 2, 3, 4]) == pytest.approx(1.96 * se)
    assert c.compute_confidence_interval([1, 2, 3, 4], 0.99) == pytest.approx(2.576 * se)
    assert c.compute_confidence_interval([1, 2, 3, 4], confidence_level=0.98) == pytest.approx(2.326 * se)
    assert c.compute_confidence_interval([5]) == 0.0 and c.compute_confidence_interval([]) == 0.0


def test_corrections_match_numpy_references():
    rng = np.random.default_rng(2)
    c = pcalc()
    for size in (1, 2, 7, 50, 3000):
        p = np.round(rng.uniform(0, 1, size=size), 2)  # rounding makes ties
        assert c.benjamini_hochberg_fdr(list(p)) == pytest.approx(list(bh_reference(p)), rel=1e-15)
        assert c.bonferroni_correction(list(p)) == pytest.approx(list(np.minimum(p * size, 1.0)), rel=1e-15)
    # Values outside [0, 1] (and -0.0 beside 0.0) take the general ranking path.
    p = np.round(rng.uniform(-1, 3, size=5000), 1)
    p[:3] = [-0.0, 0.0, -0.0]
    assert c.benjamini_hochberg_fdr(list(p)) == pytest.approx(list(bh_reference(p)), rel=1e-15)


# --- Market anomaly detector -------------------------------------------------------------


def test_price_test_table():
    det = market()
    e = det.detect_price_anomaly(5, [1, 2, 3])
    assert e.anomaly_type == "price" and e.is_critical
    assert e.anomaly_score == pytest.approx(0.4185587, abs=1e-7)
    assert e.p_value == pytest.approx(0.000239, abs=1e-6)
    assert e.description == "Critical price spike (z=3.674235)"
    assert e.contributing_factors == pytest.approx([3.6742346])
    e = det.detect_price_anomaly(3.5, [1, 2, 3])
    assert (e.anomaly_score, e.description, e.contributing_factors, e.is_critical) == (
        0.0,
        "No price anomaly",
        [],
        False,
    )
    assert e.p_value == pytest.approx(0.0662, abs=1e-4)
    for h in ([4, 4, 4], []):
        e = det.detect_price_anomaly(9, h)
        assert (e.anomaly_score, e.p_value, e.description) == (0.0, 1.0, "No price anomaly")
    e = det.detect_price_anomaly(0.2, [1, 2, 3])
    assert e.anomaly_score == pytest.approx(0.0511352, abs=1e-7) and not e.is_critical
    assert e.description == "Price anomaly detected (z=-2.204541)"
    assert e.contributing_factors == pytest.approx([2.2045408])
    v = det.detect_volume_anomaly(5, [1, 2, 3])
    assert v.anomaly_type == "volume" and v.description == "Critical volume spike (z=3.674235)"
    assert det.detect_volume_anomaly(2, [1, 2, 3]).description == "No volume anomaly"


def test_topology_and_combined_tests():
    det = market()
    e = det.detect_topology_anomaly([1, 1], [[1, 0], [0, 1]])
    c = math.sqrt(0.5) / math.sqrt(2 + 1e-10)
    assert e.anomaly_type == "topology" and e.contributing_factors == pytest.approx([c])
    assert e.anomaly_score == pytest.approx((c - 0.15) / (0.15 + 1e-10))
    assert e.p_value == pytest.approx(math.exp(-c)) and e.is_critical
    assert e.description == "Critical topological anomaly"
    assert det.detect_topology_anomaly([1], []).description == "No topology anomaly"
    neg = det.detect_combined_anomaly([-1, -2], ["a", "b"])
    assert neg.anomaly_score == -1.5 and neg.p_value > 1 and not neg.is_critical
    assert neg.description == "Combined anomaly (factors: 2)"
    empty = det.detect_combined_anomaly([], [])
    assert (empty.anomaly_score, empty.p_value, empty.description) == (0.0, 1.0, "No anomaly factors")


def test_single_anomaly_combines_the_tests_that_fire():
    det = market()
    det.update_normal_behavior([1, 2, 3], [7, 7, 7], [[1, 0], [0, 1]])
    e = det.detect_single_anomaly(42, 5, 7, [1, 1])
    c = 0.5 / math.sqrt(1 + 0.5e-10)
    topo = (c - 0.15) / (0.15 + 1e-10)
    assert e.anomaly_type == "combined" and e.timestamp_ns == 42 and e.is_critical
    assert e.anomaly_score == pytest.approx((0.4185587 + topo + topo) / 2, abs=1e-6)
    assert e.p_value == pytest.approx(0.07866, abs=1e-5)
    assert e.description == "Combined anomaly (factors: 2)"
    assert e.contributing_factors == pytest.approx([3.6742346, c])
    off = market(enable_price_analysis=False, enable_volume_analysis=False, enable_topology_analysis=False)
    off.update_normal_behavior([1, 2, 3], [7, 7, 7], [[1, 0], [0, 1]])
    e = off.detect_single_anomaly(1, 5, 7, [1, 1])
    assert (e.anomaly_type, e.description, e.anomaly_score, e.p_value) == ("none", "No anomaly detected", 0.0, 1.0)


def test_market_streaming_tests_before_adding():
    det = market(lookback_window=3)
    flag, e = det.update_and_detect(1, 100.0, 1.0, [0.0])
    assert flag is False and e.anomaly_type == "none" and e.timestamp_ns == 1
    for i, p in enumerate([100.0, 101.0, 99.0]):
        det.update_and_detect(2 + i, p, 1.0, [0.0])
    flag, e = det.update_and_detect(9, 200.0, 1.0, [0.0])
    assert flag is True and e.anomaly_type == "combined"
    # The window slid: the baseline is now [101, 99, 200].
    assert det.detect_single_anomaly(0, 133.33333333333334, 1.0, [0.0]).anomaly_type == "none"


def test_detect_anomalies_warm_up_and_window():
    det = market(lookback_window=4)
    n = 12
    prices = [100.0, 101.0, 99.0, 100.0, 100.5, 300.0, 100.0, 99.5, 100.0, 101.0, 100.0, 99.0]
    events = det.detect_anomalies(list(range(n)), prices, [1.0] * n, [[0.0]] * n)
    assert [e.timestamp_ns for e in events][:1] == [5]
    assert all(e.anomaly_score > 0 for e in events)
    assert market(lookback_window=20).detect_anomalies([1, 2], [1.0, 2.0], [1.0, 1.0], [[0.0], [0.0]]) == []


# --- Regime change detector -------------------------------------------------------------


@pytest.mark.parametrize(
    "features, label",
    [
        ([0.1, 0.2], "low-activity"),
        ([0.3], "moderate"),
        ([0.5], "high-activity"),
        ([0.8], "extreme"),
        ([], "unknown"),
        ([float("nan")], "extreme"),
    ],
)
def test_characterize_regime(features, label):
    assert regime().characterize_regime(features) == label


def test_detect_regimes_worked_example():
    det = regime(min_regime_duration=2, num_regimes=2)
    f = [[0], [0], [0], [10], [10], [10]]
    t = [100, 200, 300, 400, 500, 600]
    r = det.detect_regimes(f, t)
    got = [
        (
            x.regime_id,
            x.start_timestamp_ns,
            x.end_timestamp_ns,
            x.duration_points,
            x.characteristic_features,
            x.stability_score,
            x.description,
        )
        for x in r
    ]
    assert got == [(0, 100, 300, 3, [0.0], 1.0, "low-activity"), (1, 400, 600, 3, [10.0], 1.0, "extreme")]
    (c,) = det.detect_regime_changes(f, t)
    assert (
        c.timestamp_ns,
        c.from_regime_id,
        c.to_regime_id,
        c.change_confidence,
        c.transition_features,
        c.change_description,
    ) == (400, 0, 1, 1.0, [], "Regime 0 -> 1")
    assert regime(min_regime_duration=2, num_regimes=1).detect_regimes(f, t) == []
    assert regime().detect_regimes(f, t) == []


def test_every_boundary_is_reported():
    # A too-short segment between two long ones is dropped: both neighbours
    # carry id 0, and the boundary between them is still reported.
    det = regime(min_regime_duration=3, num_regimes=2)
    f = [[0]] * 4 + [[10]] + [[0.5]] * 4
    changes = det.detect_regime_changes(f, list(range(9)))
    assert [(c.from_regime_id, c.to_regime_id) for c in changes] == [(0, 0)]
    assert changes[0].change_confidence == pytest.approx(1.0)  # the zero vector has similarity 0


def test_stability_uses_the_distance_of_the_opening_point():
    det = regime(min_regime_duration=2, num_regimes=2)
    f = [[0], [0], [1], [1], [9], [10], [10], [10]]
    r = det.detect_regimes(f, list(range(8)))
    assert r[0].stability_score < 1.0 and r[-1].stability_score == 1.0


def test_regime_streaming_schedule():
    det = regime()
    for i in range(99):
        flag, c = det.update_and_detect([0.1, 0.2], i)
        assert flag is False and c.change_description == "" and c.timestamp_ns == 0
    small = regime(min_regime_duration=2, num_regimes=2)
    outs = [small.update_and_detect(v, 10 * i) for i, v in enumerate([[0], [0], [10], [10]])]
    assert outs[2][0] is False
    flag, c = outs[3]
    assert flag is True and (c.timestamp_ns, c.change_description) == (20, "Regime 0 -> 1")


def test_regimes_of_the_clustering_example():
    det = regime(min_regime_duration=1, num_regimes=2)
    r = det.detect_regimes([[0], [0.1], [10], [10.1]], [1, 2, 3, 4])
    assert [x.regime_id for x in r] == [0, 1]
    assert [x.characteristic_features[0] for x in r] == pytest.approx([0.05, 10.05])


def test_hmm_training_and_prediction():
    det = regime(num_regimes=2)
    m = det.train_hmm([[0], [1], [0], [1]], [0, 1, 0, 1])
    assert (m.emission_means, m.transition_matrix, m.initial_probabilities, m.emission_covariances) == (
        [[0.0], [1.0]],
        [[0.0, 1.0], [1.0, 0.0]],
        [0.5, 0.5],
        [],
    )
    m3 = regime(num_regimes=3).train_hmm([[0], [1], [0], [1]], [0, 1, 0, 1])
    assert m3.emission_means == [[0.0], [1.0], [0.0]]
    assert m3.transition_matrix[2] == pytest.approx([1 / 3] * 3)
    assert m3.initial_probabilities == [0.5, 0.5, 0.0]
    empty = det.train_hmm([[0], [1], [0], [1]], [0, 1, 0])
    assert (empty.emission_means, empty.transition_matrix, empty.initial_probabilities) == ([], [], [])
    assert regime(num_regimes=3).predict_regimes_hmm(m3, [[0.2]]) == [0]
    assert det.predict_regimes_hmm(m, [[0.9], [0.1], []]) == [1, 0, 0]
    assert det.predict_regimes_hmm(an.HMMModel(), [[1]]) == []
    neg = regime(num_regimes=3).train_hmm([[5], [6]], [-1, 2])  # -1 wraps to state (2**64 - 1) % 3 = 0
    assert neg.emission_means == [[5.0], [0.0], [6.0]]
    assert det.extract_regime_features([[1, 2], [3], [5, 6, 7]]) == [3.0, 8 / 3]
    assert det.extract_regime_features([]) == []


@pytest.mark.parametrize(
    "num_regimes, error, text",
    [
        # Tables of k x k transitions that no vector holds or 64 bits count.
        (2**63, ValueError, "num_regimes exceeds the largest possible model size"),
        (2**64 - 1, ValueError, "num_regimes exceeds the largest possible model size"),
        (2**40, ValueError, "num_regimes exceeds the largest possible model size"),
        # 2^25 x 2^25 transitions are 8 PiB: more than any machine's memory,
        # refused before the first row is allocated.
        (2**25, MemoryError, "num_regimes = 33554432: the model's tables do not fit in memory"),
    ],
)
def test_train_hmm_names_num_regimes_when_the_model_cannot_exist(num_regimes, error, text):
    det = regime(num_regimes=num_regimes)
    with pytest.raises(error) as info:
        det.train_hmm([[0.0], [1.0]], [0, 1])
    assert str(info.value) == text
    # Only training sizes its tables by num_regimes: the clustering takes one
    # centroid per point at most (here the four points themselves; ties go to
    # the lower index, so the two runs are clusters 0 and 2).
    assert [
        r.regime_id
        for r in regime(num_regimes=num_regimes, min_regime_duration=1).detect_regimes(
            [[0.0], [0.0], [9.0], [9.0]], [1, 2, 3, 4]
        )
    ] == [0, 2]


def lloyd_reference(x, c0, iters=10):
    c = c0.astype(np.float32).copy()
    for _ in range(iters):
        d = ((x[:, None, :].astype(float) - c[None, :, :].astype(float)) ** 2).sum(axis=2)
        lab = np.argmin(d, axis=1)
        for j in range(len(c)):
            members = x[lab == j]
            if len(members):
                c[j] = members.astype(float).mean(axis=0)
    return c


def test_regimes_follow_lloyd_reference():
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.normal(0, 0.3, (60, 3)), rng.normal(5, 0.3, (60, 3)), rng.normal(10, 0.3, (60, 3))])
    x = x.astype(np.float32)
    n = len(x)
    c = lloyd_reference(x, x[[0, n // 3, 2 * n // 3]])
    det = regime(min_regime_duration=10, num_regimes=3)
    r = det.detect_regimes(x.tolist(), list(range(n)))
    assert [g.duration_points for g in r] == [60, 60, 60]
    for g, centre in zip(r, c):
        assert g.characteristic_features == pytest.approx(list(centre.astype(float)), abs=1e-4)
