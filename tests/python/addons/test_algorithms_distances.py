"""kelvo_addons.algorithms distance matrices and nearest neighbours: brute
force NumPy references, shapes, conversions and messages."""

import numpy as np
import pytest

alg = pytest.importorskip("kelvo_addons").algorithms


def brute_distances(points):
    p = np.asarray(points, dtype=np.float64)
    return np.sqrt(((p[:, None, :] - p[None, :, :]) ** 2).sum(-1))


def brute_knn(points, k):
    """Rows of the c nearest other points in lexicographic (distance, index)
    order."""
    d = brute_distances(points)
    n = len(points)
    c = min(k, n - 1) if n else k
    rows = [sorted((d[i, j], j) for j in range(n) if j != i)[:c] for i in range(n)]
    return (
        np.array([[r[0] for r in row] for row in rows]).reshape(n, c),
        np.array([[r[1] for r in row] for row in rows], dtype=np.uint64).reshape(n, c),
    )


@pytest.mark.parametrize("dtype,suffix,rtol", [(np.float32, "f32", 1e-6), (np.float64, "f64", 1e-13)])
def test_distances_match_brute_force(dtype, suffix, rtol):
    rng = np.random.default_rng(3)
    f = getattr(alg, f"pairwise_distances_{suffix}")
    for n, dim in ((1, 3), (7, 1), (40, 5), (130, 17)):
        pts = rng.normal(size=(n, dim)).astype(dtype)
        out = f(pts)
        assert out.dtype == dtype and out.shape == (n, n) and out.flags.c_contiguous
        np.testing.assert_allclose(out, brute_distances(pts), rtol=rtol, atol=rtol)
        assert (np.diag(out) == 0).all() and (out == out.T).all()


@pytest.mark.parametrize("dtype,suffix", [(np.float32, "f32"), (np.float64, "f64")])
def test_knn_rows_follow_lexicographic_order(dtype, suffix):
    # Integer grid points: many equal distances, all computed exactly.
    rng = np.random.default_rng(4)
    f = getattr(alg, f"knn_{suffix}")
    for n, dim, k in ((60, 2, 5), (60, 2, 40), (25, 3, 24), (9, 1, 100), (33, 2, 0)):
        pts = rng.integers(0, 4, size=(n, dim)).astype(dtype)
        dist, idx = f(pts, k)
        want_d, want_i = brute_knn(pts, k)
        assert dist.dtype == dtype and idx.dtype == np.uint64
        assert dist.shape == idx.shape == want_d.shape
        np.testing.assert_array_equal(idx, want_i)
        np.testing.assert_allclose(dist, want_d, rtol=1e-6)


def exact_knn(points, k):
    """Rows of the c nearest other points in (distance, index) order, with
    distances summed in index order in the points' own precision (the bits
    the library computes)."""
    p = np.asarray(points)
    n = len(p)
    s = np.zeros((n, n), p.dtype)
    for j in range(p.shape[1]):
        diff = p[:, None, j] - p[None, :, j]
        s = s + diff * diff
    d = np.sqrt(s)
    np.fill_diagonal(d, np.inf)  # never among the first n - 1
    order = np.lexsort((np.broadcast_to(np.arange(n), (n, n)), d), axis=-1)[:, : min(k, n - 1)]
    return np.take_along_axis(d, order, axis=-1), order.astype(np.uint64)


@pytest.mark.parametrize(
    "dtype,suffix,comp", [(np.float32, "f32", "KNNComputerF"), (np.float64, "f64", "KNNComputerD")]
)
def test_knn_equals_the_result_path_bit_for_bit(dtype, suffix, comp):
    """knn_* writes the search straight into the returned arrays; the bits are
    those of KNNComputer*.compute(...).to_numpy() and of an exact reference,
    on every search the library picks (k-d tree at d = 3, the symmetric search
    for k <= 32, the tiled one beyond), with copies of a few points (ties)."""
    km = pytest.importorskip("kelvo_mapper")
    f = getattr(alg, f"knn_{suffix}")
    rng = np.random.default_rng(11)
    for n, dim, k in ((2000, 3, 10), (300, 16, 5), (300, 16, 40), (40, 2, 100), (2, 3, 1), (1, 3, 5)):
        for copies in (False, True):
            pts = rng.random((n, dim)).astype(dtype)
            if copies:
                pts = np.ascontiguousarray(pts[np.arange(n) % 7])
            cfg = getattr(km, f"KNNConfig{comp}")()
            cfg.k = k
            want = getattr(km, comp)(cfg).compute(pts, n, dim).to_numpy()
            got = f(pts, k)
            assert got[0].dtype == dtype and got[1].dtype == np.uint64
            assert got[0].shape == got[1].shape == (n, min(k, n - 1))
            assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()
            ref_d, ref_i = exact_knn(pts, k)
            np.testing.assert_array_equal(got[1], ref_i)
            assert got[0].tobytes() == ref_d.astype(dtype).tobytes()
    d, i = f(np.zeros((0, 3), dtype), 4)
    assert d.shape == i.shape == (0, 4)


def test_shapes_and_conversions():
    assert alg.pairwise_distances_f32(np.zeros((0, 3), np.float32)).shape == (0, 0)
    z = alg.pairwise_distances_f64(np.zeros((4, 0)))
    assert z.shape == (4, 4) and (z == 0).all()
    assert alg.pairwise_distances_f32(np.array([[0.0], [3.0]])).dtype == np.float32
    assert alg.pairwise_distances_f64([[0, 0], [3, 4]]).tolist() == [[0, 5], [5, 0]]
    fortran = np.asfortranarray(np.arange(6, dtype=np.float64).reshape(3, 2))
    np.testing.assert_array_equal(alg.pairwise_distances_f64(fortran), brute_distances(np.ascontiguousarray(fortran)))
    d, i = alg.knn_f32(np.zeros((3, 2), np.float32), 0)
    assert d.shape == i.shape == (3, 0)
    d, i = alg.knn_f32(np.array([[0.0], [1.0], [3.0]], np.float32), 5)
    assert d.shape == (3, 2) and i.tolist() == [[1, 2], [0, 2], [1, 0]]
    d, i = alg.knn_f64(np.zeros((0, 2)), 7)
    assert d.shape == i.shape == (0, 7) and i.dtype == np.uint64


def test_errors():
    for f in (alg.pairwise_distances_f32, alg.pairwise_distances_f64):
        for bad in (np.zeros(3), np.zeros((2, 2, 2))):
            with pytest.raises(ValueError, match=r"^points must be a 2D array \(n, dim\)$"):
                f(bad)
    with pytest.raises(ValueError, match=r"^points must be a 2D array \(n, dim\)$"):
        alg.knn_f64(np.zeros(4), 1)
    with pytest.raises(RuntimeError, match="^pairwise_distances_f64 failed$"):
        alg.pairwise_distances_f64(np.array([[0.0, np.nan], [1.0, 2.0]]))
    with pytest.raises(RuntimeError, match="^pairwise_distances_f32 failed$"):
        alg.pairwise_distances_f32(np.array([[0.0], [1e10]], np.float32))
    with pytest.raises(RuntimeError, match="^knn_f32 failed$"):
        alg.knn_f32(np.array([[0.0], [np.inf]], np.float32), 1)
    with pytest.raises(RuntimeError, match="^knn_f64 failed$"):
        alg.knn_f64(np.array([[0.0], [1e300]]), 1)
    for k in (-1, 1.0, 2**64):
        with pytest.raises(TypeError):
            alg.knn_f64(np.zeros((3, 2)), k)
    with pytest.raises(TypeError):
        alg.pairwise_distances_f64("abc")
    assert alg.pairwise_distances_f32.__doc__.endswith("Compute pairwise Euclidean distance matrix (float32)\n")
    assert "Compute k-nearest neighbors (float64). Returns (distances, indices)" in alg.knn_f64.__doc__


# (call, argument named, shape, element size): results no array can hold.
# Each shape's byte size is beyond what NumPy allows (np.empty refuses it
# too); with no points the empty (0, k) result still has strides k * size.
TOO_LARGE = [
    (lambda: alg.knn_f32(np.zeros((0, 2), np.float32), 2**61), "k", (0, 2**61), 4),
    (lambda: alg.knn_f64(np.zeros((0, 2)), 2**60), "k", (0, 2**60), 8),
    (lambda: alg.knn_f64(np.zeros((0, 2)), 2**64 - 1), "k", (0, 2**64 - 1), 8),
    (lambda: alg.pairwise_distances_f64(np.zeros((2**31, 0))), "points", (2**31, 2**31), 8),
]


@pytest.mark.parametrize("call,name,shape,size", TOO_LARGE)
def test_results_no_array_can_hold_are_value_errors_naming_the_argument(call, name, shape, size):
    with pytest.raises(ValueError):
        np.empty(shape, dtype=np.float32 if size == 4 else np.float64)
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == (
        f"{name}: the result of shape ({shape[0]}, {shape[1]}) with {size}-byte elements "
        "exceeds the largest possible array"
    )


def test_largest_empty_knn_result_is_made():
    # (0, k) with k * 8 just within NumPy's limit is an ordinary empty array.
    k = (2**63 - 1) // 8
    d, i = alg.knn_f64(np.zeros((0, 2)), k)
    assert d.shape == i.shape == (0, k)
