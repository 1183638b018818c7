"""kelvo_addons.error: registration order, the two enums and the nine records."""

import gc
import types
from collections.abc import Mapping

import pytest

from kelvo_addons import error as E

CODES = [
    ("SUCCESS", 0),
    ("IO_TIMEOUT", 0x100),
    ("IO_READ_ERROR", 0x101),
    ("IO_WRITE_ERROR", 0x102),
    ("GPU_OOM", 0x200),
    ("GPU_TIMEOUT", 0x201),
    ("GPU_KERNEL_ERROR", 0x202),
    ("NUM_NAN", 0x300),
    ("NUM_INF", 0x301),
    ("NUM_CONVERGENCE_FAILURE", 0x302),
    ("DET_MISMATCH", 0x400),
    ("DET_SEED_MISMATCH", 0x401),
    ("DET_THREAD_ORDER_MISMATCH", 0x402),
    ("CPU_OVERLOAD", 0x500),
    ("CPU_QUEUE_SATURATION", 0x501),
    ("CPU_AFFINITY_ERROR", 0x502),
    ("PH_ABORT", 0x600),
    ("PH_TIME_BUDGET_EXCEEDED", 0x601),
    ("PH_WINDOW_TOO_LARGE", 0x602),
]
STATES = [("CLOSED", 0), ("OPEN", 1), ("HALF_OPEN", 2)]


def test_submodule_docstring_and_registration_order():
    assert E.__doc__ == "Error handling: circuit breaker, retry, observability"
    names = [n for n in vars(E) if not n.startswith("_")]
    expected = (
        ["ErrorCode"]
        + [n for n, _ in CODES]
        + ["CallContract", "CircuitBreakerConfig", "ErrorEvent", "CircuitBreakerState"]
        + [n for n, _ in STATES]
        + [
            "CircuitBreakerStats",
            "CircuitBreaker",
            "RetryConfig",
            "RetryStats",
            "RetryBackoffManager",
            "ObservabilityConfig",
            "ObservabilityStats",
            "ErrorObservability",
            "ErrorHandlingStats",
            "ErrorHandlingManager",
        ]
    )
    assert names == expected


@pytest.mark.parametrize("enum, table", [(E.ErrorCode, CODES), (E.CircuitBreakerState, STATES)])
def test_enum_members_values_and_export(enum, table):
    assert list(enum.__members__) == [n for n, _ in table]
    for name, value in table:
        member = getattr(enum, name)
        assert getattr(E, name) is member  # exported into the submodule
        assert member.name == name and member.value == value and int(member) == value
        assert enum(value) == member
        assert member != value  # strict equality: never equal to an int
        assert hash(member) == hash(enum(value))


def test_enum_equality_is_strict_and_unordered():
    assert E.ErrorCode(513) == E.GPU_TIMEOUT
    assert int(E.PH_WINDOW_TOO_LARGE) == 1538
    assert E.DET_SEED_MISMATCH.value >> 8 == 4
    assert E.IO_READ_ERROR == E.ErrorCode.IO_READ_ERROR
    assert E.SUCCESS != 0 and E.IO_TIMEOUT != 256
    assert E.SUCCESS != E.CLOSED  # both 0, different enums
    assert E.HALF_OPEN.value == 2
    with pytest.raises(TypeError):
        E.GPU_OOM < E.GPU_TIMEOUT  # noqa: B015
    odd = E.ErrorCode(7)  # in range, names no member
    assert odd.value == 7 and all(odd != getattr(E, n) for n, _ in CODES)


@pytest.mark.parametrize(
    "make, ok",
    [
        (lambda: E.ErrorCode(2**32 - 1), True),
        (lambda: E.ErrorCode(-1), False),
        (lambda: E.ErrorCode(2**32), False),
        (lambda: E.CircuitBreakerState(-1), True),
        (lambda: E.CircuitBreakerState(2**31 - 1), True),
        (lambda: E.CircuitBreakerState(2**31), False),
        (lambda: E.CircuitBreakerState(-(2**31) - 1), False),
        (lambda: E.ErrorCode(1.0), False),
    ],
)
def test_enum_storage_ranges(make, ok):
    # ErrorCode is stored as unsigned 32-bit, CircuitBreakerState as signed 32-bit.
    if ok:
        make()
    else:
        with pytest.raises(TypeError):
            make()


DEFAULTS = {
    E.CallContract: dict(
        time_budget_ms=0.0,
        strict_time_enforcement=False,
        operation_name="",
        params_hash=0,
        window_start_ns=0,
        window_end_ns=0,
    ),
    E.CircuitBreakerConfig: dict(
        max_consecutive_failures=5, cooldown_ms=5000, enable_automatic_recovery=True, recovery_sample_ratio=0.1
    ),
    E.ErrorEvent: dict(
        error_code=E.SUCCESS,
        operation_name="",
        params_hash=0,
        window_start_ns=0,
        window_end_ns=0,
        duration_ms=0.0,
        error_message="",
        recovery_reason="",
        metadata={},
    ),
    E.CircuitBreakerStats: dict(
        total_operations=0,
        successful_operations=0,
        failed_operations=0,
        consecutive_failures=0,
        current_state=E.CLOSED,
        failing_operations=[],
    ),
    E.RetryConfig: dict(
        max_retries=2,
        backoff_ms=[50, 200],
        enable_exponential_backoff=True,
        enable_jitter=True,
        jitter_factor=0.1,
        transient_errors=[E.GPU_OOM, E.GPU_TIMEOUT, E.IO_TIMEOUT, E.CPU_OVERLOAD],
    ),
    E.RetryStats: dict(
        total_retries=0,
        successful_retries=0,
        failed_retries=0,
        error_counts={},
        operation_retry_counts={},
        average_backoff_ms=0.0,
    ),
    E.ObservabilityConfig: dict(
        enable_structured_logging=True,
        enable_metric_increment=True,
        log_format="json",
        metric_prefix="kelvo.tda",
        enable_performance_correlation=True,
    ),
    E.ObservabilityStats: dict(
        total_error_events=0,
        error_code_counts={},
        operation_error_counts={},
        duration_histograms={},
        performance_correlations={},
    ),
}


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_record_defaults_and_constructor_arity(cls):
    rec = cls()
    for name, value in DEFAULTS[cls].items():
        got = getattr(rec, name)
        assert got == value and type(got) is type(value), name
    # The properties are exactly the listed fields, in order.
    props = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert props == list(DEFAULTS[cls])
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(x=1)


def test_hidden_time_fields_have_no_property():
    assert not hasattr(E.ErrorEvent(), "timestamp_ns")
    stats = E.CircuitBreakerStats()
    assert not hasattr(stats, "last_failure_time") and not hasattr(stats, "snapshot_time")


# (class, property, assigned value, read back or TypeError)
ASSIGN = [
    (E.CircuitBreakerConfig, "cooldown_ms", -1, TypeError),
    (E.CircuitBreakerConfig, "cooldown_ms", 2**64, TypeError),
    (E.CircuitBreakerConfig, "cooldown_ms", 2**64 - 1, 2**64 - 1),
    (E.CircuitBreakerConfig, "cooldown_ms", 1.0, TypeError),
    (E.CircuitBreakerConfig, "recovery_sample_ratio", 2, 2.0),
    (E.CallContract, "window_start_ns", -5, -5),
    (E.CallContract, "window_start_ns", 2**63, TypeError),
    (E.CallContract, "params_hash", -5, TypeError),
    (E.CallContract, "operation_name", "d\u00e9j\u00e0 vu", "d\u00e9j\u00e0 vu"),
    (E.CallContract, "strict_time_enforcement", None, False),
    (E.CallContract, "strict_time_enforcement", 3, True),
    (E.ErrorEvent, "error_code", 256, TypeError),
    (E.ErrorEvent, "error_code", E.CLOSED, TypeError),
    (E.ErrorEvent, "error_code", E.IO_TIMEOUT, E.IO_TIMEOUT),
    (E.ErrorEvent, "metadata", {"k": 1}, TypeError),
    (E.ErrorEvent, "metadata", {1: "v"}, TypeError),
    (E.ErrorEvent, "metadata", {"k": "1"}, {"k": "1"}),
    (E.ErrorEvent, "metadata", types.MappingProxyType({"k": "v"}), {"k": "v"}),
    (E.ErrorEvent, "metadata", [("k", "v")], TypeError),
    (E.CircuitBreakerStats, "current_state", 1, TypeError),
    (E.CircuitBreakerStats, "current_state", E.OPEN, E.OPEN),
    (E.CircuitBreakerStats, "failing_operations", "ab", TypeError),
    (E.CircuitBreakerStats, "failing_operations", ("a", "b"), ["a", "b"]),
    (E.RetryConfig, "backoff_ms", (10, 20, 30), [10, 20, 30]),
    (E.RetryConfig, "backoff_ms", [-1], TypeError),
    (E.RetryConfig, "backoff_ms", b"ab", TypeError),
    (E.RetryConfig, "transient_errors", [256], TypeError),
    (E.RetryConfig, "transient_errors", [E.IO_TIMEOUT], [E.IO_TIMEOUT]),
    (E.RetryStats, "error_counts", {256: 1}, TypeError),
    (E.RetryStats, "error_counts", {E.IO_TIMEOUT: 1}, {E.IO_TIMEOUT: 1}),
    (E.RetryStats, "operation_retry_counts", {"a": -1}, TypeError),
    (E.ObservabilityStats, "error_code_counts", {E.NUM_NAN: 3}, {E.NUM_NAN: 3}),
    (E.ObservabilityStats, "duration_histograms", {"a": (1, 2.5)}, {"a": [1.0, 2.5]}),
    (E.ObservabilityStats, "duration_histograms", {"a": 1.0}, TypeError),
    (E.ObservabilityStats, "performance_correlations", {"a": 2}, {"a": 2.0}),
    (E.ObservabilityStats, "performance_correlations", 5, TypeError),
]


@pytest.mark.parametrize("cls, name, value, expected", ASSIGN, ids=[f"{c.__name__}.{n}={v!r}" for c, n, v, _ in ASSIGN])
def test_property_conversion(cls, name, value, expected):
    rec = cls()
    before = getattr(rec, name)
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(rec, name, value)
        assert getattr(rec, name) == before  # a failed write changes nothing
    else:
        setattr(rec, name, value)
        assert getattr(rec, name) == expected


class _Items(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


@pytest.mark.parametrize(
    "cls, name, value, extra",
    [
        (E.RetryConfig, "backoff_ms", [1, 2], 3),
        (E.RetryConfig, "transient_errors", [E.NUM_NAN], E.NUM_INF),
        (E.CircuitBreakerStats, "failing_operations", ["a"], "b"),
    ],
)
def test_list_properties_are_copies(cls, name, value, extra):
    rec = cls()
    setattr(rec, name, value)
    got = getattr(rec, name)
    assert got is not getattr(rec, name)  # a new list on every read
    got.append(extra)
    assert getattr(rec, name) == value
    value.append(extra)  # the assigned list is not kept either
    assert getattr(rec, name) == value[:-1]


@pytest.mark.parametrize(
    "cls, name, value, key, item",
    [
        (E.ErrorEvent, "metadata", {"a": "1"}, "b", "2"),
        (E.RetryStats, "error_counts", {E.GPU_OOM: 1}, E.NUM_NAN, 2),
        (E.RetryStats, "operation_retry_counts", {"a": 1}, "b", 2),
        (E.ObservabilityStats, "error_code_counts", {E.GPU_OOM: 1}, E.NUM_NAN, 2),
        (E.ObservabilityStats, "operation_error_counts", {"a": 1}, "b", 2),
        (E.ObservabilityStats, "duration_histograms", {"a": [1.0]}, "b", [2.0]),
        (E.ObservabilityStats, "performance_correlations", {"a": 1.0}, "b", 2.0),
    ],
)
def test_dict_properties_are_copies(cls, name, value, key, item):
    rec = cls()
    setattr(rec, name, _Items(dict(value)))  # any mapping is accepted
    got = getattr(rec, name)
    assert type(got) is dict and got == value
    got[key] = item
    assert getattr(rec, name) == value
    if name == "duration_histograms":  # nested lists are copied as well
        getattr(rec, name)["a"].append(9.0)
        assert getattr(rec, name) == value


def test_error_handling_stats_members_are_views():
    s = E.ErrorHandlingStats()
    assert s.circuit_breaker_stats.total_operations == 0
    assert s.retry_stats.total_retries == 0
    assert s.observability_stats.total_error_events == 0

    view = s.retry_stats
    view.total_retries = 7
    assert s.retry_stats.total_retries == 7
    s.circuit_breaker_stats.total_operations = 7
    assert s.circuit_breaker_stats.total_operations == 7
    s.observability_stats.operation_error_counts = {"x": 1}
    assert s.observability_stats.operation_error_counts == {"x": 1}

    # Assignment copies: later changes of the assigned object stay out.
    c = E.CircuitBreakerStats()
    c.total_operations = 3
    s.circuit_breaker_stats = c
    c.total_operations = 9
    assert s.circuit_breaker_stats.total_operations == 3

    for name in ("circuit_breaker_stats", "retry_stats", "observability_stats"):
        with pytest.raises(TypeError):
            setattr(s, name, None)
    with pytest.raises(TypeError):
        s.retry_stats = E.CircuitBreakerStats()

    # A view keeps its parent alive.
    del s
    gc.collect()
    assert view.total_retries == 7
    view.failed_retries = 2
    assert view.failed_retries == 2


def test_enum_reads_are_values_not_views():
    s = E.CircuitBreakerStats()
    state = s.current_state
    s.current_state = E.OPEN
    assert state == E.CLOSED and s.current_state == E.OPEN
    c = E.RetryConfig()
    codes = c.transient_errors
    c.transient_errors = [E.NUM_NAN] * 64  # the old storage is released
    assert codes == [E.GPU_OOM, E.GPU_TIMEOUT, E.IO_TIMEOUT, E.CPU_OVERLOAD]
    r = E.RetryStats()
    r.error_counts = {E.GPU_OOM: 1}
    counts = r.error_counts
    r.error_counts = {E.NUM_NAN: 2}
    assert counts == {E.GPU_OOM: 1} and [k.value for k in counts] == [512]
