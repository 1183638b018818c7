"""kelvo_mapper: the two convenience functions pairwise_distances and knn."""

import numpy as np
import pytest

import kelvo_mapper as km


def _cloud(n, d, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d)).astype(np.float32)


def _reference_distances(points):
    p = np.asarray(points, dtype=np.float64)
    return np.sqrt(((p[:, None, :] - p[None, :, :]) ** 2).sum(-1))


def test_pairwise_distances_matches_numpy():
    pts = _cloud(40, 5)
    out = km.pairwise_distances(pts, 40, 5)
    assert out.dtype == np.float32 and out.shape == (40, 40) and out.flags.c_contiguous
    np.testing.assert_allclose(out, _reference_distances(pts), rtol=1e-5, atol=1e-5)
    assert np.array_equal(out, out.T) and not np.diag(out).any()
    # Keywords work and the flat form gives the same matrix.
    flat = km.pairwise_distances(points=pts.ravel(), n_points=40, dim=5)
    assert np.array_equal(flat, out)


def test_pairwise_distances_single_point_and_empty():
    out = km.pairwise_distances(np.array([[1.5, -2.0]], dtype=np.float32), 1, 2)
    assert out.shape == (1, 1) and out.dtype == np.float32 and out[0, 0] == 0
    with pytest.raises(ValueError, match="^points row count must be positive$"):
        km.pairwise_distances(np.zeros((0, 2), np.float32), 0, 2)


def test_pairwise_distances_rounds_float64_to_float32_first():
    pts64 = np.array([[0.1, 1e-9], [0.3 + 1e-12, 0.7]], dtype=np.float64)
    out = km.pairwise_distances(pts64, 2, 2)
    assert out.dtype == np.float32
    assert np.array_equal(out, km.pairwise_distances(pts64.astype(np.float32), 2, 2))


def _reference_knn(points, k):
    d = _reference_distances(points)
    n = len(points)
    np.fill_diagonal(d, np.inf)
    k_eff = min(k, n - 1)
    # Ascending distance, ties by the smaller index (stable sort over indices).
    idx = np.argsort(d, axis=1, kind="stable")[:, :k_eff]
    return np.take_along_axis(d, idx, axis=1), idx


def _assert_knn_matches(dist, idx, points, k):
    ref_d, ref_i = _reference_knn(points, k)
    assert dist.shape == idx.shape == ref_d.shape
    np.testing.assert_allclose(dist, ref_d, rtol=1e-5, atol=1e-5)
    # Each listed neighbour is at the listed distance (robust to float32
    # near-ties), never the point itself, and rows ascend.
    full = _reference_distances(points)
    rows = np.arange(len(points))[:, None]
    np.testing.assert_allclose(full[rows, idx], dist, rtol=1e-5, atol=1e-5)
    assert not (idx == rows).any()
    assert (np.diff(dist, axis=1) >= 0).all()
    # Away from float32 near-ties the indices equal the reference.
    assert (idx == ref_i).mean() > 0.95


@pytest.mark.parametrize("n,d,k", [(50, 3, 5), (30, 7, 1), (6, 2, 10)])
def test_knn_matches_numpy(n, d, k):
    pts = _cloud(n, d, seed=n)
    dist, idx = km.knn(pts, n, d, k)
    assert dist.dtype == np.float32 and idx.dtype == np.uint64
    assert dist.flags.c_contiguous and idx.flags.c_contiguous
    _assert_knn_matches(dist, idx.astype(np.int64), pts, k)


def test_knn_shapes_at_the_edges():
    pts = _cloud(4, 2)
    cases = [
        (km.knn(pts[:1], 1, 2), (1, 0)),  # a single point has no neighbour
        (km.knn(pts, 4, 2, 0), (4, 0)),  # k = 0
        (km.knn(pts, 4, 2, 4), (4, 3)),  # k >= n: n - 1 columns
        (km.knn(pts, 4, 2, 2**64 - 1), (4, 3)),
        (km.knn(pts, 4, 2), (4, 3)),  # default k = 5
        (km.knn(points=pts, n_points=4, dim=2, k=2), (4, 2)),
    ]
    for (dist, idx), shape in cases:
        assert dist.shape == idx.shape == shape
        assert dist.dtype == np.float32 and idx.dtype == np.uint64


def test_knn_tie_break_by_smaller_index():
    dist, idx = km.knn(np.array([0.0, 1.0, -1.0], np.float32), 3, 1, 1)
    assert idx[:, 0].tolist() == [1, 0, 0]
    assert dist[:, 0].tolist() == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("bad", [-1, 2.0, 2**64, "3", None])
def test_knn_count_arguments_must_be_unsigned_ints(bad):
    pts = _cloud(4, 2)
    with pytest.raises(TypeError):
        km.knn(pts, 4, 2, bad)
    with pytest.raises(TypeError):
        km.pairwise_distances(pts, bad, 2)


def test_count_arguments_accept_index_objects():
    out = km.pairwise_distances(_cloud(3, 2), np.uint8(3), np.int64(2))
    assert out.shape == (3, 3)
