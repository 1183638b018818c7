"""kelvo_addons.anomaly: registration order, record defaults and property conversions."""

import numpy as np
import pytest

import kelvo_addons

an = kelvo_addons.anomaly

CLASS_ORDER = [
    "PersistenceProfile",
    "ChangeConfig",
    "ChangePoint",
    "TrendInfo",
    "BettiChangeDetector",
    "DriftConfig",
    "DriftPoint",
    "LifetimeDriftDetector",
    "MarketConfig",
    "AnomalyEvent",
    "MarketAnomalyDetector",
    "PValueConfig",
    "OnlinePValueCalculator",
    "RegimeConfig",
    "Regime",
    "RegimeChange",
    "HMMModel",
    "RegimeChangeDetector",
    "AnomalyReport",
    "AnomalyDetectionManager",
]

# (class, [(property, default)]) in declaration order.
RECORDS = [
    (
        "PersistenceProfile",
        [
            ("num_bins", 0),
            ("total_pairs", 0),
            ("birth_mean", 0.0),
            ("death_mean", 0.0),
            ("persistence_mean", 0.0),
            ("birth_variance", 0.0),
            ("death_variance", 0.0),
            ("persistence_variance", 0.0),
            ("birth_histogram", []),
            ("death_histogram", []),
            ("persistence_histogram", []),
        ],
    ),
    (
        "ChangeConfig",
        [
            ("significance_level", 0.05),
            ("min_window_size", 100),
            ("max_window_size", 1000),
            ("enable_trend_detection", True),
            ("min_change_threshold", 0.1),
        ],
    ),
    (
        "ChangePoint",
        [
            ("timestamp_ns", 0),
            ("window_index", 0),
            ("betti_before", []),
            ("betti_after", []),
            ("change_magnitude", 0.0),
            ("p_value", 0.0),
            ("change_type", ""),
        ],
    ),
    ("TrendInfo", [("is_trending", False), ("trend_slope", 0.0), ("trend_strength", 0.0), ("trend_direction", "")]),
    (
        "DriftConfig",
        [
            ("drift_threshold", 0.1),
            ("reference_window_size", 500),
            ("detection_window_size", 100),
            ("enable_adaptive_threshold", True),
            ("distance_metric", "wasserstein"),
            ("wasserstein_order", 2.0),
        ],
    ),
    (
        "DriftPoint",
        [
            ("timestamp_ns", 0),
            ("drift_score", 0.0),
            ("p_value", 0.0),
            ("reference_lifetimes", []),
            ("current_lifetimes", []),
            ("distance_value", 0.0),
            ("is_drift_detected", False),
        ],
    ),
    (
        "MarketConfig",
        [
            ("price_change_threshold", 0.02),
            ("volume_spike_threshold", 3.0),
            ("topology_anomaly_threshold", 0.15),
            ("lookback_window", 100),
            ("enable_volume_analysis", True),
            ("enable_price_analysis", True),
            ("enable_topology_analysis", True),
        ],
    ),
    (
        "AnomalyEvent",
        [
            ("timestamp_ns", 0),
            ("anomaly_type", ""),
            ("anomaly_score", 0.0),
            ("p_value", 0.0),
            ("description", ""),
            ("contributing_factors", []),
            ("is_critical", False),
        ],
    ),
    (
        "PValueConfig",
        [("significance_level", 0.05), ("min_samples", 30), ("enable_fdr_control", True), ("fdr_rate", 0.1)],
    ),
    (
        "RegimeConfig",
        [
            ("regime_change_threshold", 0.2),
            ("min_regime_duration", 50),
            ("enable_hmm_detection", True),
            ("num_regimes", 3),
            ("transition_probability", 0.01),
        ],
    ),
    (
        "Regime",
        [
            ("regime_id", 0),
            ("characteristic_features", []),
            ("stability_score", 0.0),
            ("start_timestamp_ns", 0),
            ("end_timestamp_ns", 0),
            ("duration_points", 0),
            ("description", ""),
        ],
    ),
    (
        "RegimeChange",
        [
            ("timestamp_ns", 0),
            ("from_regime_id", 0),
            ("to_regime_id", 0),
            ("change_confidence", 0.0),
            ("transition_features", []),
            ("change_description", ""),
        ],
    ),
    (
        "HMMModel",
        [
            ("emission_means", []),
            ("emission_covariances", []),
            ("transition_matrix", []),
            ("initial_probabilities", []),
        ],
    ),
    (
        "AnomalyReport",
        [
            ("betti_changes", []),
            ("drift_points", []),
            ("market_anomalies", []),
            ("regime_changes", []),
            ("overall_anomaly_score", 0.0),
            ("summary_report", ""),
        ],
    ),
]


def public_members(cls):
    return [k for k in cls.__dict__ if not k.startswith("_")]


def test_twenty_classes_in_registration_order():
    names = [k for k in an.__dict__ if isinstance(an.__dict__[k], type)]
    assert names == CLASS_ORDER
    for name in CLASS_ORDER:
        cls = getattr(an, name)
        assert cls.__doc__ is None
        assert cls.__module__ == "kelvo_addons.anomaly"


@pytest.mark.parametrize("name, fields", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_defaults_and_property_order(name, fields):
    cls = getattr(an, name)
    assert public_members(cls) == [f for f, _ in fields]
    obj = cls()
    for field, default in fields:
        value = getattr(obj, field)
        assert value == default and type(value) is type(default), field
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    with pytest.raises(AttributeError):
        delattr(obj, fields[0][0])


def test_list_properties_are_copied_both_ways():
    cp = an.ChangePoint()
    got = cp.betti_before
    got.append(1.0)
    assert cp.betti_before == []
    cp.betti_before = (1, 2.5)
    assert cp.betti_before == [1.0, 2.5]
    a, b = cp.betti_before, cp.betti_before
    assert a == b and a is not b
    src = [3.0]
    cp.betti_after = src
    src.append(4.0)
    assert cp.betti_after == [3.0]
    # pybind11's sequence caster also drains sets, generators and arrays.
    r = an.Regime()
    r.characteristic_features = {2.0}
    assert r.characteristic_features == [2.0]
    r.characteristic_features = (x for x in (1.0, 2.0))
    assert r.characteristic_features == [1.0, 2.0]
    r.characteristic_features = np.array([0.5, 1.5])
    assert r.characteristic_features == [0.5, 1.5]
    for bad in ("12", {"a": 1}, 3.0, None):
        with pytest.raises(TypeError):
            r.characteristic_features = bad
    assert r.characteristic_features == [0.5, 1.5]


def test_float32_fields_round_and_ragged_rows_are_kept():
    dp = an.DriftPoint()
    dp.reference_lifetimes = [0.1]
    assert dp.reference_lifetimes == [0.10000000149011612]
    m = an.HMMModel()
    m.transition_matrix = [[0.9, 0.1], [0.2]]
    assert m.transition_matrix == [[0.9, 0.1], [0.2]]
    prof = an.PersistenceProfile()
    prof.birth_histogram = [1, 2, 2**64 - 1]
    assert prof.birth_histogram == [1, 2, 2**64 - 1]
    with pytest.raises(TypeError):
        prof.birth_histogram = [-1]


@pytest.mark.parametrize(
    "cls, field, value, stored",
    [
        ("ChangeConfig", "significance_level", 1, 1.0),
        ("RegimeChange", "timestamp_ns", -5, -5),
        ("Regime", "regime_id", 2**31 - 1, 2**31 - 1),
        ("PValueConfig", "enable_fdr_control", None, False),
        ("PValueConfig", "enable_fdr_control", 0, False),
        ("PValueConfig", "enable_fdr_control", 2, True),
        ("Regime", "description", b"abc", "abc"),
        ("Regime", "description", "\u00e9t\u00e9", "\u00e9t\u00e9"),
    ],
)
def test_scalar_conversions_accepted(cls, field, value, stored):
    obj = getattr(an, cls)()
    setattr(obj, field, value)
    got = getattr(obj, field)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize(
    "cls, field, value",
    [
        ("ChangeConfig", "min_window_size", -1),
        ("ChangeConfig", "min_window_size", 2.0),
        ("ChangeConfig", "min_window_size", 2**64),
        ("Regime", "regime_id", 2**31),
        ("RegimeChange", "timestamp_ns", 2**63),
        ("PValueConfig", "enable_fdr_control", "yes"),
        ("PValueConfig", "enable_fdr_control", [True]),
        ("ChangePoint", "change_type", 5),
        ("ChangeConfig", "significance_level", "0.1"),
    ],
)
def test_scalar_conversions_refused_leave_the_field(cls, field, value):
    obj = getattr(an, cls)()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert getattr(obj, field) == before


def test_invalid_utf8_bytes_fail_only_on_read():
    r = an.Regime()
    r.description = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _ = r.description
    r.description = "ok"
    assert r.description == "ok"


def test_misspelt_field_raises_attribute_error():
    cfg = an.RegimeConfig()
    with pytest.raises(AttributeError):
        cfg.num_regime = 4


def test_report_lists_hold_independent_copies():
    report = an.AnomalyReport()
    report.betti_changes.append(an.ChangePoint())
    assert report.betti_changes == []
    cp = an.ChangePoint()
    cp.p_value = 0.25
    report.betti_changes = [cp]
    cp.p_value = 0.75
    assert report.betti_changes[0].p_value == 0.25
    item = report.betti_changes[0]
    item.p_value = 0.5
    assert report.betti_changes[0].p_value == 0.25
    # Items read earlier stay valid after the field is reassigned or the report dies.
    report.betti_changes = []
    del report
    assert item.p_value == 0.5
    report = an.AnomalyReport()
    report.market_anomalies = (an.AnomalyEvent(), an.AnomalyEvent())
    assert len(report.market_anomalies) == 2
    with pytest.raises(TypeError):
        report.betti_changes = [an.DriftPoint()]
    with pytest.raises(TypeError):
        report.betti_changes = [None]
    assert report.betti_changes == []
    report.regime_changes = [an.RegimeChange()]
    assert type(report.regime_changes[0]) is an.RegimeChange
