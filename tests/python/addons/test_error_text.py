"""kelvo_addons.error: the JSON, logfmt and Prometheus texts, checked with json.loads."""

import json

import pytest

from kelvo_addons import error as E

FIXTURE = 'say "hi"\n\\'  # a quote pair, a newline and a backslash
NASTY = [FIXTURE, "tab\tcr\rbs\bff\f", "nul\x00 bell\x07 esc\x1b del\x7f", "d\u00e9j\u00e0 \u2603", "", '{"a":1}']


def test_default_event_texts():
    ev = E.ErrorEvent()
    assert ev.to_json() == (
        '{"error_code":0,"operation_name":"","params_hash":0,"window_start_ns":0,'
        '"window_end_ns":0,"duration_ms":0,"error_message":"","recovery_reason":"",'
        '"timestamp_ns":0,"metadata":{}}'
    )
    assert ev.to_structured_log() == 'error_code=0 operation= duration_ms=0 error_message=""'


def test_filled_event_texts():
    ev = E.ErrorEvent()
    ev.error_code = E.PH_ABORT
    ev.operation_name = "load"
    ev.params_hash = 2**64 - 1
    ev.window_start_ns = -(2**63)
    ev.window_end_ns = 5
    ev.duration_ms = 1234567.0
    ev.error_message = "boom"
    ev.recovery_reason = "retry later"
    ev.metadata = {"host": "n1"}
    assert ev.to_json() == (
        '{"error_code":1536,"operation_name":"load","params_hash":18446744073709551615,'
        '"window_start_ns":-9223372036854775808,"window_end_ns":5,"duration_ms":1.23457e+06,'
        '"error_message":"boom","recovery_reason":"retry later","timestamp_ns":0,'
        '"metadata":{"host":"n1"}}'
    )
    assert ev.to_structured_log() == (
        'error_code=1536 operation=load duration_ms=1.23457e+06 error_message="boom" '
        'recovery_reason="retry later" host="n1"'
    )


@pytest.mark.parametrize("text", NASTY, ids=range(len(NASTY)))
def test_to_json_is_valid_and_gives_the_strings_back(text):
    ev = E.ErrorEvent()
    ev.operation_name = text
    ev.error_message = text + "!"
    ev.recovery_reason = "r" + text
    ev.metadata = {text: text, "k" + text: "v"}
    out = ev.to_json()
    assert "\n" not in out
    doc = json.loads(out)
    assert list(doc) == [
        "error_code",
        "operation_name",
        "params_hash",
        "window_start_ns",
        "window_end_ns",
        "duration_ms",
        "error_message",
        "recovery_reason",
        "timestamp_ns",
        "metadata",
    ]
    assert doc["operation_name"] == text
    assert doc["error_message"] == text + "!"
    assert doc["recovery_reason"] == "r" + text
    assert doc["metadata"] == {text: text, "k" + text: "v"}


@pytest.mark.parametrize(
    "duration, written",
    [(float("nan"), None), (float("inf"), None), (-float("inf"), None), (12.5, 12.5), (0.001, 0.001), (1e6, 1e6)],
)
def test_to_json_durations(duration, written):
    ev = E.ErrorEvent()
    ev.duration_ms = duration
    assert json.loads(ev.to_json())["duration_ms"] == written


def test_structured_log_is_one_line():
    ev = E.ErrorEvent()
    ev.operation_name = FIXTURE
    ev.error_message = FIXTURE
    ev.metadata = {"k": FIXTURE}
    escaped = '"say \\"hi\\"\\n\\\\"'
    assert ev.to_structured_log() == (
        f"error_code=0 operation={escaped} duration_ms=0 error_message={escaped} " f"k={escaped}"
    )
    for text in NASTY:
        ev.operation_name = text
        ev.error_message = text
        ev.recovery_reason = text
        ev.metadata = {text or "k": text}
        line = ev.to_structured_log()
        assert "\n" not in line and "\r" not in line
    # Plain names stay bare; a space, '=' or '"' makes the value quoted.
    for name, written in [("load", "load"), ("a b", '"a b"'), ("a=b", '"a=b"'), ("a\\b", "a\\b")]:
        ev = E.ErrorEvent()
        ev.operation_name = name
        assert ev.to_structured_log() == f'error_code=0 operation={written} duration_ms=0 error_message=""'


def test_error_report_is_valid_json_for_any_operation_name():
    o = E.ErrorObservability(E.ObservabilityConfig())
    for i, text in enumerate(NASTY):
        for _ in range(i + 1):
            o.log_error_event_simple(text, E.GPU_OOM, E.CallContract(), text)
    o.log_error_event_simple("save", E.IO_TIMEOUT, E.CallContract())
    report = json.loads(o.export_error_report())
    total = sum(range(1, len(NASTY) + 1)) + 1
    assert report == {
        "total_error_events": total,
        "error_code_counts": {"512": total - 1, "256": 1},
        "operation_error_counts": {**{t: i + 1 for i, t in enumerate(NASTY)}, "save": 1},
    }
    assert json.loads(o.export_metrics("json")) == report


def test_prometheus_text_with_two_codes_and_prefixes():
    o = E.ErrorObservability(E.ObservabilityConfig())
    o.log_error_event_simple("load", E.GPU_OOM, E.CallContract())
    o.log_error_event_simple("load", E.GPU_OOM, E.CallContract())
    o.log_error_event_simple("save", E.IO_TIMEOUT, E.CallContract())
    lines = o.export_metrics().split("\n")
    assert lines[-1] == "" and len(lines) == 10
    assert lines[:3] == [
        "# HELP kelvo.tda_total_error_events Total error events",
        "# TYPE kelvo.tda_total_error_events counter",
        "kelvo.tda_total_error_events 3",
    ]
    blocks = {tuple(lines[3:6]), tuple(lines[6:9])}
    assert blocks == {
        (
            "# HELP kelvo.tda_error_code_512 Error count by code",
            "# TYPE kelvo.tda_error_code_512 counter",
            "kelvo.tda_error_code_512 2",
        ),
        (
            "# HELP kelvo.tda_error_code_256 Error count by code",
            "# TYPE kelvo.tda_error_code_256 counter",
            "kelvo.tda_error_code_256 1",
        ),
    }

    cfg = E.ObservabilityConfig()
    cfg.metric_prefix = "app"
    assert E.ErrorObservability(cfg).export_metrics().split("\n")[2] == "app_total_error_events 0"
