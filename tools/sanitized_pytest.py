"""pytest plugin of tools/run-sanitized-tests: runs the Python tests against
modules built with AddressSanitizer.

A test that sets its own memory limit (RLIMIT_AS and the like, for itself or
for a process it starts) cannot run under the sanitizer, which reserves
terabytes of address space for its shadow memory: such tests are skipped with
that reason.  The plugin also checks that the modules it tests are the
sanitized ones.
"""
import inspect
import os

import pytest

REASON = ("sets its own memory limit, which the AddressSanitizer build cannot run under "
          "(its shadow memory reserves terabytes of address space)")
MARKERS = ("setrlimit", "prlimit", "RLIMIT_AS", "RLIMIT_DATA", "RLIMIT_RSS")


def _sets_memory_limit(item):
    fn = getattr(item, "function", None)
    if fn is None:
        return False
    try:
        source = inspect.getsource(fn)
    except (OSError, TypeError):
        return False
    return any(m in source for m in MARKERS)


def pytest_configure(config):
    import kelvo_mapper

    build = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if not os.path.abspath(kelvo_mapper.__file__).startswith(os.path.abspath(build)):
        raise pytest.UsageError(f"kelvo_mapper comes from {kelvo_mapper.__file__}, not from {build}")


def pytest_collection_modifyitems(config, items):
    skip = pytest.mark.skip(reason=REASON)
    for item in items:
        if _sets_memory_limit(item):
            item.add_marker(skip)
