"""Low-dimensional neighbour searches (the k-d tree behind KNNComputer, knn
and the exported knn_* functions) against a NumPy reference that sums the
per-coordinate terms in the library's order, so distances must agree bit for
bit and indices exactly, ties included."""

import numpy as np
import pytest

import kelvo_addons
import kelvo_mapper as km

SHAPES = ["uniform", "clustered", "lattice", "identical", "ten values", "flat coordinate", "huge", "tiny"]


def _safe_limit(dtype, dim):
    square = 18446743523953729536.0 if dtype == np.float32 else 2.0**512 - 2.0**458
    return 0.5 * np.sqrt(square / dim)


def _cloud(shape, n, dim, dtype, seed, outside=False):
    rng = np.random.default_rng(seed)
    u = rng.uniform(-1.0, 1.0, (n, dim))
    if shape == "uniform":
        x = 10 * u
    elif shape == "clustered":
        centres = rng.uniform(-10, 10, (4, dim))
        x = centres[np.arange(n) % 4] + rng.normal(0, 0.2, (n, dim))
    elif shape == "lattice":
        x = np.floor((u + 1) * 3)
    elif shape == "identical":
        x = np.repeat(rng.uniform(-10, 10, (1, dim)), n, axis=0)
    elif shape == "ten values":
        x = rng.uniform(-10, 10, (10, dim))[rng.integers(0, 10, n)]
    elif shape == "flat coordinate":
        x = 10 * u
        x[:, 0] = 3.25
    elif shape == "huge":
        x = (u + 1) / 2 * (0.99 * _safe_limit(dtype, dim))
    else:  # tiny: squares of differences are subnormal or round to 0
        x = u * 4 * np.sqrt(np.finfo(dtype).tiny)
    if outside:
        if shape == "huge":
            x = -x
        else:
            shift = 30.0 if shape != "tiny" else 3 * np.abs(x).max() + np.finfo(dtype).tiny
            x = x + np.where((np.arange(n)[:, None] + np.arange(dim)) % 2 == 0, shift, -shift)
    return np.ascontiguousarray(x.astype(dtype))


def _reference(refs, queries, metric, exclude_self):
    """Every candidate of every row as (distance, index), sorted by distance,
    then index; the first k columns are the expected rows for k."""
    s = np.zeros((len(queries), len(refs)), refs.dtype)
    for d in range(refs.shape[1]):
        diff = queries[:, None, d] - refs[None, :, d]
        s = s + (np.abs(diff) if metric == "MANHATTAN" else diff * diff)
    dist = s if metric == "MANHATTAN" else np.sqrt(s)
    index = np.broadcast_to(np.arange(len(refs)), dist.shape)
    if exclude_self:
        keep = ~np.eye(len(refs), dtype=bool)
        dist = dist[keep].reshape(len(refs), -1)
        index = index[keep].reshape(len(refs), -1)
    order = np.lexsort((index, dist), axis=1)
    return np.take_along_axis(dist, order, 1), np.take_along_axis(index, order, 1)


def _computer(p, k, metric, use_openmp=True):
    cfg = getattr(km, "KNNConfigKNNComputer" + p)()
    cfg.k = k
    cfg.metric = getattr(getattr(km, "KNNMetricKNNComputer" + p), metric)
    cfg.use_openmp = use_openmp
    return getattr(km, "KNNComputer" + p)(cfg)


def _same(got, want, k):
    dist, idx = got
    ref_d, ref_i = want[0][:, :k], want[1][:, :k]
    assert dist.shape == ref_d.shape
    assert np.array_equal(idx.astype(np.int64), ref_i)
    assert np.array_equal(dist.view(f"u{dist.itemsize}"), ref_d.view(f"u{ref_d.itemsize}"))


@pytest.mark.parametrize("p,dtype", [("F", np.float32), ("D", np.float64)])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("metric", ["EUCLIDEAN", "MANHATTAN"])
def test_self_and_query_searches_match_reference(p, dtype, shape, metric):
    n = 600
    for dim in (1, 3, 8):
        pts = _cloud(shape, n, dim, dtype, seed=dim)
        want = _reference(pts, pts, metric, True)
        inside = _cloud(shape, 200, dim, dtype, seed=100 + dim)
        outside = _cloud(shape, 200, dim, dtype, seed=200 + dim, outside=True)
        want_in = _reference(pts, inside, metric, False)
        want_out = _reference(pts, outside, metric, False)
        # k = 10 on one thread and on all; k = 1 and k > n on one.
        for k, use_openmp in ((10, False), (10, True), (1, False), (n + 3, False)):
            comp = _computer(p, k, metric, use_openmp)
            _same(comp.compute(pts, n, dim).to_numpy(), want, k)
            _same(comp.compute_query(pts, n, inside, 200, dim).to_numpy(), want_in, k)
            _same(comp.compute_query(pts, n, outside, 200, dim).to_numpy(), want_out, k)


@pytest.mark.parametrize("shape", ["uniform", "lattice", "ten values", "identical"])
def test_module_knn_and_exported_functions_match_reference(shape):
    n, dim, k = 2000, 3, 10
    for dtype, fn in ((np.float32, kelvo_addons.algorithms.knn_f32), (np.float64, kelvo_addons.algorithms.knn_f64)):
        pts = _cloud(shape, n, dim, dtype, seed=9)
        want = _reference(pts, pts, "EUCLIDEAN", True)
        _same(fn(pts, k), want, k)
        if dtype == np.float32:
            _same(km.knn(pts, n, dim, k), want, k)
