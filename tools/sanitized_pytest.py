"""pytest plugin of tools/run-sanitized-tests: runs the Python tests against
modules built with AddressSanitizer.

A test that sets its own memory limit (RLIMIT_AS and the like, for itself or
for a process it starts) cannot run under the sanitizer, which reserves
terabytes of address space for its shadow memory: such tests are skipped with
that reason.  So is a test that makes an allocation fail on purpose (marked
by the comment "allocation fails on purpose"): the sanitizer's operator new
aborts the process instead of throwing std::bad_alloc.  The plugin also checks
that the modules it tests are the sanitized ones.
"""

import inspect
import os

import pytest

REASON = (
    "sets its own memory limit, which the AddressSanitizer build cannot run under "
    "(its shadow memory reserves terabytes of address space)"
)
MARKERS = ("setrlimit", "prlimit", "RLIMIT_AS", "RLIMIT_DATA", "RLIMIT_RSS")
ALLOCATION_REASON = (
    "makes an allocation fail on purpose: the AddressSanitizer build aborts there instead of " "throwing std::bad_alloc"
)
ALLOCATION_MARKER = "allocation fails on purpose"


def _source(item):
    fn = getattr(item, "function", None)
    if fn is None:
        return ""
    try:
        return inspect.getsource(fn)
    except (OSError, TypeError):
        return ""


def _sets_memory_limit(item):
    source = _source(item)
    return any(m in source for m in MARKERS)


def pytest_configure(config):
    import kelvo_mapper

    build = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if not os.path.abspath(kelvo_mapper.__file__).startswith(os.path.abspath(build)):
        raise pytest.UsageError(f"kelvo_mapper comes from {kelvo_mapper.__file__}, not from {build}")


def pytest_collection_modifyitems(config, items):
    skip = pytest.mark.skip(reason=REASON)
    skip_allocation = pytest.mark.skip(reason=ALLOCATION_REASON)
    for item in items:
        if _sets_memory_limit(item):
            item.add_marker(skip)
        elif ALLOCATION_MARKER in _source(item):
            item.add_marker(skip_allocation)
