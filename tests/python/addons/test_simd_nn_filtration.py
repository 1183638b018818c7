"""kelvo_addons.simd_nn and kelvo_addons.filtration: in-place array routines."""

import math

import numpy as np
import pytest

import kelvo_addons

simd_nn = kelvo_addons.simd_nn
filtration = kelvo_addons.filtration

SORT_MESSAGE = "pairs must be a 2D array with shape (N, 2): [birth, death]"

ARRAY_PARAM = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
ARRAY_RESULT = "numpy.typing.NDArray[numpy.float64]"
FLOAT_PARAM = "typing.SupportsFloat | typing.SupportsIndex"
INT_PARAM = "typing.SupportsInt | typing.SupportsIndex"


@pytest.mark.parametrize(
    "module, name, params, doc",
    [
        (simd_nn, "relu", f"data: {ARRAY_PARAM}", "Apply ReLU in-place to a numpy array of doubles, return the array"),
        (
            simd_nn,
            "sigmoid",
            f"data: {ARRAY_PARAM}",
            "Apply sigmoid in-place to a numpy array of doubles, return the array",
        ),
        (simd_nn, "tanh", f"data: {ARRAY_PARAM}", "Apply tanh in-place to a numpy array of doubles, return the array"),
        (
            simd_nn,
            "batch_norm",
            f"data: {ARRAY_PARAM}, mean: {FLOAT_PARAM}, std_inv: {FLOAT_PARAM}",
            "Apply batch normalization in-place: (x - mean) * std_inv",
        ),
        (
            simd_nn,
            "softmax",
            f"data: {ARRAY_PARAM}",
            "Apply softmax in-place to a 1D numpy array of doubles, return the array",
        ),
        (
            filtration,
            "batch_filter_values",
            f"values: {ARRAY_PARAM}, start_dim: {INT_PARAM}, end_dim: {INT_PARAM}, threshold: {FLOAT_PARAM}",
            "Filter values below threshold to zero (SIMD-accelerated, in-place)",
        ),
        (
            filtration,
            "sort_pairs_by_birth",
            f"pairs: {ARRAY_PARAM}",
            "Sort persistence pairs in-place by birth time (accepts Nx2 numpy array)",
        ),
    ],
)
def test_signature_lines_and_docstrings(module, name, params, doc):
    fn = getattr(module, name)
    assert fn.__doc__ == f"{name}({params}) -> {ARRAY_RESULT}\n\n{doc}\n"


def test_registration_order_and_submodule_docstrings():
    assert simd_nn.__doc__ == "SIMD-accelerated neural network primitives"
    assert filtration.__doc__ == "SIMD-accelerated filtration operations"
    names = [k for k, v in vars(simd_nn).items() if callable(v)]
    assert names == ["relu", "sigmoid", "tanh", "batch_norm", "softmax"]
    names = [k for k, v in vars(filtration).items() if callable(v)]
    assert names == ["batch_filter_values", "sort_pairs_by_birth"]


# Every function, called with its array first and fixed extra arguments.
CALLS = [
    (simd_nn.relu, ()),
    (simd_nn.sigmoid, ()),
    (simd_nn.tanh, ()),
    (simd_nn.batch_norm, (1.0, 0.5)),
    (simd_nn.softmax, ()),
    (filtration.batch_filter_values, (0, 1, 0.5)),
    (filtration.sort_pairs_by_birth, ()),
]


def _pairs_input():
    return np.array([[3.0, 4.0], [-1.0, 2.0], [0.5, 0.75]])


@pytest.mark.parametrize("fn, extra", CALLS)
def test_float64_contiguous_array_is_changed_in_place_and_returned(fn, extra):
    a = _pairs_input()
    out = fn(a, *extra)
    assert out is a


@pytest.mark.parametrize("fn, extra", CALLS)
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: _pairs_input().tolist(), id="list"),
        pytest.param(lambda: _pairs_input().astype(np.float32), id="float32"),
        pytest.param(lambda: np.asfortranarray(_pairs_input()), id="column-major"),
        pytest.param(lambda: np.hstack([_pairs_input(), _pairs_input()])[:, ::2], id="strided"),
        pytest.param(lambda: _pairs_input().astype(np.int64), id="int64"),
    ],
)
def test_other_inputs_give_a_new_array_and_stay_unchanged(fn, extra, make):
    arg = make()
    snapshot = np.array(arg, dtype=np.float64, copy=True)
    out = fn(arg, *extra)
    assert out is not arg
    assert isinstance(out, np.ndarray)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_array_equal(np.asarray(arg, dtype=np.float64), snapshot)
    # the result equals what the in-place path gives on a float64 copy
    np.testing.assert_array_equal(out, fn(snapshot.copy(), *extra))


@pytest.mark.parametrize("fn, extra", CALLS)
def test_read_only_array_is_refused_and_not_written(fn, extra):
    a = _pairs_input()
    a.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        fn(a, *extra)
    np.testing.assert_array_equal(a, _pairs_input())


def test_read_only_view_over_immutable_bytes_is_refused():
    buf = np.array([-1.0, 2.0]).tobytes()
    a = np.frombuffer(buf, dtype=np.float64)
    assert not a.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        simd_nn.relu(a)
    assert np.frombuffer(buf, dtype=np.float64)[0] == -1.0


def test_read_only_non_contiguous_array_is_converted_not_refused():
    base = np.array([-1.0, 5.0, -2.0, 5.0])
    base.flags.writeable = False
    out = simd_nn.relu(base[::2])
    np.testing.assert_array_equal(out, [0.0, 0.0])
    np.testing.assert_array_equal(base, [-1.0, 5.0, -2.0, 5.0])


@pytest.mark.parametrize("fn, extra", CALLS)
def test_writeable_array_at_an_odd_byte_offset_is_changed_in_place(fn, extra):
    # NumPy passes such a contiguous float64 view through unchanged; the
    # routines must still write the caller's buffer with the aligned results.
    expected = fn(_pairs_input(), *extra)
    buf = bytearray(expected.nbytes + 1)
    a = np.frombuffer(buf, dtype=np.float64, offset=1).reshape(expected.shape)
    assert not a.flags.aligned and a.flags.writeable and a.flags.c_contiguous
    a[...] = _pairs_input()
    assert fn(a, *extra) is a
    np.testing.assert_array_equal(a, expected)
    np.testing.assert_array_equal(np.frombuffer(bytes(buf[1:]), dtype=np.float64).reshape(a.shape), expected)
    empty = np.frombuffer(bytearray(1), dtype=np.float64, offset=1, count=0).reshape(0, 2)
    assert fn(empty, *extra) is empty


def test_relu_values():
    a = np.array([-1.0, 0.0, 2.0, -0.0, np.nan])
    out = simd_nn.relu(a)
    assert out is a
    assert a[0] == 0.0 and not math.copysign(1.0, a[0]) < 0
    assert a[2] == 2.0
    assert math.copysign(1.0, a[3]) < 0  # -0.0 stays -0.0
    assert math.isnan(a[4])
    out = simd_nn.relu([-1, 2])
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [0.0, 2.0])


def test_sigmoid_tanh_batch_norm_values():
    np.testing.assert_array_equal(simd_nn.sigmoid(np.array([0.0])), [0.5])
    x = np.array([-2.0, 0.3])
    np.testing.assert_array_equal(simd_nn.sigmoid(x.copy()), 1.0 / (np.exp(-x) + 1.0))
    np.testing.assert_array_equal(simd_nn.tanh(x.copy()), np.tanh(x))
    np.testing.assert_array_equal(simd_nn.batch_norm(np.array([1.0, 3.0]), 1.0, 0.5), [0.0, 1.0])
    # integers are accepted for the float parameters
    np.testing.assert_array_equal(simd_nn.batch_norm(np.array([5.0]), 1, 2), [8.0])


def test_routines_see_every_dimension_as_one_flat_sequence():
    a = np.array([[-1.0, 2.0], [3.0, -4.0]])
    assert simd_nn.relu(a) is a
    np.testing.assert_array_equal(a, [[0.0, 2.0], [3.0, 0.0]])
    v = np.array([[0.1, 0.9], [0.4, 0.6]])
    filtration.batch_filter_values(v, 0, 0, 0.5)
    np.testing.assert_array_equal(v, [[0.0, 0.9], [0.0, 0.6]])


@pytest.mark.parametrize(
    "data, expected",
    [
        ([7.0], [1.0]),
        ([0.0, 0.0], [0.5, 0.5]),
        ([1000.0, 1000.0], [0.5, 0.5]),
    ],
)
def test_softmax_values(data, expected):
    a = np.array(data)
    assert simd_nn.softmax(a) is a
    np.testing.assert_array_equal(a, expected)


def test_softmax_normalises_a_2d_array_as_a_whole():
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    out = simd_nn.softmax(a)
    assert out.shape == (2, 2)
    assert out.sum() == pytest.approx(1.0, abs=1e-15)
    e = np.exp(np.array([1.0, 2.0, 3.0, 4.0]) - 4.0)
    np.testing.assert_allclose(out.ravel(), e / e.sum(), rtol=1e-15)


def test_softmax_empty_and_nan():
    a = np.array([], dtype=np.float64)
    assert simd_nn.softmax(a) is a
    assert a.size == 0
    out = simd_nn.softmax(np.array([1.0, np.nan, 2.0]))
    assert np.isnan(out).all()


def test_batch_filter_values():
    for start, end in [(0, 0), (5, 1), (0, 2**64 - 1)]:
        v = np.array([0.1, 0.5, 0.7, np.nan])
        assert filtration.batch_filter_values(v, start, end, 0.5) is v
        np.testing.assert_array_equal(v, [0.0, 0.5, 0.7, np.nan])


@pytest.mark.parametrize("start, end", [(-1, 0), (0, -1), (1.5, 0), (0, 2**64)])
def test_batch_filter_values_rejects_bad_dimensions(start, end):
    with pytest.raises(TypeError):
        filtration.batch_filter_values(np.array([1.0]), start, end, 0.5)


@pytest.mark.parametrize(
    "call",
    [
        lambda: simd_nn.relu("not numbers"),
        lambda: simd_nn.relu([1.0, "x"]),
        lambda: simd_nn.batch_norm(np.array([1.0]), "a", 1.0),
        lambda: filtration.batch_filter_values(np.array([1.0]), 0, 0, None),
        lambda: simd_nn.relu(),
    ],
)
def test_arguments_that_fit_no_signature_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_sort_pairs_by_birth_same_object():
    a = np.array([[3.0, 4.0], [1.0, 2.0]])
    assert filtration.sort_pairs_by_birth(a) is a
    np.testing.assert_array_equal(a, [[1.0, 2.0], [3.0, 4.0]])


def test_sort_pairs_by_birth_moves_deaths_with_births():
    rng = np.random.default_rng(5)
    births = rng.permutation(50).astype(np.float64)
    a = np.column_stack([births, births * 10 + 1])
    filtration.sort_pairs_by_birth(a)
    np.testing.assert_array_equal(a[:, 0], np.arange(50.0))
    np.testing.assert_array_equal(a[:, 1], np.arange(50.0) * 10 + 1)


def test_sort_pairs_by_birth_empty():
    a = np.zeros((0, 2))
    assert filtration.sort_pairs_by_birth(a) is a
    assert a.shape == (0, 2)


@pytest.mark.parametrize("shape", [(3,), (2, 3), (2, 1), (1, 2, 2), ()])
def test_sort_pairs_by_birth_rejects_other_shapes(shape):
    a = np.arange(float(np.prod(shape))).reshape(shape)
    before = a.copy()
    with pytest.raises(ValueError) as info:
        filtration.sort_pairs_by_birth(a)
    assert str(info.value) == SORT_MESSAGE
    np.testing.assert_array_equal(a, before)


def test_sort_pairs_by_birth_with_nan_births_keeps_every_row():
    a = np.array([[np.nan, 1.0], [2.0, 3.0], [np.nan, 5.0], [0.0, 7.0], [1.0, 9.0]])
    filtration.sort_pairs_by_birth(a)
    finite = a[~np.isnan(a[:, 0])]
    np.testing.assert_array_equal(finite, [[0.0, 7.0], [1.0, 9.0], [2.0, 3.0]])
    assert sorted(a[np.isnan(a[:, 0]), 1].tolist()) == [1.0, 5.0]
