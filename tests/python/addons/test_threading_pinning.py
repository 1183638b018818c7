"""kelvo_addons.threading pinning: only ever in scratch threads, never the runner's own thread.

Expectations come from the process's CPU set at run time (os.sched_getaffinity), never from
an assumed CPU count or an assumption that CPU 0 is allowed."""

import os
import threading

import pytest

import kelvo_addons

th = kelvo_addons.threading


def in_scratch_thread(fn):
    """Run fn in a new thread and return its result (re-raising its exception)."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            box["error"] = exc

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["result"]


def kernel_accepts(cpu):
    """Whether the kernel lets a thread run on CPU `cpu` alone: a mask narrowed
    by taskset does not stop a thread from widening its own."""

    def probe():
        try:
            os.sched_setaffinity(0, {cpu})
            return True
        except OSError:
            return False

    return in_scratch_thread(probe)


@pytest.fixture(autouse=True)
def runner_mask_unchanged():
    before = os.sched_getaffinity(0)
    yield
    assert os.sched_getaffinity(0) == before


def test_each_allowed_cpu_gives_a_single_cpu_mask():
    for c in sorted(os.sched_getaffinity(0)):

        def pin(c=c):
            result = th.pin_current_thread_to_core(c)
            return result, os.sched_getaffinity(0), th.get_current_cpu()

        assert in_scratch_thread(pin) == (None, {c}, c)


@pytest.mark.parametrize("cpu_id", [-1, 1024, 5000, -(2**31), 2**31 - 1])
def test_unusable_ids_leave_the_mask(cpu_id):
    def pin():
        before = os.sched_getaffinity(0)
        return th.pin_current_thread_to_core(cpu_id), before, os.sched_getaffinity(0)

    result, before, after = in_scratch_thread(pin)
    assert result is None
    assert after == before


@pytest.mark.parametrize("pin_fn", [th.pin_current_thread_to_package, th.pin_current_thread_to_numa_node])
def test_package_and_node_pin_to_the_first_cpu(pin_fn):
    cpu0_allowed = kernel_accepts(0)
    for target in (0, 1, -1):

        def pin(target=target):
            before = os.sched_getaffinity(0)
            return pin_fn(target), before, os.sched_getaffinity(0)

        result, before, after = in_scratch_thread(pin)
        assert result is None
        if target == 0 and cpu0_allowed:
            assert after == {0}
        else:
            assert after == before


def test_threads_created_after_pinning_inherit_the_mask():
    c = max(os.sched_getaffinity(0))

    def pin_then_spawn():
        th.pin_current_thread_to_core(c)
        return in_scratch_thread(lambda: os.sched_getaffinity(0))

    assert in_scratch_thread(pin_then_spawn) == {c}
