"""The surface of tarsel_core: registration order, signatures and docstrings,
enumerations, the options class, determinism_seed and the module cache."""
import ctypes
import importlib
import os
import subprocess
import sys

import pytest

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
    "PersistenceMode", "EXACT", "APPROX",
    "PersistenceBackend", "CPU_EXACT", "CPU_ADAPTIVE_ACCELERATION", "CUDA_HYBRID",
    "PersistenceOptions",
    *POINT_CLOUD_FUNCTIONS,
    "update_persistence",
    "PH5PH6Config", "PH5PH6Metrics", "PH5PH6Engine",
    "determinism_seed",
]


def test_registration_order():
    registered = [name for name in vars(tc) if name in REGISTRATION_ORDER]
    assert registered == [name for name in REGISTRATION_ORDER if hasattr(tc, name)]
    for name in ["PersistenceMode", "PersistenceBackend", "PersistenceOptions", *POINT_CLOUD_FUNCTIONS,
                 "determinism_seed"]:
        assert hasattr(tc, name)
    assert list(vars(tc))[-1] == "determinism_seed"


def test_docstrings():
    assert tc.__doc__ == "Kelvo persistence bindings"
    assert "Set the thread-local RNG seed for deterministic reproducibility" in tc.determinism_seed.__doc__
    for name in POINT_CLOUD_FUNCTIONS:
        doc = getattr(tc, name).__doc__.strip()
        # Only the generated signature line, with the default spelled out.
        assert doc == (f"{name}(points: object, options: tarsel_core.PersistenceOptions = "
                       f"PersistenceOptions()) -> dict")
    assert tc.PersistenceOptions.__doc__ in (None, "")
    for prop in ["mode", "backend", "max_dim", "max_radius", "threads", "error_tolerance"]:
        assert getattr(tc.PersistenceOptions, prop).__doc__ in (None, "")


# ---------------------------------------------------------------------------
# Enumerations.
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "enum, members",
    [
        (tc.PersistenceMode, {"EXACT": 0, "APPROX": 1}),
        (tc.PersistenceBackend, {"CPU_EXACT": 0, "CPU_ADAPTIVE_ACCELERATION": 1, "CUDA_HYBRID": 2}),
    ],
)
def test_enum_members_values_and_module_exports(enum, members):
    assert {k: int(v) for k, v in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert getattr(tc, name) is member or getattr(tc, name) == member
        assert member.value == value and member.__index__() == value
        assert member.name == name
        assert enum(value) == member
        assert member != value and not (member == value)


def test_enums_compare_only_within_their_type():
    assert tc.EXACT != 0
    assert tc.CPU_EXACT != tc.EXACT
    assert tc.PersistenceMode(1) == tc.APPROX
    assert int(tc.PersistenceMode(42)) == 42  # numbers without a member are allowed
    with pytest.raises(TypeError):
        tc.EXACT < tc.APPROX  # noqa: B015
    with pytest.raises((TypeError, ValueError)):
        tc.PersistenceMode(2**31)


# ---------------------------------------------------------------------------
# PersistenceOptions.
# ---------------------------------------------------------------------------


def test_options_defaults():
    o = tc.PersistenceOptions()
    assert (o.mode, o.backend, o.max_dim, o.max_radius, o.threads, o.error_tolerance) == (
        tc.EXACT, tc.CPU_EXACT, 2, 1.0, 0, 1e-12)
    assert type(o.max_dim) is int and type(o.max_radius) is float


@pytest.mark.parametrize(
    "field, value",
    [("mode", 1), ("mode", tc.CPU_EXACT), ("backend", tc.APPROX), ("backend", 0),
     ("max_dim", -1), ("max_dim", 2**64), ("max_dim", 2.0), ("max_dim", "2"),
     ("threads", -1), ("threads", 1.5), ("max_radius", "1.0"), ("error_tolerance", None)],
)
def test_options_reject_wrong_types(field, value):
    o = tc.PersistenceOptions()
    with pytest.raises(TypeError):
        setattr(o, field, value)


def test_options_store_without_range_checks():
    o = tc.PersistenceOptions()
    o.max_dim = 2**64 - 1
    o.threads = 2**64 - 1
    o.max_radius = -5  # an int is taken as a float
    o.error_tolerance = float("nan")
    assert (o.max_dim, o.threads, o.max_radius) == (2**64 - 1, 2**64 - 1, -5.0)
    assert o.error_tolerance != o.error_tolerance
    o.mode = tc.APPROX
    m = o.mode
    o.mode = tc.EXACT
    assert m == tc.APPROX  # reading gives a copy


# ---------------------------------------------------------------------------
# determinism_seed.
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
def test_seed_accepts_the_unsigned_64_bit_range(seed):
    assert tc.determinism_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, 2**64, 1.0, "1", None])
def test_seed_rejects_values_outside_the_range(seed):
    with pytest.raises(TypeError):
        tc.determinism_seed(seed)


def test_seed_is_positional_only():
    with pytest.raises(TypeError):
        tc.determinism_seed(seed=1)
    with pytest.raises(TypeError):
        tc.determinism_seed(arg0=1)


# ---------------------------------------------------------------------------
# Start-up: environment and module cache.
# ---------------------------------------------------------------------------


def _process_getenv(name):
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return None if value is None else value.decode()


def test_import_overwrites_cublas_workspace_config_in_the_process_environment():
    code = ("import tarsel_core, subprocess, sys; "
            "print(subprocess.run(['sh', '-c', 'echo $CUBLAS_WORKSPACE_CONFIG'], "
            "capture_output=True, text=True).stdout.strip())")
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
