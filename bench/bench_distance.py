"""Dense distance matrices and brute-force kNN against SciPy and scikit-learn.

Run: .venv/bin/python bench/bench_distance.py [--quick]

Same arrays, same thread count on both sides.  One thread: kelvo with
use_openmp=False, BLAS limited to one thread, n_jobs=1.  All cores: kelvo with
use_openmp=True, scikit-learn with n_jobs=-1 and its default BLAS threads
(SciPy's cdist/pdist have no threading, so they appear only in the one-thread
table).  Each time is the best of several runs.  Ratio = baseline / kelvo
(above 1: kelvo is faster).  The machine may be shared: treat small
differences as noise.

The kelvo times include the Python layer (argument checks, and the copy of
the result into a new array while the binding goes through compute()).
Library-only times, with the result written straight into fresh memory by
compute_into(), come from the C++ driver bench/distance_driver.cpp (the CMake
target distance_driver; run instructions at its top).
"""
import argparse
import os
import sys

import numpy as np
from scipy.spatial.distance import cdist, pdist, squareform

try:
    from sklearn.metrics import pairwise_distances
    from sklearn.neighbors import NearestNeighbors
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover
    print("scikit-learn and threadpoolctl are required", file=sys.stderr)
    raise

import kelvo_mapper as km
from timing import best

CORES = os.cpu_count() or 1


def dm(dtype, metric, threads):
    f = dtype == np.float32
    cfg = (km.DistanceConfigDistanceMatrixComputerF if f else km.DistanceConfigDistanceMatrixComputerD)()
    enum = km.DistanceMetricDistanceMatrixComputerF if f else km.DistanceMetricDistanceMatrixComputerD
    cfg.metric = getattr(enum, metric)
    cfg.use_openmp = threads > 1
    return (km.DistanceMatrixComputerF if f else km.DistanceMatrixComputerD)(cfg)


def knn_computer(dtype, k, threads):
    f = dtype == np.float32
    cfg = (km.KNNConfigKNNComputerF if f else km.KNNConfigKNNComputerD)()
    cfg.k = k
    cfg.use_openmp = threads > 1
    return (km.KNNComputerF if f else km.KNNComputerD)(cfg)


def row(label, base_name, t_base, t_kelvo):
    print(f"  {label:<34} {base_name:<28} {t_base * 1e3:9.1f} ms  kelvo {t_kelvo * 1e3:8.1f} ms"
          f"  ratio {t_base / t_kelvo:6.2f}x", flush=True)


def bench_matrices(n, dims, repeat):
    rng = np.random.default_rng(0)
    scipy_names = {"EUCLIDEAN": "euclidean", "MANHATTAN": "cityblock",
                   "CHEBYSHEV": "chebyshev", "COSINE": "cosine"}
    print(f"\nDense float64 matrices, n = {n}, one thread")
    for dim in dims:
        x = rng.standard_normal((n, dim))
        for metric, sname in scipy_names.items():
            comp = dm(np.float64, metric, 1)
            got = comp.compute(x, n, dim)
            want = cdist(x, x, sname)
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)
            with threadpool_limits(1):
                tk = best(lambda: comp.compute(x, n, dim), repeat)
                tc = best(lambda: cdist(x, x, sname), repeat)
                row(f"{metric.lower()} dim {dim}", "cdist", tc, tk)
                if metric == "EUCLIDEAN":
                    tp = best(lambda: squareform(pdist(x, sname)), repeat)
                    row(f"{metric.lower()} dim {dim}", "pdist+squareform", tp, tk)

    for threads in (1, CORES):
        print(f"\nDense float32 Euclidean vs sklearn pairwise_distances, n = {n}, {threads} thread(s)")
        for dim in dims:
            x = rng.standard_normal((n, dim)).astype(np.float32)
            comp = dm(np.float32, "EUCLIDEAN", threads)
            jobs = 1 if threads == 1 else -1
            with threadpool_limits(threads):
                tk = best(lambda: comp.compute(x, n, dim), repeat)
                ts = best(lambda: pairwise_distances(x, metric="euclidean", n_jobs=jobs), repeat)
            row(f"euclidean f32 dim {dim}", "pairwise_distances", ts, tk)

    print(f"\nDense float64, all {CORES} cores (kelvo) vs one-thread cdist, and scaling")
    for dim in dims:
        x = rng.standard_normal((n, dim))
        for metric, sname in scipy_names.items():
            c1 = dm(np.float64, metric, 1)
            cn = dm(np.float64, metric, CORES)
            t1 = best(lambda: c1.compute(x, n, dim), repeat)
            tn = best(lambda: cn.compute(x, n, dim), repeat)
            tc = best(lambda: cdist(x, x, sname), max(1, repeat // 2))
            row(f"{metric.lower()} dim {dim}", "cdist (1 thread)", tc, tn)
            print(f"  {'':<34} scaling 1 -> {CORES} threads: {t1 / tn:5.2f}x")


def bench_knn(n, dims, k, repeat):
    rng = np.random.default_rng(1)
    for threads in (1, CORES):
        print(f"\nkNN (k = {k}, every point against the others), n = {n}, {threads} thread(s)")
        for dtype in (np.float64, np.float32):
            for dim in dims:
                x = rng.standard_normal((n, dim)).astype(dtype)
                comp = knn_computer(dtype, k, threads)
                res = comp.compute(x, n, dim)
                nn = NearestNeighbors(n_neighbors=k, algorithm="brute",
                                      n_jobs=1 if threads == 1 else -1).fit(x)
                with threadpool_limits(threads):
                    tk = best(lambda: comp.compute(x, n, dim), repeat)
                    ts = best(lambda: nn.kneighbors(), repeat)
                dist, _ = nn.kneighbors()
                np.testing.assert_allclose(np.asarray(res.distances).reshape(n, k), dist,
                                           rtol=1e-3, atol=1e-3)
                row(f"{np.dtype(dtype).name} dim {dim}", "NearestNeighbors brute", ts, tk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer repeats")
    ap.add_argument("--only", choices=["matrix", "knn"], help="run one section")
    args = ap.parse_args()
    if args.only != "knn":
        if args.quick:
            bench_matrices(1000, [3, 32], 2)
        else:
            bench_matrices(3000, [3, 16, 64, 256], 3)
    if args.only != "matrix":
        if args.quick:
            bench_knn(2000, [3, 32], 10, 2)
        else:
            bench_knn(10000, [3, 16, 64], 10, 3)


if __name__ == "__main__":
    main()
