"""tarsel_core: enumerations, the options class and determinism_seed."""

import numpy as np
import pytest

import tarsel_core as tc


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
        tc.EXACT,
        tc.CPU_EXACT,
        2,
        1.0,
        0,
        1e-12,
    )
    assert type(o.max_dim) is int and type(o.max_radius) is float


@pytest.mark.parametrize(
    "field, value",
    [
        ("mode", 1),
        ("mode", tc.CPU_EXACT),
        ("backend", tc.APPROX),
        ("backend", 0),
        ("max_dim", -1),
        ("max_dim", 2**64),
        ("max_dim", 2.0),
        ("max_dim", "2"),
        ("threads", 1.5),
        ("threads", "4"),
        ("threads", None),
        ("max_radius", "1.0"),
        ("error_tolerance", None),
    ],
)
def test_options_reject_wrong_types(field, value):
    o = tc.PersistenceOptions()
    with pytest.raises(TypeError):
        setattr(o, field, value)


@pytest.mark.parametrize("value", [-1, -(2**70), 2**64])
def test_threads_outside_the_unsigned_range_is_a_value_error(value):
    o = tc.PersistenceOptions()
    o.threads = 3
    with pytest.raises(ValueError) as info:
        o.threads = value
    text = str(info.value)
    assert text.startswith(f"PersistenceOptions.threads must be an int from 0 to 2**64 - 1, got {value}: ")
    assert "0 uses the OpenMP thread count" in text and "counts above 256 are taken as 256" in text
    assert o.threads == 3  # unchanged


@pytest.mark.parametrize("value", [0, 1, 256, 257, 10**6, np.int64(7), True])
def test_threads_takes_every_count_as_given(value):
    o = tc.PersistenceOptions()
    o.threads = value
    assert o.threads == int(value) and type(o.threads) is int


def test_threads_above_the_cap_compute_like_the_cap():
    points = np.random.default_rng(4).normal(size=(40, 3))
    results = []
    for threads in (1, 256, 10**6, 2**64 - 1):
        o = tc.PersistenceOptions()
        o.threads = threads
        results.append(tc.compute_persistence(points, o)["pairs"])
    assert all(r == results[0] for r in results) and results[0]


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
