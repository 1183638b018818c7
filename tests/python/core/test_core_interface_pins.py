"""Interface decisions of tarsel_core that a change must not move silently:
registration order, docstrings (including those that must stay empty), the
environment variable the import sets and the module cache.  A failure here
is an interface change, not a computing bug."""

import ctypes
import importlib
import os
import subprocess
import sys

import tarsel_core as tc

POINT_CLOUD_FUNCTIONS = [
    "compute_persistence",
    "compute_persistence_ph4",
    "compute_persistence_ph5",
    "compute_persistence_ph6",
    "compute_persistence_cohomology",
]

# Every registered name in registration order (objects of other parts of the
# module may still be missing; those present must keep this order).
REGISTRATION_ORDER = [
    "PersistenceMode",
    "EXACT",
    "APPROX",
    "PersistenceBackend",
    "CPU_EXACT",
    "CPU_ADAPTIVE_ACCELERATION",
    "CUDA_HYBRID",
    "PersistenceOptions",
    *POINT_CLOUD_FUNCTIONS,
    "update_persistence",
    "PH5PH6Config",
    "PH5PH6Metrics",
    "PH5PH6Engine",
    "determinism_seed",
]


def test_registration_order():
    registered = [name for name in vars(tc) if name in REGISTRATION_ORDER]
    assert registered == [name for name in REGISTRATION_ORDER if hasattr(tc, name)]
    for name in [
        "PersistenceMode",
        "PersistenceBackend",
        "PersistenceOptions",
        *POINT_CLOUD_FUNCTIONS,
        "determinism_seed",
    ]:
        assert hasattr(tc, name)
    assert list(vars(tc))[-1] == "determinism_seed"


def test_docstrings():
    assert tc.__doc__ == "Kelvo persistence bindings"
    assert "Set the thread-local RNG seed for deterministic reproducibility" in tc.determinism_seed.__doc__
    for name in POINT_CLOUD_FUNCTIONS:
        doc = getattr(tc, name).__doc__.strip()
        # Only the generated signature line, with the default spelled out.
        assert doc == (
            f"{name}(points: object, options: tarsel_core.PersistenceOptions = " f"PersistenceOptions()) -> dict"
        )
    assert tc.PersistenceOptions.__doc__ in (None, "")
    for prop in ["mode", "backend", "max_dim", "max_radius", "threads", "error_tolerance"]:
        assert getattr(tc.PersistenceOptions, prop).__doc__ in (None, "")


# ---------------------------------------------------------------------------
# Start-up: environment and module cache.
# ---------------------------------------------------------------------------


def _process_getenv(name):
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return None if value is None else value.decode()


def test_import_overwrites_cublas_workspace_config_in_the_process_environment():
    code = (
        "import tarsel_core, subprocess, sys; "
        "print(subprocess.run(['sh', '-c', 'echo $CUBLAS_WORKSPACE_CONFIG'], "
        "capture_output=True, text=True).stdout.strip())"
    )
    env = dict(os.environ, CUBLAS_WORKSPACE_CONFIG="previous")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ":4096:8"


def test_reimport_reuses_the_module_without_running_the_body_again():
    libc = ctypes.CDLL(None)
    assert _process_getenv("CUBLAS_WORKSPACE_CONFIG") == ":4096:8"
    libc.setenv(b"CUBLAS_WORKSPACE_CONFIG", b"changed", 1)
    try:
        del sys.modules["tarsel_core"]
        again = importlib.import_module("tarsel_core")
        assert again is tc
        assert _process_getenv("CUBLAS_WORKSPACE_CONFIG") == "changed"
    finally:
        libc.setenv(b"CUBLAS_WORKSPACE_CONFIG", b":4096:8", 1)
        sys.modules["tarsel_core"] = tc
