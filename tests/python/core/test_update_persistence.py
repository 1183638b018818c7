"""update_persistence: event parsing, engine failures and results.

Homology checks use closed surfaces whose Z2 Betti numbers are known: the
hollow tetrahedron (sphere), the 7-vertex torus and the 6-vertex projective
plane.
"""

import itertools
import math

import numpy as np
import pytest

import tarsel_core as tc

FACES_FIRST = "persistence event stream must add simplex faces before cofaces"
BAD_SIMPLEX = "persistence event simplex must be non-empty and non-negative"
BAD_TUPLE = "each event must be a tuple: (type, simplex)"
BAD_TYPE = "event type must be 'add' or 'remove'"


def triangle_events():
    return [
        ("add", [0]),
        ("add", [1]),
        ("add", [2]),
        ("add", [0, 1]),
        ("add", [0, 2]),
        ("add", [1, 2]),
        ("add", [0, 1, 2]),
    ]


def surface_events(triangles):
    """Every vertex, then every edge, then every triangle of a surface."""
    verts = sorted({v for t in triangles for v in t})
    edges = sorted({tuple(sorted(e)) for t in triangles for e in itertools.combinations(t, 2)})
    return [("add", [v]) for v in verts] + [("add", list(e)) for e in edges] + [("add", list(t)) for t in triangles]


SPHERE = [c for c in itertools.combinations(range(4), 3)]
TORUS = [t for i in range(7) for t in ((i, (i + 1) % 7, (i + 3) % 7), (i, (i + 2) % 7, (i + 3) % 7))]
PROJECTIVE_PLANE = [
    (0, 1, 2),
    (0, 2, 3),
    (0, 3, 4),
    (0, 4, 5),
    (0, 5, 1),
    (1, 2, 4),
    (2, 3, 5),
    (3, 4, 1),
    (4, 5, 2),
    (5, 1, 3),
]


def test_filled_triangle_result_dict(persistence_options, diagnostics_keys):
    res = tc.update_persistence(triangle_events(), persistence_options(max_dim=1, backend=tc.CUDA_HYBRID))
    assert list(res) == ["pairs", "betti_numbers", "diagnostics"]
    assert res["pairs"] == [(0.0, 1.0, 0), (0.0, 1.0, 0), (0.0, math.inf, 0), (1.0, 2.0, 1)]
    assert res["betti_numbers"] == [1, 0]
    diag = res["diagnostics"]
    assert list(diag) == diagnostics_keys
    assert diag["operations"] == 2
    assert diag["pairs"] == 4
    assert diag["memory_bytes"] == 32 * (7 + 4)
    assert diag["backend"] == 0 and type(diag["backend"]) is int
    assert diag["mode"] == 0
    assert diag["approximation_applied"] is False
    assert diag["approximation_tolerance"] == 1e-12
    assert diag["elapsed_ms"] >= 0.0


@pytest.mark.parametrize(
    "triangles, betti",
    [
        (SPHERE, [1, 0, 1]),
        (TORUS, [1, 2, 1]),
        (PROJECTIVE_PLANE, [1, 1, 1]),
    ],
)
def test_closed_surfaces(triangles, betti):
    # Each edge of a closed surface lies on exactly two triangles.
    for e in {tuple(sorted(e)) for t in triangles for e in itertools.combinations(t, 2)}:
        assert sum(set(e) <= set(t) for t in triangles) == 2
    res = tc.update_persistence(surface_events(triangles))
    assert res["betti_numbers"] == betti
    births = sorted(p[0] for p in res["pairs"] if p[1] == math.inf)
    # A class of dimension k is born by a k-simplex, at filtration k.
    assert births == [float(k) for k, n in enumerate(betti) for _ in range(n)]


def test_removal_reopens_a_hole_and_absent_removals_are_ignored(persistence_options):
    events = triangle_events() + [
        ("remove", [9]),
        ("remove", [0, 1]),
        ("remove", (0, 1, 2)),
        ("remove", [0, 1]),
        ("add", [0, 1]),
    ]
    res = tc.update_persistence(events, persistence_options(max_dim=1))
    assert res["betti_numbers"] == [1, 1]
    assert res["diagnostics"]["memory_bytes"] == 32 * (len(events) + len(res["pairs"]))


def gen(*values):
    yield from values


# Each case: the simplex of the edge {0, 1} in another container.
@pytest.mark.parametrize(
    "edge",
    [
        [1, 0],
        (1, 0, 0),
        {0, 1},
        frozenset((1, 0)),
        gen(1, 0),
        {0: "a", 1: "b"}.keys(),
        {"a": 0, "b": 1}.values(),
        map(int, ["1", "0"]),
        range(2),
        bytearray([1, 0]),
        [True, 0],
        type("L", (list,), {})([1, 0]),
        [np.int64(1), np.int32(0)],
        np.array([1, 0]),
    ],
    ids=[
        "list",
        "repeated",
        "set",
        "frozenset",
        "generator",
        "dict_keys",
        "dict_values",
        "map",
        "range",
        "bytearray",
        "bool-element",
        "list-subclass",
        "numpy-ints",
        "numpy-array",
    ],
)
def test_simplex_containers(edge):
    events = [("add", [0]), ("add", [1]), ("add", edge)]
    assert tc.update_persistence(events)["pairs"] == [(0.0, 1.0, 0), (0.0, math.inf, 0)]


@pytest.mark.parametrize(
    "event",
    [
        ["add", [0]],
        ("add", [0]),
        (b"add", [0]),
        (bytearray(b"add"), [0]),
        iter(["add", [0]]),
        ("add", (0,)),
        (type("S", (str,), {})("add"), [0]),
        type("T", (tuple,), {})(("add", [0])),
    ],
    ids=["list", "tuple", "bytes", "bytearray", "iterator", "tuple-simplex", "str-subclass", "tuple-subclass"],
)
def test_event_forms(event):
    assert tc.update_persistence([event])["betti_numbers"] == [1]


@pytest.mark.parametrize(
    "events, exc, message",
    [
        ([("add",)], ValueError, BAD_TUPLE),
        ([("add", [0], 1)], ValueError, BAD_TUPLE),
        ([()], ValueError, BAD_TUPLE),
        ([("Add", [0])], ValueError, BAD_TYPE),
        ([("add ", [0])], ValueError, BAD_TYPE),
        ([("delete", [0])], ValueError, BAD_TYPE),
        # The type is tested before the simplex is looked at.
        ([("bogus", "not a simplex")], ValueError, BAD_TYPE),
        ([(1, [0])], RuntimeError, None),
        ([(None, [0])], RuntimeError, None),
        ([("add", "01")], RuntimeError, None),
        ([("add", b"\x00")], RuntimeError, None),
        ([("add", 5)], RuntimeError, None),
        ([("add", [0.5])], RuntimeError, None),
        ([("add", [2**31])], RuntimeError, None),
        ([("add", [-(2**31) - 1])], RuntimeError, None),
        ([("add", (0, 2**70))], RuntimeError, None),
        ([("add", [np.float64(1.0)])], RuntimeError, None),
        ([("\ud800", [0])], RuntimeError, None),
        ([("add", {0: 1})], RuntimeError, None),
        ([5], TypeError, None),
        ([None], TypeError, None),
        # Engine failures come back as RuntimeError with the engine's text.
        ([("add", [])], RuntimeError, BAD_SIMPLEX),
        ([("add", [0]), ("add", [0, -1])], RuntimeError, BAD_SIMPLEX),
        ([("remove", [-4])], RuntimeError, BAD_SIMPLEX),
        ([("add", [0, 1])], RuntimeError, FACES_FIRST),
        ([("add", [0]), ("add", [1]), ("add", [0, 1, 2])], RuntimeError, FACES_FIRST),
        # Parsing finishes before the engine runs: a parse error late in the
        # stream wins over an engine error early in it.
        ([("add", [0, 1]), ("nope", [0])], ValueError, BAD_TYPE),
    ],
)
def test_event_errors(events, exc, message):
    with pytest.raises(exc) as info:
        tc.update_persistence(events)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_iterator_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    def events():
        yield ("add", [0])
        raise Boom("from the stream")

    with pytest.raises(Boom, match="from the stream"):
        tc.update_persistence(events())


@pytest.mark.parametrize("args", [(5,), (None,), ([], None), ([], object()), ([], 1)])
def test_argument_types(args):
    with pytest.raises(TypeError):
        tc.update_persistence(*args)


def test_options_are_checked_before_any_event(persistence_options):
    with pytest.raises(ValueError, match=r"^max_radius must be finite and non-negative \(inf allowed\)$"):
        tc.update_persistence([5, ("x",)], persistence_options(max_radius=-1.0))
    with pytest.raises(ValueError, match="^error_tolerance must be finite and non-negative$"):
        tc.update_persistence([("add", [-1])], persistence_options(error_tolerance=math.inf))
    # An infinite radius passes; the radius has no other use here.
    assert tc.update_persistence([("add", [0])], persistence_options(max_radius=math.inf))["betti_numbers"] == [1]


def test_no_events_and_keywords():
    res = tc.update_persistence(events=[], options=tc.PersistenceOptions())
    assert res["pairs"] == [] and res["betti_numbers"] == [0]
    assert res["diagnostics"]["memory_bytes"] == 0
    assert tc.update_persistence(iter(()))["betti_numbers"] == [0]


def test_approx_mode_and_max_dim(persistence_options):
    res = tc.update_persistence(triangle_events(), persistence_options(mode=tc.APPROX, error_tolerance=1.5, max_dim=1))
    assert res["pairs"] == [(0.0, math.inf, 0)]
    assert res["diagnostics"]["mode"] == 1
    assert res["diagnostics"]["approximation_applied"] is True
    # max_dim 0 reports the vertices' classes only.
    assert tc.update_persistence(triangle_events(), persistence_options(max_dim=0))["betti_numbers"] == [1]


def test_default_options_and_docstring(persistence_options):
    tc.update_persistence(triangle_events(), persistence_options(max_dim=0, mode=tc.APPROX, error_tolerance=1.5))
    # The default behaves as PersistenceOptions() (max_dim 2, EXACT).
    implicit = tc.update_persistence(triangle_events())
    explicit = tc.update_persistence(triangle_events(), tc.PersistenceOptions())
    assert implicit["pairs"] == explicit["pairs"]
    assert implicit["betti_numbers"] == explicit["betti_numbers"] == [1, 0]
    assert implicit["diagnostics"]["mode"] == 0
    # No docstring beyond the generated signature line.
    doc = tc.update_persistence.__doc__.strip()
    assert doc == (
        "update_persistence(events: collections.abc.Iterable, "
        "options: tarsel_core.PersistenceOptions = PersistenceOptions()) -> dict"
    )
