"""kelvo_addons.anomaly.AnomalyDetectionManager: detectors, combined report, alerts."""

import math

import pytest

import kelvo_addons

an = kelvo_addons.anomaly
A = "kelvo_addons.anomaly."
M = an.AnomalyDetectionManager

MANAGER_METHODS = [
    ("instance", "", "AnomalyDetectionManager", "Get the global AnomalyDetectionManager singleton"),
    ("set_betti_detector_config", "config: ChangeConfig", "None", "Set the BettiChangeDetector configuration"),
    ("set_drift_detector_config", "config: DriftConfig", "None", "Set the LifetimeDriftDetector configuration"),
    ("set_market_detector_config", "config: MarketConfig", "None", "Set the MarketAnomalyDetector configuration"),
    ("set_pvalue_config", "config: PValueConfig", "None", "Set the OnlinePValueCalculator configuration"),
    ("set_regime_config", "config: RegimeConfig", "None", "Set the RegimeChangeDetector configuration"),
    ("get_betti_detector", "", "BettiChangeDetector", "Get the BettiChangeDetector instance"),
    ("get_drift_detector", "", "LifetimeDriftDetector", "Get the LifetimeDriftDetector instance"),
    ("get_market_detector", "", "MarketAnomalyDetector", "Get the MarketAnomalyDetector instance"),
    ("get_pvalue_calculator", "", "OnlinePValueCalculator", "Get the OnlinePValueCalculator instance"),
    ("get_regime_detector", "", "RegimeChangeDetector", "Get the RegimeChangeDetector instance"),
    ("detect_all_anomalies", None, "AnomalyReport", "Run all detectors and return a combined AnomalyReport"),
    ("generate_alerts", "report: AnomalyReport", "list[str]", "Generate alert strings from an AnomalyReport"),
    ("send_alerts", "alerts: collections.abc.Sequence[str]", "bool", "Send alert strings"),
]


def qualify(text):
    for name in (
        "ChangeConfig",
        "DriftConfig",
        "MarketConfig",
        "PValueConfig",
        "RegimeConfig",
        "AnomalyReport",
        "AnomalyDetectionManager",
        "BettiChangeDetector",
        "LifetimeDriftDetector",
        "MarketAnomalyDetector",
        "OnlinePValueCalculator",
        "RegimeChangeDetector",
    ):
        if text.startswith(name) or text.endswith(": " + name):
            return text.replace(name, A + name)
    return text


def test_manager_members_signatures_and_no_constructor():
    assert [k for k in M.__dict__ if not k.startswith("_")] == [m[0] for m in MANAGER_METHODS]
    for name, params, result, doc in MANAGER_METHODS:
        text = getattr(M, name).__doc__
        assert text.endswith(f" -> {qualify(result)}\n\n{doc}\n"), name
        if name == "instance":
            assert text.startswith("instance() ->")
        elif params is not None:
            sep = ", " if params else ""
            assert text.startswith(f"{name}(self: {A}AnomalyDetectionManager{sep}{qualify(params)}) ->"), name
    with pytest.raises(TypeError, match=r"kelvo_addons\.anomaly\.AnomalyDetectionManager: No constructor defined!$"):
        M()


def fresh():
    m = M.instance()
    m.set_betti_detector_config(an.ChangeConfig())
    m.set_drift_detector_config(an.DriftConfig())
    m.set_market_detector_config(an.MarketConfig())
    m.set_pvalue_config(an.PValueConfig())
    m.set_regime_config(an.RegimeConfig())
    return m


def test_instance_and_getters_return_the_same_objects():
    assert M.instance() is M.instance()
    m = fresh()
    for getter in (
        "get_betti_detector",
        "get_drift_detector",
        "get_market_detector",
        "get_pvalue_calculator",
        "get_regime_detector",
    ):
        assert getattr(m, getter)() is getattr(m, getter)()
    old = m.get_betti_detector()
    m.set_betti_detector_config(an.ChangeConfig())
    new = m.get_betti_detector()
    assert new is not old
    assert old.compute_p_value([1.0], [2.0]) == new.compute_p_value([1.0], [2.0])
    del m
    # The replaced detector keeps its history and stays usable alone.
    for i in range(5):
        old.update_and_detect([float(i)], i)
    assert old.analyze_trend([1, 2, 3]).trend_direction == "increasing"


def test_setter_configuration_reaches_the_new_detector():
    m = fresh()
    cfg = an.ChangeConfig()
    cfg.min_window_size = 1
    m.set_betti_detector_config(cfg)
    cfg.min_window_size = 50  # the detector keeps its own copy
    det = m.get_betti_detector()
    det.update_and_detect([0.0], 1)
    flag, pt = det.update_and_detect([5.0], 2)
    assert flag is True and pt.betti_after == [5.0]


def test_empty_input_report_and_summary():
    report = fresh().detect_all_anomalies([], [], [], [], [], [])
    assert (report.betti_changes, report.drift_points, report.market_anomalies, report.regime_changes) == (
        [],
        [],
        [],
        [],
    )
    assert report.overall_anomaly_score == 0.0
    assert report.summary_report == (
        "Anomaly Report\n  Betti changes: 0\n  Drift points: 0\n"
        "  Market anomalies: 0\n  Regime changes: 0\n  Overall score: 0.000000"
    )


def make_report(score, **lists):
    r = an.AnomalyReport()
    r.overall_anomaly_score = score
    for name, (cls, count) in lists.items():
        setattr(r, name, [cls() for _ in range(count)])
    return r


@pytest.mark.parametrize(
    "score, lists, alerts",
    [
        (0.0, {}, []),
        (
            0.6,
            {"betti_changes": (an.ChangePoint, 1)},
            ["HIGH: Overall anomaly score 0.600000", "Betti changes detected: 1"],
        ),
        (0.5, {}, ["MEDIUM: Overall anomaly score 0.500000"]),
        (0.3, {}, ["MEDIUM: Overall anomaly score 0.300000"]),
        (0.2, {}, []),
        (
            0.75,
            {"market_anomalies": (an.AnomalyEvent, 2)},
            ["HIGH: Overall anomaly score 0.750000", "Market anomalies detected: 2"],
        ),
        (
            0.1,
            {
                "regime_changes": (an.RegimeChange, 3),
                "drift_points": (an.DriftPoint, 1),
                "betti_changes": (an.ChangePoint, 2),
                "market_anomalies": (an.AnomalyEvent, 1),
            },
            [
                "Betti changes detected: 2",
                "Lifetime drift detected: 1",
                "Market anomalies detected: 1",
                "Regime changes detected: 3",
            ],
        ),
    ],
)
def test_alert_texts(score, lists, alerts):
    assert M.instance().generate_alerts(make_report(score, **lists)) == alerts


def test_send_alerts_writes_prefixed_lines_to_stderr(capfd):
    m = M.instance()
    assert m.send_alerts([]) is False
    assert capfd.readouterr().err == ""
    assert m.send_alerts(["a", "b c"]) is True
    out = capfd.readouterr()
    assert out.err == "[kelvo::anomaly] a\n[kelvo::anomaly] b c\n" and out.out == ""
    assert m.send_alerts(("x",)) is True
    assert capfd.readouterr().err == "[kelvo::anomaly] x\n"
    with pytest.raises(TypeError):
        m.send_alerts("ab")
    with pytest.raises(TypeError):
        m.send_alerts(["a", 1])


def test_combined_run_fills_all_lists_and_averages_over_entries():
    m = fresh()
    c = an.ChangeConfig()
    c.min_window_size = 2
    m.set_betti_detector_config(c)
    d = an.DriftConfig()
    d.reference_window_size, d.detection_window_size = 2, 1
    m.set_drift_detector_config(d)
    mc = an.MarketConfig()
    mc.lookback_window = 3
    m.set_market_detector_config(mc)
    rc = an.RegimeConfig()
    rc.min_regime_duration, rc.num_regimes = 3, 2
    m.set_regime_config(rc)
    n = 10
    ts = [100 * i for i in range(n)]
    prices = [10.0, 10.1, 9.9, 10.0, 30.0, 10.0, 10.1, 9.9, 10.0, 10.05]
    volumes = [1.0] * n
    betti = [[1.0]] * 5 + [[6.0]] * 5
    lifetimes = [[0.5]] * 5 + [[3.0]] * 5
    feats = [[0.0, 0.1]] * 5 + [[9.0, 9.0]] * 5
    report = m.detect_all_anomalies(ts, prices, volumes, betti, lifetimes, feats)
    assert report.betti_changes and report.drift_points and report.market_anomalies and report.regime_changes
    entries = (
        [p.change_magnitude for p in report.betti_changes]
        + [p.drift_score for p in report.drift_points]
        + [e.anomaly_score for e in report.market_anomalies]
        + [r.change_confidence for r in report.regime_changes]
    )
    assert report.overall_anomaly_score == pytest.approx(sum(entries) / len(entries), rel=1e-15)
    assert report.summary_report == (
        f"Anomaly Report\n  Betti changes: {len(report.betti_changes)}\n  Drift points: {len(report.drift_points)}\n"
        f"  Market anomalies: {len(report.market_anomalies)}\n  Regime changes: {len(report.regime_changes)}\n"
        f"  Overall score: {report.overall_anomaly_score:f}"
    )
    # The same detectors are the getters' objects: the market baseline was replaced.
    assert m.get_market_detector().detect_single_anomaly(0, 10.0, 1.0, [9.0, 9.0]).anomaly_type == "none"
    alerts = m.generate_alerts(report)
    assert alerts[0].startswith("HIGH: Overall anomaly score ")
    assert "Regime changes detected: 1" in alerts


def test_infinite_lifetimes_leave_the_overall_score_finite_and_unchanged():
    # A never-dying class (+inf) in every lifetime list: the same drift points
    # and overall score as the finite lifetimes alone.
    n = 12
    finite = [[0.5, 0.25 * (i % 3)] if i < 6 else [3.0, 4.0 + i] for i in range(n)]
    reports = []
    for lifetimes in (
        finite,
        [v + [float("inf")] for v in finite],
        [v + [float("-inf"), float("inf")] for v in finite],
    ):
        m = fresh()
        d = an.DriftConfig()
        d.reference_window_size, d.detection_window_size = 3, 2
        m.set_drift_detector_config(d)
        reports.append(m.detect_all_anomalies(list(range(n)), [1.0] * n, [1.0] * n, [], lifetimes, [[0.0]] * n))
    base = reports[0]
    assert base.drift_points and math.isfinite(base.overall_anomaly_score)
    for r in reports[1:]:
        assert r.overall_anomaly_score == base.overall_anomaly_score
        assert [p.drift_score for p in r.drift_points] == [p.drift_score for p in base.drift_points]


def test_report_independent_of_manager():
    m = fresh()
    r = m.detect_all_anomalies([], [], [], [], [], [])
    r.summary_report = "changed"
    assert m.detect_all_anomalies([], [], [], [], [], []).summary_report.startswith("Anomaly Report")
