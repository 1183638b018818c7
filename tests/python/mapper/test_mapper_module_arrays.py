"""Array arguments of kelvo_mapper: conversion of every kind of input to a
C-contiguous array of the element type, and the validation order and texts."""

import numpy as np
import pytest

import kelvo_mapper as km

BASE = np.array([[0.0, 1.0], [2.0, -1.0], [3.0, 3.0]], dtype=np.float64)


def _misaligned(values, dtype):
    """A C-contiguous, correctly typed array whose data start one byte off."""
    values = np.ascontiguousarray(values, dtype=dtype)
    buf = bytearray(values.nbytes + 1)
    arr = np.frombuffer(buf, dtype=dtype, count=values.size, offset=1).reshape(values.shape)
    arr[...] = values
    assert arr.flags.c_contiguous and not arr.flags.aligned
    return arr


def _variants(dtype):
    c = BASE.astype(dtype)
    wide = np.zeros((3, 4), dtype=dtype)
    wide[:, ::2] = c
    return {
        "fortran": np.asfortranarray(c),
        "strided": wide[:, ::2],
        "negative_strides": c[::-1].copy()[::-1],
        "byteswapped": c.astype(c.dtype.newbyteorder()),
        "other_float": BASE.astype(np.float32 if dtype == np.float64 else np.float64),
        "flat": c.ravel(),
        "nested_list": BASE.tolist(),
        "tuple_rows": tuple(map(tuple, BASE.tolist())),
        "misaligned": _misaligned(c, dtype),
        "misaligned_flat": _misaligned(c.ravel(), dtype),
        "readonly": np.frombuffer(c.tobytes(), dtype=dtype).reshape(3, 2),
    }


PRECISIONS = [("F", np.float32), ("D", np.float64)]


@pytest.mark.parametrize("suffix,dtype", PRECISIONS)
def test_every_input_form_equals_the_c_contiguous_result(suffix, dtype):
    dm = getattr(km, "DistanceMatrixComputer" + suffix)()
    knn = getattr(km, "KNNComputer" + suffix)()
    ref = dm.compute(np.ascontiguousarray(BASE, dtype=dtype), 3, 2)
    ref_knn = knn.compute(np.ascontiguousarray(BASE, dtype=dtype), 3, 2).to_numpy()
    for label, arr in _variants(dtype).items():
        assert np.array_equal(dm.compute(arr, 3, 2), ref), label
        assert np.array_equal(dm.compute_pairwise(arr, 3, arr, 3, 2), ref), label
        got = knn.compute(arr, 3, 2).to_numpy()
        assert all(np.array_equal(g, r) for g, r in zip(got, ref_knn)), label


@pytest.mark.parametrize("suffix,dtype", PRECISIONS)
def test_integer_and_bool_inputs_become_floating(suffix, dtype):
    dm = getattr(km, "DistanceMatrixComputer" + suffix)()
    ints = np.array([[0, 3], [4, 0]], dtype=np.int64)
    out = dm.compute(ints, 2, 2)
    assert out.dtype == dtype and out[0, 1] == 5.0
    bools = np.array([[True, False], [False, True]])
    assert dm.compute(bools, 2, 2)[0, 1] == pytest.approx(np.sqrt(2.0))
    assert np.array_equal(dm.compute([[0, 3], [4, 0]], 2, 2), out)


def test_misaligned_buffer_for_module_functions():
    pts = np.random.default_rng(3).normal(size=(17, 3)).astype(np.float32)
    odd = _misaligned(pts, np.float32)
    assert np.array_equal(km.pairwise_distances(odd, 17, 3), km.pairwise_distances(pts, 17, 3))
    for a, b in zip(km.knn(odd, 17, 3, 4), km.knn(pts, 17, 3, 4)):
        assert np.array_equal(a, b)


def test_lossy_cast_float64_to_float32():
    # 1e300 becomes inf in float32: an F method rejects it as non-finite, a D
    # method passes it to the library, whose range check rejects it.
    pts = np.array([[1e300, 0.0], [0.0, 0.0]])
    with np.errstate(over="ignore"), pytest.raises(ValueError, match="^points must contain only finite values$"):
        km.DistanceMatrixComputerF().compute(pts, 2, 2)
    with pytest.raises(ValueError, match="^points values exceed safe distance range$"):
        km.DistanceMatrixComputerD().compute(pts, 2, 2)


@pytest.mark.parametrize(
    "bad",
    [
        [[1.0, 2.0], [3.0]],  # ragged rows
        [[1.0, 2.0], "ab"],
        "not numbers",
        {"a": 1},
        object(),
    ],
)
def test_unconvertible_objects_do_not_match(bad):
    with pytest.raises(TypeError):
        km.DistanceMatrixComputerD().compute(bad, 2, 2)
    with pytest.raises(TypeError):
        km.knn(bad, 2, 2)


# (array, n_points, dim, expected message suffix) for the name "points".
POINTS_CASES = [
    (np.zeros((0, 2)), 0, 0, " row count must be positive"),
    (np.zeros((3, 2)), 0, 2, " row count must be positive"),
    (np.zeros((1, 2)), 1, 0, " dimension must be positive"),
    (np.zeros((2, 2, 2)), 2**62, 8, " shape overflows size_t"),
    (np.zeros((2, 2, 2)), 2**32, 2**32, " shape overflows size_t"),
    (np.zeros((3, 2, 1)), 3, 2, " must be a rank-1 flat or rank-2 array"),
    (np.zeros((2, 2, 2)), 3, 2, " must be a rank-1 flat or rank-2 array"),
    (2.5, 1, 1, " must be a rank-1 flat or rank-2 array"),
    (np.zeros(6), 2, 2, " size must equal rows * dim"),
    (np.zeros((2, 2)), 3, 2, " size must equal rows * dim"),
    (np.zeros((2, 3)), 3, 2, " shape must match rows and dim"),
    (np.zeros((6, 1)), 3, 2, " shape must match rows and dim"),
    (np.array([[0.0, 1.0], [np.nan, 0.0]]), 2, 2, " must contain only finite values"),
    (np.array([0.0, 1.0, -np.inf, 2.0]), 2, 2, " must contain only finite values"),
]


def _points_callers():
    for suffix in "FD":
        yield getattr(km, "DistanceMatrixComputer" + suffix)().compute
        yield getattr(km, "KNNComputer" + suffix)().compute
    yield km.pairwise_distances
    yield km.knn


@pytest.mark.parametrize("arr,n,d,suffix", POINTS_CASES)
def test_points_validation_order_and_messages(arr, n, d, suffix):
    for call in _points_callers():
        with pytest.raises(ValueError) as info:
            call(arr, n, d)
        assert str(info.value) == "points" + suffix, call


def test_first_array_of_a_call_is_validated_first():
    good = np.zeros((2, 2))
    wrong_size = np.zeros(5)
    nan = np.array([[np.nan, 0.0], [0.0, 0.0]])
    for suffix in "FD":
        dm = getattr(km, "DistanceMatrixComputer" + suffix)()
        knn = getattr(km, "KNNComputer" + suffix)()
        for call, first, second in (
            (dm.compute_pairwise, "set_a", "set_b"),
            (knn.compute_query, "reference", "queries"),
        ):
            cases = [
                ((wrong_size, 2, nan, 2, 2), first + " size must equal rows * dim"),
                ((nan, 2, wrong_size, 2, 2), first + " must contain only finite values"),
                ((good, 2, wrong_size, 2, 2), second + " size must equal rows * dim"),
                ((good, 2, nan, 2, 2), second + " must contain only finite values"),
                ((good, 0, good, 0, 2), first + " row count must be positive"),
                ((good, 2, good, 0, 2), second + " row count must be positive"),
                ((good, 2, good, 2, 0), first + " dimension must be positive"),
            ]
            for args, message in cases:
                with pytest.raises(ValueError) as info:
                    call(*args)
                assert str(info.value) == message


def test_type_error_comes_before_value_error():
    # Every argument is converted before any array is validated.
    ragged = [[1.0], [2.0, 3.0]]
    nan = np.array([[np.nan, 0.0], [0.0, 0.0]])
    dm = km.DistanceMatrixComputerF()
    for call in (
        lambda: dm.compute(ragged, 0, 0),
        lambda: dm.compute(nan, 2, -2),
        lambda: dm.compute_pairwise(nan, 2, ragged, 2, 2),
        lambda: dm.compute_pairwise(np.zeros(5), 2, np.zeros((2, 2)), 2.0, 2),
        lambda: km.KNNComputerD().compute_query(nan, 2, "x", 1, 2),
        lambda: km.knn(nan, 0, 2, -1),
    ):
        with pytest.raises(TypeError):
            call()


def test_callers_array_is_not_modified():
    pts = np.ascontiguousarray(BASE, dtype=np.float32)
    before = pts.copy()
    km.DistanceMatrixComputerF().compute(pts, 3, 2)
    km.KNNComputerF().compute(pts, 3, 2)
    assert np.array_equal(pts, before)
