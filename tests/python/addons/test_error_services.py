"""kelvo_addons.error: the four services, their signatures and behaviour."""

import pytest

from kelvo_addons import error as E

# (class, method, parameters as (name, default or None), docstring)
SIGNATURES = [
    (
        E.CircuitBreaker,
        "should_allow_operation",
        [("operation_name", None)],
        "Check if an operation should be allowed through the circuit",
    ),
    (E.CircuitBreaker, "record_success", [("operation_name", None)], "Record a successful operation"),
    (E.CircuitBreaker, "record_failure", [("operation_name", None), ("error_code", None)], "Record a failed operation"),
    (E.CircuitBreaker, "get_state", [], "Get the current circuit breaker state"),
    (E.CircuitBreaker, "is_tripped", [], "Check if the circuit is open (tripped)"),
    (E.CircuitBreaker, "reset", [], "Reset the circuit breaker to closed state"),
    (E.CircuitBreaker, "force_open", [], "Force the circuit breaker into open state"),
    (E.CircuitBreaker, "force_close", [], "Force the circuit breaker into closed state"),
    (E.CircuitBreaker, "get_stats", [], "Get circuit breaker statistics"),
    (E.CircuitBreaker, "reset_stats", [], "Reset all statistics"),
    (
        E.RetryBackoffManager,
        "calculate_backoff",
        [("retry_attempt", None), ("operation_name", None)],
        "Calculate the backoff time for a retry attempt",
    ),
    (
        E.RetryBackoffManager,
        "is_transient_error",
        [("error_code", None)],
        "Check if an error code is considered transient",
    ),
    (
        E.RetryBackoffManager,
        "is_permanent_error",
        [("error_code", None)],
        "Check if an error code is considered permanent",
    ),
    (E.RetryBackoffManager, "get_stats", [], "Get retry statistics"),
    (E.RetryBackoffManager, "reset_stats", [], "Reset all statistics"),
    (E.ErrorObservability, "log_error_event", [("event", None)], "Log an error event"),
    (
        E.ErrorObservability,
        "log_error_event_simple",
        [("operation_name", None), ("error_code", None), ("contract", None), ("error_message", "''")],
        "Log an error event from components",
    ),
    (E.ErrorObservability, "increment_metric", [("metric_name", None), ("labels", "{}")], "Increment a named metric"),
    (
        E.ErrorObservability,
        "update_error_histogram",
        [("operation_name", None), ("error_code", None), ("duration_ms", None)],
        "Update the error histogram for an operation",
    ),
    (
        E.ErrorObservability,
        "correlate_performance_with_errors",
        [("operation_name", None), ("performance_metric", None), ("error_code", None)],
        "Correlate a performance metric with errors",
    ),
    (E.ErrorObservability, "export_error_report", [("time_range", "'1h'")], "Export an error report as a JSON string"),
    (
        E.ErrorObservability,
        "export_metrics",
        [("format", "'prometheus'")],
        "Export metrics in the given format (e.g. 'prometheus')",
    ),
    (E.ErrorObservability, "get_stats", [], "Get observability statistics"),
    (E.ErrorObservability, "reset_stats", [], "Reset all statistics"),
    (E.ErrorHandlingManager, "instance", [], "Get the global ErrorHandlingManager singleton"),
    (E.ErrorHandlingManager, "set_circuit_breaker_config", [("config", None)], "Set the circuit breaker configuration"),
    (E.ErrorHandlingManager, "set_retry_config", [("config", None)], "Set the retry configuration"),
    (E.ErrorHandlingManager, "set_observability_config", [("config", None)], "Set the observability configuration"),
    (E.ErrorHandlingManager, "get_circuit_breaker", [], "Get the CircuitBreaker instance"),
    (E.ErrorHandlingManager, "get_retry_manager", [], "Get the RetryBackoffManager instance"),
    (E.ErrorHandlingManager, "get_observability", [], "Get the ErrorObservability instance"),
    (
        E.ErrorHandlingManager,
        "log_error",
        [("operation_name", None), ("error_code", None), ("contract", None), ("error_message", "''")],
        "Log an error through the observability system",
    ),
    (E.ErrorHandlingManager, "get_stats", [], "Get combined error handling statistics"),
    (E.ErrorHandlingManager, "reset_stats", [], "Reset all error handling statistics"),
    (E.ErrorHandlingManager, "is_healthy", [], "Check if the error handling system is healthy"),
    (E.ErrorHandlingManager, "get_health_issues", [], "Get a list of health issue descriptions"),
]


def _params(doc):
    """(name, default text) pairs of the first signature line of a docstring."""
    sig = doc.splitlines()[0]
    inner = sig[sig.index("(") + 1 : sig.rindex(")")]
    parts, depth, current = [], 0, ""
    for ch in inner:  # split at top-level commas only (types hold "[str, str]")
        depth += (ch == "[") - (ch == "]")
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    out = [(p.split(":")[0], p.split(" = ", 1)[1] if " = " in p else None) for p in parts]
    return [p for p in out if p[0] != "self"]


def test_members_in_registration_order():
    def methods(cls):
        return [
            n for n, v in vars(cls).items() if not n.startswith("_") and (callable(v) or isinstance(v, staticmethod))
        ]

    for cls in (E.CircuitBreaker, E.RetryBackoffManager, E.ErrorObservability, E.ErrorHandlingManager):
        assert methods(cls) == [m for c, m, _, _ in SIGNATURES if c is cls]
        assert cls.__doc__ is None


@pytest.mark.parametrize("cls, name, params, doc", SIGNATURES, ids=[f"{c.__name__}.{n}" for c, n, _, _ in SIGNATURES])
def test_signature_keywords_defaults_and_docstring(cls, name, params, doc):
    text = getattr(cls, name).__doc__
    assert _params(text) == params
    assert text.splitlines()[2] == doc


def test_constructors_take_only_their_record():
    for cls, rec in (
        (E.CircuitBreaker, E.CircuitBreakerConfig),
        (E.RetryBackoffManager, E.RetryConfig),
        (E.ErrorObservability, E.ObservabilityConfig),
    ):
        assert _params(cls.__init__.__doc__) == [("config", None)]
        cls(config=rec())
        for bad in (None, E.CallContract(), 1):
            with pytest.raises(TypeError):
                cls(bad)
    with pytest.raises(TypeError):
        E.ErrorHandlingManager()


def _breaker(max_failures=5, recovery=False):
    c = E.CircuitBreakerConfig()
    c.max_consecutive_failures = max_failures
    c.enable_automatic_recovery = recovery
    return E.CircuitBreaker(c)


def test_circuit_breaker_trips_and_closes():
    b = E.CircuitBreaker(E.CircuitBreakerConfig())  # with its recovery thread (5 s cool-down)
    assert b.get_state() == E.CLOSED
    for _ in range(4):
        b.record_failure("fetch", E.IO_TIMEOUT)
    assert b.get_state() == E.CLOSED and not b.is_tripped()
    b.record_failure(operation_name="fetch", error_code=E.IO_TIMEOUT)
    assert b.get_state() == E.OPEN and b.is_tripped()
    assert not b.should_allow_operation("fetch") and not b.should_allow_operation("other")
    b.force_close()
    assert b.get_state() == E.CLOSED
    b.record_failure("fetch", E.IO_TIMEOUT)
    assert b.get_state() == E.CLOSED
    stats = b.get_stats()
    assert (stats.total_operations, stats.failed_operations, stats.consecutive_failures) == (6, 6, 1)
    assert stats.failing_operations == ["fetch"]

    b2 = _breaker()
    for _ in range(4):
        b2.record_failure("a", E.GPU_OOM)
    b2.record_success("a")
    for _ in range(4):
        b2.record_failure("a", E.GPU_OOM)
    assert b2.get_state() == E.CLOSED
    b2.force_open()
    assert b2.get_state() == E.OPEN
    b2.reset_stats()
    assert b2.get_state() == E.CLOSED and b2.get_stats().total_operations == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.record_failure("fetch", 256),
        lambda b: b.record_failure("fetch", E.OPEN),
        lambda b: b.record_failure("fetch", None),
        lambda b: b.should_allow_operation(None),
        lambda b: b.record_success(1),
    ],
)
def test_circuit_breaker_argument_types(call):
    with pytest.raises(TypeError):
        call(_breaker())


def test_statistics_are_detached_snapshots():
    b = _breaker()
    b.record_failure("a", E.GPU_OOM)
    s = b.get_stats()
    b.record_failure("a", E.GPU_OOM)
    assert s.total_operations == 1 and b.get_stats().total_operations == 2
    s.total_operations = 50
    assert b.get_stats().total_operations == 2

    o = E.ErrorObservability(E.ObservabilityConfig())
    o.log_error_event_simple("load", E.GPU_OOM, E.CallContract())
    snap = o.get_stats()
    o.log_error_event_simple("load", E.GPU_OOM, E.CallContract())
    assert snap.total_error_events == 1 and o.get_stats().total_error_events == 2

    r = E.RetryBackoffManager(E.RetryConfig())
    rs = r.get_stats()
    assert (rs.total_retries, rs.successful_retries, rs.failed_retries) == (0, 0, 0)
    assert rs.error_counts == {} and rs.operation_retry_counts == {} and rs.average_backoff_ms == 0.0
    assert r.get_stats() is not rs


def _retry(exponential=True, jitter=False, table=None):
    c = E.RetryConfig()
    c.enable_exponential_backoff = exponential
    c.enable_jitter = jitter
    if table is not None:
        c.backoff_ms = table
    return E.RetryBackoffManager(c)


@pytest.mark.parametrize(
    "manager, expected, attempt_200",
    [
        (dict(), [0, 50, 400, 800, 1600], 2**64 - 1),
        (dict(exponential=False), [0, 50, 200, 200, 200], 200),
        (dict(table=[100]), [0, 100, 200, 400, 800], 2**64 - 1),
        (dict(table=[]), [0, 0, 0, 0, 0], 0),
    ],
)
def test_calculate_backoff_tables(manager, expected, attempt_200):
    r = _retry(**manager)
    assert [r.calculate_backoff(a, "x") for a in range(5)] == expected
    assert r.calculate_backoff(retry_attempt=200, operation_name="x") == attempt_200


def test_calculate_backoff_jitter_and_arguments():
    r = E.RetryBackoffManager(E.RetryConfig())
    assert all(50 <= r.calculate_backoff(1, "x") <= 55 for _ in range(200))
    assert r.calculate_backoff(2**64 - 1, "x") == 2**64 - 1
    for bad in (-1, 2**64, 1.0):
        with pytest.raises(TypeError):
            r.calculate_backoff(bad, "x")
    assert r.is_transient_error(E.GPU_OOM) and not r.is_transient_error(E.NUM_NAN)
    assert not r.is_permanent_error(E.SUCCESS) and not r.is_permanent_error(E.GPU_OOM)
    assert r.is_permanent_error(error_code=E.NUM_NAN)
    with pytest.raises(TypeError):
        r.is_transient_error(512)


def test_observability_exports():
    o = E.ErrorObservability(E.ObservabilityConfig())
    total = (
        "# HELP kelvo.tda_total_error_events Total error events\n"
        "# TYPE kelvo.tda_total_error_events counter\n"
        "kelvo.tda_total_error_events {}\n"
    )
    assert o.export_metrics() == o.export_metrics("prometheus") == total.format(0)
    report = '{"total_error_events":0,"error_code_counts":{},"operation_error_counts":{}}'
    assert o.export_error_report() == o.export_error_report("1h") == o.export_error_report("7d") == report
    assert o.export_metrics("json") == o.export_metrics("Prometheus") == report

    o.log_error_event_simple("N", E.NUM_NAN, E.CallContract())
    s = o.get_stats()
    assert s.total_error_events == 1
    assert s.error_code_counts == {E.NUM_NAN: 1}
    assert s.operation_error_counts == {"N": 1}
    assert s.duration_histograms == {"N": [0.0]}
    assert s.performance_correlations == {}
    assert o.export_metrics() == total.format(1) + (
        "# HELP kelvo.tda_error_code_768 Error count by code\n"
        "# TYPE kelvo.tda_error_code_768 counter\n"
        "kelvo.tda_error_code_768 1\n"
    )

    # increment_metric returns None and changes nothing, with or without labels.
    before = (o.export_metrics(), o.export_error_report())
    assert o.increment_metric("requests") is None
    assert o.increment_metric("requests", {"code": "512"}) is None
    assert o.increment_metric(metric_name="requests", labels={}) is None
    assert (o.export_metrics(), o.export_error_report()) == before
    for bad in ({"code": 512}, ["a"], None):
        with pytest.raises(TypeError):
            o.increment_metric("requests", bad)

    o.update_error_histogram("N", E.NUM_INF, 2.5)
    o.correlate_performance_with_errors("N", 3.5, E.NUM_NAN)
    assert o.get_stats().duration_histograms == {"N": [0.0, 2.5, 3.5]}
    assert o.get_stats().total_error_events == 1
    o.reset_stats()
    assert o.export_error_report() == report

    off = E.ObservabilityConfig()
    off.enable_performance_correlation = False
    quiet = E.ErrorObservability(off)
    quiet.correlate_performance_with_errors("N", 3.5, E.NUM_NAN)
    assert quiet.get_stats().duration_histograms == {}


@pytest.mark.parametrize(
    "call",
    [
        lambda o: o.log_error_event(None),
        lambda o: o.log_error_event(E.CallContract()),
        lambda o: o.log_error_event_simple("a", E.GPU_OOM, None),
        lambda o: o.log_error_event_simple("a", 512, E.CallContract()),
        lambda o: o.update_error_histogram("a", E.GPU_OOM, "1"),
        lambda o: o.correlate_performance_with_errors("a", 1.0, 768),
    ],
)
def test_observability_argument_types(call):
    with pytest.raises(TypeError):
        call(E.ErrorObservability(E.ObservabilityConfig()))


def test_log_error_event_copies_the_event():
    o = E.ErrorObservability(E.ObservabilityConfig())
    ev = E.ErrorEvent()
    ev.operation_name = "fit"
    ev.error_code = E.NUM_INF
    ev.duration_ms = 4.0
    o.log_error_event(event=ev)
    ev.operation_name = "changed"
    s = o.get_stats()
    assert s.operation_error_counts == {"fit": 1} and s.error_code_counts == {E.NUM_INF: 1}
    assert s.duration_histograms == {"fit": [4.0]}


def test_manager_instance_and_components():
    m = E.ErrorHandlingManager.instance()
    assert E.ErrorHandlingManager.instance() is m
    m.set_retry_config(E.RetryConfig())  # the first set call creates all three
    breaker = m.get_circuit_breaker()
    assert isinstance(breaker, E.CircuitBreaker)
    assert isinstance(m.get_retry_manager(), E.RetryBackoffManager)
    assert isinstance(m.get_observability(), E.ErrorObservability)
    assert m.get_circuit_breaker() is breaker  # the same Python object while it lives

    # A kept breaker outlives its replacement and is no longer the manager's.
    breaker.record_failure("a", E.GPU_OOM)
    cfg = E.CircuitBreakerConfig()
    cfg.enable_automatic_recovery = False
    m.set_circuit_breaker_config(config=cfg)
    fresh = m.get_circuit_breaker()
    assert fresh is not breaker
    assert breaker.get_stats().total_operations == 1 and fresh.get_stats().total_operations == 0
    breaker.force_open()
    assert m.is_healthy()
    fresh.force_open()
    assert not m.is_healthy() and m.get_health_issues() == ["Circuit breaker is tripped"]
    m.reset_stats()
    assert m.is_healthy() and m.get_health_issues() == []

    obs = m.get_observability()
    before = obs.get_stats().total_error_events
    m.log_error("load", E.GPU_OOM, E.CallContract())
    m.log_error(operation_name="load", error_code=E.GPU_OOM, contract=E.CallContract(), error_message="x")
    assert obs.get_stats().total_error_events == before + 2
    stats = m.get_stats()
    assert isinstance(stats, E.ErrorHandlingStats)
    assert stats.observability_stats.operation_error_counts["load"] >= 2
    m.log_error("load", E.GPU_OOM, E.CallContract())
    assert stats.observability_stats.total_error_events == before + 2  # detached

    for bad in (
        lambda: m.set_circuit_breaker_config(None),
        lambda: m.set_retry_config(E.CircuitBreakerConfig()),
        lambda: m.set_observability_config(None),
        lambda: m.log_error("a", 512, E.CallContract()),
        lambda: m.log_error("a", E.GPU_OOM, None),
    ):
        with pytest.raises(TypeError):
            bad()
