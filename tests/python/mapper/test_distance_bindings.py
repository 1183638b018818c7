"""DistanceMatrixComputerF / DistanceMatrixComputerD against NumPy references."""

import numpy as np
import pytest

import kelvo_mapper as km

PRECISIONS = [("F", np.float32, 2e-5), ("D", np.float64, 1e-12)]


def _ref(a, b, metric):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    diff = a[:, None, :] - b[None, :, :]
    if metric == "EUCLIDEAN":
        return np.sqrt((diff**2).sum(-1))
    if metric == "MANHATTAN":
        return np.abs(diff).sum(-1)
    if metric == "CHEBYSHEV":
        return np.abs(diff).max(-1)
    na = np.linalg.norm(a, axis=1)[:, None]
    nb = np.linalg.norm(b, axis=1)[None, :]
    with np.errstate(invalid="ignore", divide="ignore"):
        s = (a @ b.T) / (na * nb)
    return np.where((na == 0) | (nb == 0), 1.0, 1.0 - np.clip(s, -1.0, 1.0))


def _make(p, metric=None, **fields):
    cfg = getattr(km, "DistanceConfigDistanceMatrixComputer" + p)()
    if metric is not None:
        cfg.metric = getattr(getattr(km, "DistanceMetricDistanceMatrixComputer" + p), metric)
    for name, value in fields.items():
        setattr(cfg, name, value)
    return getattr(km, "DistanceMatrixComputer" + p)(cfg)


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
@pytest.mark.parametrize("metric", ["EUCLIDEAN", "MANHATTAN", "COSINE", "CHEBYSHEV"])
def test_matrices_match_numpy(p, dtype, tol, metric):
    rng = np.random.default_rng(7)
    pts = rng.normal(size=(33, 6)).astype(dtype)
    other = rng.normal(size=(5, 6)).astype(dtype)
    dm = _make(p, metric)
    full = dm.compute(pts, 33, 6)
    assert full.dtype == dtype and full.shape == (33, 33) and full.flags.c_contiguous
    expected = _ref(pts, pts, metric)
    np.fill_diagonal(expected, 0.0)
    np.testing.assert_allclose(full, expected, rtol=tol, atol=tol)
    assert np.array_equal(full, full.T)
    cross = dm.compute_pairwise(pts, 33, other, 5, 6)
    assert cross.dtype == dtype and cross.shape == (33, 5)
    np.testing.assert_allclose(cross, _ref(pts, other, metric), rtol=tol, atol=tol)


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_hand_computed_values(p, dtype, tol):
    a = np.array([[0.0, 0.0]], dtype)
    b = np.array([[3.0, -4.0]], dtype)
    for metric, value in (("EUCLIDEAN", 5.0), ("MANHATTAN", 7.0), ("CHEBYSHEV", 4.0)):
        assert _make(p, metric).compute_pairwise(a, 1, b, 1, 2)[0, 0] == value
    # Cosine: a zero row is at distance 1 from every other point, 0 from itself.
    pts = np.array([[0.0, 0.0], [1.0, 0.0], [-2.0, 0.0], [3.0, 0.0]], dtype)
    cos = _make(p, "COSINE").compute(pts, 4, 2)
    assert cos[0].tolist() == [0.0, 1.0, 1.0, 1.0] and cos[:, 0].tolist() == [0.0, 1.0, 1.0, 1.0]
    assert cos[1, 2] == 2.0 and cos[1, 3] == 0.0


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_paths_agree(p, dtype, tol):
    pts = np.random.default_rng(4).normal(size=(5, 3)).astype(dtype)
    default = _make(p).compute(pts, 5, 3)
    for fields in (
        {"use_simd": False, "block_size": 2},
        {"use_simd": False, "block_size": 0},
        {"use_simd": False, "block_size": 99},
        {"use_openmp": False},
        {"block_size": 1},
    ):
        assert np.array_equal(_make(p, **fields).compute(pts, 5, 3), default), fields
    # An unnamed metric value computes the Euclidean matrix.
    enum = getattr(km, "DistanceMetricDistanceMatrixComputer" + p)
    cfg = getattr(km, "DistanceConfigDistanceMatrixComputer" + p)()
    cfg.metric = enum(7)
    np.testing.assert_allclose(
        getattr(km, "DistanceMatrixComputer" + p)(cfg).compute(pts, 5, 3), default, rtol=tol, atol=tol
    )


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_shapes_and_layout(p, dtype, tol):
    dm = _make(p)
    one = dm.compute(np.array([2.0, 3.0], dtype), 1, 2)
    assert one.shape == (1, 1) and one[0, 0] == 0
    a = np.array([[0.0], [10.0]], dtype)
    b = np.array([[1.0], [2.0], [4.0]], dtype)
    cross = dm.compute_pairwise(a, 2, b, 3, 1)
    assert cross.shape == (2, 3)
    assert cross.tolist() == [[1.0, 2.0, 4.0], [9.0, 8.0, 6.0]]
    # Flat and 2-D input agree; returned arrays are fresh and writable.
    pts = np.random.default_rng(5).normal(size=(4, 3)).astype(dtype)
    first = dm.compute(pts, 4, 3)
    first[:] = -1
    assert np.array_equal(dm.compute(pts.ravel(), 4, 3), dm.compute(pts, 4, 3))
    assert (dm.compute(pts, 4, 3) >= 0).all()


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_library_range_check_reaches_python(p, dtype, tol):
    big = 3e9 if p == "F" else 1e80
    with pytest.raises(ValueError, match="^points values exceed safe distance range$"):
        _make(p).compute(np.array([[big], [0.0]], dtype), 2, 1)
    with pytest.raises(ValueError, match="^set_b values exceed safe distance range$"):
        _make(p).compute_pairwise(np.zeros((1, 1), dtype), 1, np.array([[big]], dtype), 1, 1)


def test_signatures_and_docstrings():
    assert "Compute full distance matrix" in km.DistanceMatrixComputerF.compute.__doc__
    doc = km.DistanceMatrixComputerD.compute_pairwise.__doc__
    for name in ("set_a", "n_a", "set_b", "n_b", "dim", "float64"):
        assert name in doc
    out = km.DistanceMatrixComputerF().compute_pairwise(
        set_b=np.zeros((2, 2)), n_b=2, set_a=np.ones((1, 2)), n_a=1, dim=2
    )
    assert out.shape == (1, 2)
