"""Point-cloud persistence from Python: routing and distance arithmetic, input
validation, conversions, filters, diagnostics and the max_dim caps."""

import math
import os
import resource
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import tarsel_core as tc

INF = math.inf
# Deaths in dimension 1 and up are quantised: q = round(f * 1e6), reported as q * 1e-6.
SQRT2_QUANTISED = 1414214 * 0.000001

# ---------------------------------------------------------------------------
# Reference arithmetic, independent of the library.  The small-input path
# accumulates squared distances with fused multiply-add, the exact path with
# plain sums; Fraction gives the exactly rounded fma.
# ---------------------------------------------------------------------------


def fma_length(p, q):
    acc = 0.0
    for a, b in zip(p, q):
        d = a - b
        acc = float(Fraction(d) * Fraction(d) + Fraction(acc))
    return math.sqrt(acc)


def plain_length(p, q):
    acc = 0.0
    for a, b in zip(p, q):
        d = a - b
        acc += d * d
    return math.sqrt(acc)


# A quadrilateral P-Q-R-S whose longest side is PQ and whose diagonals are
# longer than the default radius 1.0: it holds one dimension-1 class that
# never dies, born when PQ enters.  |PQ| rounds differently under the two
# arithmetics.
CYCLE = [(0.0, 0.0), (0.806, 0.402), (0.404, 1.107), (-0.362, 0.725)]


def routed_cloud(dimension, fillers, coincident=0):
    """The cycle, `fillers` isolated points and a cluster of `coincident`
    identical points, all padded with zeros to `dimension` coordinates."""
    rows = [list(p) for p in CYCLE]
    rows += [[-10.0 * (k + 1), 0.0] for k in range(fillers)]
    rows += [[50.0, 50.0] for _ in range(coincident)]
    pts = np.zeros((len(rows), dimension))
    pts[:, :2] = rows
    return pts


def test_cycle_lengths_differ_between_the_two_arithmetics():
    p, q = CYCLE[0], CYCLE[1]
    assert fma_length(p, q) != plain_length(p, q)


@pytest.mark.parametrize(
    "dimension, fillers, coincident, path",
    [
        (16, 196, 0, "small"),  # 200 points of dimension 16
        (16, 197, 0, "exact"),  # 201 points
        (17, 196, 0, "exact"),  # dimension 17
        (2, 0, 65, "small"),  # 64 neighbours per clustered vertex
        (2, 0, 66, "exact"),  # 65 neighbours: the small path gives up
    ],
)
def test_routing_shows_in_the_bits_of_the_birth(dimension, fillers, coincident, path, persistence_options):
    pts = routed_cloud(dimension, fillers, coincident)
    res = tc.compute_persistence(pts, persistence_options(max_dim=1))
    ones = [p for p in res["pairs"] if p[2] == 1]
    expected = (fma_length if path == "small" else plain_length)(CYCLE[0], CYCLE[1])
    assert ones == [(expected, INF, 1)]
    # Every isolated point and the cluster are components that never die.
    assert res["betti_numbers"][:2] == [1 + fillers + (1 if coincident else 0), 1]


def test_pairs_come_sorted_by_dimension_birth_death(persistence_options):
    rng = np.random.default_rng(7)
    for n in (60, 230):  # one cloud per path
        res = tc.compute_persistence(rng.random((n, 3)), persistence_options(max_radius=0.4))
        keys = [(p[2], p[0], p[1]) for p in res["pairs"]]
        assert keys == sorted(keys)
        assert any(p[2] == 1 for p in res["pairs"])


# ---------------------------------------------------------------------------
# Hand-computed diagrams.
# ---------------------------------------------------------------------------


def test_two_points_give_one_finite_and_one_essential_class(persistence_options):
    res = tc.compute_persistence([[0.0, 0.0], [3.0, 4.0]], persistence_options(max_radius=6.0))
    assert res["pairs"] == [(0.0, 5.0, 0), (0.0, INF, 0)]
    assert res["betti_numbers"] == [1]
    d = res["diagnostics"]
    assert d["operations"] == d["pairs"] == 2
    assert d["memory_bytes"] == 8 * (4 + 4 * 2)


def test_unit_square_has_one_short_lived_loop(persistence_options):
    # Sides 1, diagonals sqrt(2): the loop is born at 1 and dies when the
    # diagonals fill it, at sqrt(2) quantised to 1e-6.
    square = [[0, 0], [1, 0], [1, 1], [0, 1]]
    res = tc.compute_persistence(square, persistence_options(max_radius=1.5))
    assert res["pairs"] == [(0.0, 1.0, 0)] * 3 + [(0.0, INF, 0), (1.0, SQRT2_QUANTISED, 1)]
    # One entry per dimension up to the highest one with a pair.
    assert res["betti_numbers"] == [1, 0]
    # Without the diagonals the loop never dies.
    res = tc.compute_persistence(square, persistence_options(max_radius=1.2))
    assert res["pairs"][-1] == (1.0, INF, 1)
    assert res["betti_numbers"] == [1, 1]


def test_infinite_radius_means_the_full_complex(persistence_options):
    square = [[0, 0], [1, 0], [1, 1], [0, 1]]
    full = tc.compute_persistence(square, persistence_options(max_radius=INF))
    assert full["pairs"] == tc.compute_persistence(square, persistence_options(max_radius=100.0))["pairs"]
    assert full["pairs"][-1] == (1.0, SQRT2_QUANTISED, 1)


def test_coincident_points_merge_without_a_pair(persistence_options):
    # A zero-length edge merges without a pair; max_radius 0 keeps it.
    res = tc.compute_persistence([[1.0, 1.0], [1.0, 1.0]], persistence_options(max_radius=0.0))
    assert res["pairs"] == [(0.0, INF, 0)]
    assert res["betti_numbers"] == [1]


@pytest.mark.parametrize("length, kept", [(0.4, False), (0.5, True)])
def test_approx_mode_drops_pairs_shorter_than_the_tolerance(length, kept, persistence_options):
    pts = [[0.0, 0.0], [length, 0.0]]
    approx = tc.compute_persistence(pts, persistence_options(mode=tc.APPROX, error_tolerance=0.5))
    finite = [p for p in approx["pairs"] if p[1] != INF]
    assert finite == ([(0.0, length, 0)] if kept else [])
    d = approx["diagnostics"]
    assert d["approximation_applied"] is True
    assert d["approximation_tolerance"] == 0.5
    assert d["mode"] == 1
    # EXACT mode never applies the tolerance but still reports it.
    exact = tc.compute_persistence(pts, persistence_options(error_tolerance=0.5))
    assert (0.0, length, 0) in exact["pairs"]
    assert exact["diagnostics"]["approximation_applied"] is False
    assert exact["diagnostics"]["approximation_tolerance"] == 0.5


# ---------------------------------------------------------------------------
# The result dict and the diagnostics.
# ---------------------------------------------------------------------------


def test_result_dict_layout_and_types(diagnostics_keys):
    res = tc.compute_persistence([[0.0], [0.5]])
    assert list(res) == ["pairs", "betti_numbers", "diagnostics"]
    assert list(res["diagnostics"]) == diagnostics_keys
    for birth, death, dim in res["pairs"]:
        assert type(birth) is float and type(death) is float and type(dim) is int
    d = res["diagnostics"]
    assert type(d["elapsed_ms"]) is float and d["elapsed_ms"] >= 0.0
    assert type(d["backend"]) is int and type(d["mode"]) is int
    assert all(type(b) is int for b in res["betti_numbers"])


@pytest.mark.parametrize(
    "backend, mode",
    [
        (tc.CPU_EXACT, tc.EXACT),
        (tc.CPU_ADAPTIVE_ACCELERATION, tc.EXACT),
        (tc.CUDA_HYBRID, tc.APPROX),
        (tc.PersistenceBackend(7), tc.PersistenceMode(5)),
        (tc.PersistenceBackend(-1), tc.PersistenceMode(-3)),
    ],
)
def test_backend_and_mode_are_echoed_as_plain_ints(backend, mode, persistence_options):
    pts = [[0.0, 0.0], [0.25, 0.0], [3.0, 0.0]]
    res = tc.compute_persistence(pts, persistence_options(backend=backend, mode=mode))
    assert res["diagnostics"]["backend"] == int(backend)
    assert res["diagnostics"]["mode"] == int(mode)
    # Every backend runs the same CPU code; unknown modes behave as EXACT.
    plain = tc.compute_persistence(pts, persistence_options(mode=mode if int(mode) == 1 else tc.EXACT))
    assert res["pairs"] == plain["pairs"]


def test_cohomology_reports_backend_one_and_the_same_pairs(persistence_options):
    pts = np.random.default_rng(3).random((30, 2))
    base = tc.compute_persistence(pts)
    coh = tc.compute_persistence_cohomology(pts, persistence_options(backend=tc.CUDA_HYBRID))
    assert coh["diagnostics"]["backend"] == 1
    assert coh["pairs"] == base["pairs"]


def cross_polytope(k):
    """The 2(k+1) points +-e_i of R^(k+1): at radius 1.5 their Vietoris-Rips
    complex is the boundary of the cross-polytope, a k-sphere."""
    eye = np.eye(k + 1)
    return np.vstack([eye, -eye])


@pytest.mark.parametrize(
    "function, sphere, max_dim, betti",
    [
        ("compute_persistence_ph4", 4, 9, [1, 0, 0, 0, 1]),
        ("compute_persistence_ph4", 5, 9, [1, 0, 0, 0, 0]),
        ("compute_persistence_ph4", 4, 2, [1, 0, 0]),
        ("compute_persistence_ph5", 5, 9, [1, 0, 0, 0, 0, 1]),
        ("compute_persistence_ph5", 6, 9, [1, 0, 0, 0, 0, 0]),
        ("compute_persistence_ph6", 6, 9, [1, 0, 0, 0, 0, 0, 1]),
        ("compute_persistence_ph6", 7, 9, [1, 0, 0, 0, 0, 0, 0]),
        ("compute_persistence", 7, 9, [1, 0, 0, 0, 0, 0, 0, 1]),
    ],
)
def test_max_dim_caps(function, sphere, max_dim, betti, persistence_options):
    opts = persistence_options(max_radius=1.5, max_dim=max_dim)
    res = getattr(tc, function)(cross_polytope(sphere), opts)
    # Betti numbers reach the highest dimension that has a pair; the capped
    # runs report no pair above their cap.
    top = max(p[2] for p in res["pairs"])
    assert res["betti_numbers"] == betti[: top + 1]
    assert betti[top + 1 :] == [0] * (len(betti) - top - 1)
    assert opts.max_dim == max_dim


# ---------------------------------------------------------------------------
# Input conversion.
# ---------------------------------------------------------------------------

CLOUD = np.random.default_rng(11).random((25, 3))


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float32),
        lambda a: np.asfortranarray(a),
        lambda a: a.tolist(),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # strided view
        lambda a: a.astype(">f8"),  # byte-swapped float64
    ],
    ids=["float32", "column-major", "nested-list", "strided", "big-endian"],
)
def test_inputs_are_computed_as_float64_row_major(convert, persistence_options):
    converted = convert(CLOUD)
    expected_points = np.ascontiguousarray(np.asarray(converted, dtype=np.float64))
    res = tc.compute_persistence(converted, persistence_options(max_radius=0.5))
    assert res["pairs"] == tc.compute_persistence(expected_points, persistence_options(max_radius=0.5))["pairs"]
    assert res["diagnostics"]["memory_bytes"] == 8 * (CLOUD.size + 4 * len(res["pairs"]))


def test_nested_int_list_is_accepted():
    res = tc.compute_persistence([[0, 0], [1, 0]])
    assert res["pairs"] == [(0.0, 1.0, 0), (0.0, INF, 0)]


def test_points_are_not_modified():
    pts = CLOUD.copy()
    tc.compute_persistence(pts)
    assert np.array_equal(pts, CLOUD)


# ---------------------------------------------------------------------------
# Validation: options are checked before the points, in this order.
# ---------------------------------------------------------------------------

GOOD = [[0.0, 0.0], [1.0, 0.0]]
RADIUS_MSG = "max_radius must be finite and non-negative (inf allowed)"
TOL_MSG = "error_tolerance must be finite and non-negative"


@pytest.mark.parametrize(
    "fields, points, exc, message",
    [
        ({"max_radius": -1.0}, [], ValueError, RADIUS_MSG),  # options before points
        ({"max_radius": math.nan}, GOOD, ValueError, RADIUS_MSG),
        ({"max_radius": -INF}, GOOD, ValueError, RADIUS_MSG),
        ({"max_radius": -1.0, "error_tolerance": -1.0}, GOOD, ValueError, RADIUS_MSG),
        ({"error_tolerance": INF}, GOOD, ValueError, TOL_MSG),
        ({"error_tolerance": math.nan}, GOOD, ValueError, TOL_MSG),
        ({"error_tolerance": -1e-9}, [], ValueError, TOL_MSG),
        ({}, [[0.0, 1.0], [2.0]], ValueError, "points must be a 2D array-like object"),
        ({}, [1.0, 2.0], ValueError, "points must be a 2D array"),
        ({}, np.zeros((2, 2, 2)), ValueError, "points must be a 2D array"),
        ({}, 3.0, ValueError, "points must be a 2D array"),
        ({}, "points", ValueError, "points must be a 2D array"),
        ({}, None, ValueError, "points must be a 2D array"),
        ({}, np.zeros(4), ValueError, "points must be a 2D array"),
        ({}, [["a", "b"]], ValueError, "could not convert string to float"),
        ({}, np.zeros((0, 3)), ValueError, "points cannot be empty"),
        ({}, np.zeros((3, 0)), ValueError, "points cannot be empty"),
        ({}, [[0.0, math.nan]], ValueError, "points contain NaN or infinite values"),
        ({}, [[0.0, 1.0], [INF, 0.0]], ValueError, "points contain NaN or infinite values"),
        ({}, np.array([[0.0, -INF]], dtype=np.float32), ValueError, "points contain NaN or infinite values"),
        # Checks only the engine makes come back as RuntimeError.
        ({"max_dim": 2**31}, GOOD, RuntimeError, "persistence max_dim must be below 2147483648"),
        ({}, [[0.0], [1e200]], RuntimeError, "point coordinate magnitude exceeds the safe distance range"),
    ],
)
def test_validation_table(fields, points, exc, message, persistence_options):
    for fn in (tc.compute_persistence, tc.compute_persistence_ph6, tc.compute_persistence_cohomology):
        if "max_dim" in fields and fn is tc.compute_persistence_ph6:
            continue  # capped to 6 before the engine looks at it
        with pytest.raises(exc) as info:
            fn(points, persistence_options(**fields))
        assert message in str(info.value)
        if exc is ValueError and message.startswith(("max_radius", "error_tolerance", "points")):
            assert str(info.value) == message


def test_capped_functions_accept_any_max_dim(persistence_options):
    res = tc.compute_persistence_ph4(GOOD, persistence_options(max_dim=2**64 - 1))
    assert res["pairs"] == [(0.0, 1.0, 0), (0.0, INF, 0)]


def test_huge_max_dim_costs_no_memory():
    # Eight points cannot hold a pair above dimension 7, so max_dim 2^31 - 1
    # must give the max_dim 3 answer without per-dimension tables sized by it:
    # run under a 3 GiB address-space limit.
    code = """
import numpy as np, tarsel_core as tc
pts = np.vstack([np.eye(4), -np.eye(4)])
def opts(max_dim, radius):
    o = tc.PersistenceOptions()
    o.max_dim, o.max_radius = max_dim, radius
    return o
huge, small = (tc.compute_persistence(pts, opts(d, 1.5)) for d in (2**31 - 1, 3))
assert huge["pairs"] == small["pairs"] and huge["betti_numbers"] == [1, 0, 0, 1], huge
e = tc.PH5PH6Engine()
assert e.compute_persistence_cohomology(0.7 * pts, 2**31 - 1) == e.compute_persistence_cohomology(0.7 * pts, 3)
print("ok")
"""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

    out = subprocess.run(
        [sys.executable, "-c", code],
        preexec_fn=limit,
        capture_output=True,
        text=True,
        env=dict(os.environ, OMP_NUM_THREADS="2"),
        timeout=300,
    )
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


@pytest.mark.parametrize("radius", [INF, -0.0, 0.0])
def test_radius_edge_values_are_accepted(radius, persistence_options):
    tc.compute_persistence(GOOD, persistence_options(max_radius=radius))


def test_safe_coordinate_range_boundary(persistence_options):
    # 0.25 * sqrt(DBL_MAX / 1) = 3.351951982485649e153 for dimension 1.
    ok = tc.compute_persistence([[3.3e153], [0.0]], persistence_options(max_radius=INF))
    assert ok["pairs"][-1] == (0.0, INF, 0)
    with pytest.raises(RuntimeError, match="safe distance range"):
        tc.compute_persistence([[3.4e153], [0.0]])


@pytest.mark.parametrize("bad", [None, 1, "options", tc.EXACT])
def test_options_must_be_a_persistence_options(bad):
    with pytest.raises(TypeError):
        tc.compute_persistence(GOOD, bad)


def test_keywords_and_defaults():
    by_keyword = tc.compute_persistence(points=GOOD, options=tc.PersistenceOptions())
    assert tc.compute_persistence(GOOD)["pairs"] == by_keyword["pairs"]


def test_default_options_object_is_never_changed(persistence_options):
    pts = cross_polytope(4)
    before = [
        getattr(tc, f)(pts)
        for f in ("compute_persistence", "compute_persistence_ph4", "compute_persistence_cohomology")
    ]
    # Calls that cap max_dim or set the backend work on copies.
    opts = persistence_options(max_dim=9, max_radius=1.5)
    tc.compute_persistence_ph4(pts, opts)
    tc.compute_persistence_cohomology(pts, opts)
    assert (opts.max_dim, opts.backend, opts.max_radius) == (9, tc.CPU_EXACT, 1.5)
    after = [
        getattr(tc, f)(pts)
        for f in ("compute_persistence", "compute_persistence_ph4", "compute_persistence_cohomology")
    ]
    for b, a in zip(before, after):
        assert b["pairs"] == a["pairs"]
        assert b["diagnostics"]["backend"] == a["diagnostics"]["backend"]
        assert b["diagnostics"]["approximation_tolerance"] == 1e-12
    # The defaults: radius 1.0 (the sqrt(2) edges of the cross-polytope are
    # out), max_dim 2.
    assert before[0]["betti_numbers"] == [10]


def test_seed_changes_no_result():
    pts = np.random.default_rng(5).random((40, 2))
    before = tc.compute_persistence(pts)
    tc.determinism_seed(12345)
    after = tc.compute_persistence(pts)
    assert before["pairs"] == after["pairs"]
    assert before["betti_numbers"] == after["betti_numbers"]
