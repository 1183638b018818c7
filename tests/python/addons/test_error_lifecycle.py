"""kelvo_addons.error: the manager in a fresh process, breaker teardown time and
breakers inherited by a forked child."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from kelvo_addons import error as E


def _run(script, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=timeout, env=env
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def _threads():
    return len(os.listdir("/proc/self/task"))


def _threads_settle_at(expected):
    # A joined thread may stay listed for a moment after join() returned.
    deadline = time.monotonic() + 1.0
    while _threads() != expected and time.monotonic() < deadline:
        time.sleep(0.001)
    return _threads() == expected


def test_manager_in_a_fresh_process():
    out = _run("""
        import os
        from kelvo_addons import error as E
        threads = lambda: len(os.listdir("/proc/self/task"))
        m = E.ErrorHandlingManager.instance()
        assert (m.get_circuit_breaker(), m.get_retry_manager(), m.get_observability()) == (None, None, None)
        assert m.is_healthy() and m.get_health_issues() == []
        m.log_error("load", E.GPU_OOM, E.CallContract())  # no observability yet: nothing happens
        m.reset_stats()
        s = m.get_stats()
        assert s.circuit_breaker_stats.current_state == E.CLOSED and s.circuit_breaker_stats.total_operations == 0
        assert s.retry_stats.total_retries == 0 and s.observability_stats.total_error_events == 0
        assert s.observability_stats.error_code_counts == {}

        before = threads()
        m.set_observability_config(E.ObservabilityConfig())  # the first set call creates all three
        b = m.get_circuit_breaker()
        assert b.get_state() == E.CLOSED and threads() == before + 1  # default: automatic recovery
        r, o = m.get_retry_manager(), m.get_observability()
        m.log_error("load", E.GPU_OOM, E.CallContract(), "message")
        st = o.get_stats()
        assert (st.total_error_events, st.error_code_counts, st.operation_error_counts,
                st.duration_histograms) == (1, {E.GPU_OOM: 1}, {"load": 1}, {"load": [0.0]})

        for _ in range(5):
            b.record_failure("fetch", E.IO_TIMEOUT)
        assert not m.is_healthy() and m.get_health_issues() == ["Circuit breaker is tripped"]
        m.reset_stats()
        assert m.is_healthy() and m.get_health_issues() == [] and b.get_stats().total_operations == 0

        m.set_retry_config(E.RetryConfig())  # replaces only the retry manager
        assert m.get_circuit_breaker() is b and m.get_observability() is o and m.get_retry_manager() is not r
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.parametrize("cooldown", [5000, 10**12, 2**64 - 1])
def test_dropping_a_breaker_returns_at_once_and_leaves_no_thread(cooldown):
    before = _threads()
    cfg = E.CircuitBreakerConfig()
    cfg.cooldown_ms = cooldown
    b = E.CircuitBreaker(cfg)
    assert _threads() == before + 1
    b.record_failure("a", E.IO_TIMEOUT)
    time.sleep(0.02)
    start = time.perf_counter()
    del b
    assert time.perf_counter() - start < 0.05
    assert _threads_settle_at(before)


def test_replacing_the_managers_breaker_returns_at_once():
    m = E.ErrorHandlingManager.instance()
    cfg = E.CircuitBreakerConfig()
    cfg.cooldown_ms = 2**64 - 1
    m.set_circuit_breaker_config(cfg)
    before = _threads()
    time.sleep(0.02)
    start = time.perf_counter()
    m.set_circuit_breaker_config(cfg)  # drops the old breaker, starts a new one
    assert time.perf_counter() - start < 0.05
    assert _threads_settle_at(before)
    m.set_circuit_breaker_config(E.CircuitBreakerConfig())


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_drops_inherited_breakers_and_exits_normally():
    # The child inherits a Python-built breaker and the manager's breaker, whose
    # recovery threads live only in the parent.  It drops the first, then
    # exits normally, so the manager's static destruction drops the second.
    out = _run("""
        import gc, os, sys, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        from kelvo_addons import error as E
        m = E.ErrorHandlingManager.instance()
        m.set_circuit_breaker_config(E.CircuitBreakerConfig())
        b = E.CircuitBreaker(E.CircuitBreakerConfig())
        b.record_failure("a", E.IO_TIMEOUT)
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            del b
            gc.collect()
            sys.exit(0)
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                print("child hung")
                sys.exit(1)
            time.sleep(0.01)
        print("child", os.waitstatus_to_exitcode(status))
        assert b.get_stats().total_operations == 1  # the parent's breaker is untouched
        del b
    """)
    assert out.split() == ["child", "0"]
