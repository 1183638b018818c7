"""KNNComputerF / KNNComputerD: results, result objects and NumPy views."""

import numpy as np
import pytest

import kelvo_mapper as km

PRECISIONS = [("F", np.float32, 2e-5), ("D", np.float64, 1e-12)]


def _make(p, k=None, metric=None):
    cfg = getattr(km, "KNNConfigKNNComputer" + p)()
    if k is not None:
        cfg.k = k
    if metric is not None:
        cfg.metric = getattr(getattr(km, "KNNMetricKNNComputer" + p), metric)
    return getattr(km, "KNNComputer" + p)(cfg)


def _dist(a, b, metric):
    a = np.asarray(a, np.float64)[:, None, :]
    b = np.asarray(b, np.float64)[None, :, :]
    if metric == "MANHATTAN":
        return np.abs(a - b).sum(-1)
    if metric == "COSINE":
        s = (a * b).sum(-1) / np.sqrt((a * a).sum(-1) * (b * b).sum(-1))
        return 1.0 - np.clip(s, -1.0, 1.0)
    return np.sqrt(((a - b) ** 2).sum(-1))


def _reference(d, k, exclude_self):
    d = d.copy()
    if exclude_self:
        np.fill_diagonal(d, np.inf)
    k_eff = min(k, d.shape[1] - (1 if exclude_self else 0))
    idx = np.argsort(d, axis=1, kind="stable")[:, :k_eff]
    return np.take_along_axis(d, idx, axis=1), idx


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
@pytest.mark.parametrize("metric", ["EUCLIDEAN", "MANHATTAN", "COSINE"])
def test_compute_matches_numpy(p, dtype, tol, metric):
    pts = np.random.default_rng(11).normal(size=(40, 4)).astype(dtype)
    res = _make(p, k=6, metric=metric).compute(pts, 40, 4)
    assert (res.n_points, res.k) == (40, 6)
    dist, idx = res.to_numpy()
    assert dist.dtype == dtype and idx.dtype == np.uint64
    assert dist.shape == idx.shape == (40, 6)
    full = _dist(pts, pts, metric)
    ref_d, ref_i = _reference(full, 6, exclude_self=True)
    np.testing.assert_allclose(dist, ref_d, rtol=tol, atol=tol)
    rows = np.arange(40)[:, None]
    np.testing.assert_allclose(full[rows, idx.astype(np.int64)], dist, rtol=tol, atol=tol)
    assert (idx.astype(np.int64) == ref_i).mean() > 0.95
    if p == "D":
        assert np.array_equal(idx, ref_i)


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_compute_query_matches_numpy(p, dtype, tol):
    rng = np.random.default_rng(12)
    ref = rng.normal(size=(10, 3)).astype(dtype)
    qry = np.vstack([rng.normal(size=(2, 3)), ref[1:2]]).astype(dtype)
    res = _make(p).compute_query(ref, 10, qry, 3, 3)
    assert (res.n_points, res.k) == (3, 5)
    dist, idx = res.to_numpy()
    assert dist.shape == idx.shape == (3, 5)
    ref_d, ref_i = _reference(_dist(qry, ref, "EUCLIDEAN"), 5, exclude_self=False)
    np.testing.assert_allclose(dist, ref_d, rtol=tol, atol=tol)
    assert np.array_equal(idx, ref_i)
    assert idx[2, 0] == 1 and dist[2, 0] == 0  # the query equal to reference row 1
    # k larger than the reference set: every reference row, nothing excluded.
    small = _make(p).compute_query(ref[:2], 2, qry, 3, 3)
    assert small.k == 2 and sorted(small.indices[:2]) == [0, 1]


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_effective_k(p, dtype, tol):
    pts = np.random.default_rng(13).normal(size=(4, 2)).astype(dtype)
    for k, expected in ((0, 0), (1, 1), (3, 3), (4, 3), (100, 3)):
        res = _make(p, k=k).compute(pts, 4, 2)
        assert res.k == expected and res.n_points == 4
        d, i = res.to_numpy()
        assert d.shape == i.shape == (4, expected)
        assert len(res.distances) == len(res.indices) == 4 * expected
    single = _make(p, k=5).compute(pts[:1], 1, 2)
    assert (single.n_points, single.k, single.distances, single.indices) == (1, 0, [], [])
    assert [a.shape for a in single.to_numpy()] == [(1, 0), (1, 0)]


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_hand_computed_neighbours_and_ties(p, dtype, tol):
    line = np.array([0.0, 1.0, 3.0], dtype)
    res = _make(p, k=1).compute(line, 3, 1)
    assert res.indices == [1, 0, 1] and res.distances == [1.0, 1.0, 2.0]
    tie = _make(p, k=1).compute(np.array([0.0, 1.0, -1.0], dtype), 3, 1)
    assert tie.indices == [1, 0, 0]
    # A zero point under COSINE: distance 1 to every non-zero point.
    cos = _make(p, k=2, metric="COSINE").compute(np.array([[0, 0], [1, 0], [0, 2]], dtype), 3, 2)
    assert cos.distances[:2] == [1.0, 1.0] and cos.indices[:2] == [1, 2]


@pytest.mark.parametrize("p,dtype,tol", PRECISIONS)
def test_result_views_are_independent_copies(p, dtype, tol):
    pts = np.random.default_rng(14).normal(size=(6, 3)).astype(dtype)
    res = _make(p, k=2).compute(pts, 6, 3)
    lst = res.distances
    assert isinstance(lst, list) and all(type(x) is float for x in lst)
    assert all(type(x) is int for x in res.indices)
    lst[0] = -5.0
    d, i = res.to_numpy()
    assert d.flags.c_contiguous and d.flags.owndata and d.flags.writeable
    assert d.ravel().tolist() == res.distances and res.distances[0] != -5.0
    d[:] = -1
    i[:] = 99
    assert res.distances == _make(p, k=2).compute(pts, 6, 3).distances
    assert res.indices != [99] * 12
    d2, _ = res.to_numpy()
    assert d2 is not d and (d2 >= 0).all()
    if p == "F":  # float32 values widened exactly
        assert res.distances == [float(x) for x in d2.ravel()]


def test_result_class_has_no_constructor_and_results_have_their_precision():
    for p in "FD":
        with pytest.raises(TypeError):
            getattr(km, "KNNResultKNNComputer" + p)()
        res = getattr(km, "KNNComputer" + p)().compute(np.zeros((3, 1)), 3, 1)
        assert type(res) is getattr(km, "KNNResultKNNComputer" + p)
    for attr in ("distances", "indices", "n_points", "k"):
        with pytest.raises(AttributeError):
            setattr(res, attr, 1)
    assert "Compute k-NN for all points" in km.KNNComputerF.compute.__doc__


def test_openmp_and_metric_values():
    pts = np.random.default_rng(15).normal(size=(30, 3))
    cfg = km.KNNConfigKNNComputerD()
    cfg.use_openmp = False
    serial = km.KNNComputerD(cfg).compute(pts, 30, 3)
    parallel = km.KNNComputerD().compute(pts, 30, 3)
    assert serial.distances == parallel.distances and serial.indices == parallel.indices
    cfg.metric = km.KNNMetricKNNComputerD(7)  # unnamed: Euclidean
    assert km.KNNComputerD(cfg).compute(pts, 30, 3).indices == parallel.indices
