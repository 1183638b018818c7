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

--only exports: the exported kelvo_pairwise_distances_f32/f64 (and their
_status forms from kelvo_addons) writing into a ready buffer, against the
class and cdist on the same input; times are given as a fraction of cdist's.

--only small: default settings on small inputs, where a team of threads costs
more than it saves unless its size follows the work: dense matrices of
10^3-10^4 points and kNN (k = 10) of 10^3-10^4 points at dimensions 2 and 3,
each with use_openmp=True (the default: all cores, the team sized by the
work) against use_openmp=False (one thread), cdist and cKDTree (workers=1
and workers=-1).  "default / 1 thr" above 1 would mean the default settings
are slower than one thread.  Run it pinned (taskset -c ...) to see the rule
on fewer cores.

--knn-high: the kNN self-search on uniform data (default 10^5 x 64, k = 10,
one thread), float64 and float32, against scikit-learn's brute force; each
side runs in its own process, which reports its time and its peak memory
beyond the input (result included).  Exactness: identical indices, and
distances within 1e-6 relative of scikit-learn's (which computes them another
way).
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.spatial.distance import cdist, pdist, squareform

try:
    from sklearn.metrics import pairwise_distances
    from sklearn.neighbors import NearestNeighbors
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover
    print("scikit-learn and threadpoolctl are required", file=sys.stderr)
    raise

import kelvo_addons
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
    print(
        f"  {label:<34} {base_name:<28} {t_base * 1e3:9.1f} ms  kelvo {t_kelvo * 1e3:8.1f} ms"
        f"  ratio {t_base / t_kelvo:6.2f}x",
        flush=True,
    )


def bench_matrices(n, dims, repeat):
    rng = np.random.default_rng(0)
    scipy_names = {"EUCLIDEAN": "euclidean", "MANHATTAN": "cityblock", "CHEBYSHEV": "chebyshev", "COSINE": "cosine"}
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
                nn = NearestNeighbors(n_neighbors=k, algorithm="brute", n_jobs=1 if threads == 1 else -1).fit(x)
                with threadpool_limits(threads):
                    tk = best(lambda: comp.compute(x, n, dim), repeat)
                    ts = best(lambda: nn.kneighbors(), repeat)
                dist, _ = nn.kneighbors()
                np.testing.assert_allclose(np.asarray(res.distances).reshape(n, k), dist, rtol=1e-3, atol=1e-3)
                row(f"{np.dtype(dtype).name} dim {dim}", "NearestNeighbors brute", ts, tk)


def bench_small(repeat):
    """Default settings against one thread on small dense matrices and kNN."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(3)
    print(
        f"\nSmall inputs, default settings (all {CORES} cores, team sized by the work) vs one thread; "
        f"load average {os.getloadavg()}"
    )
    print(
        f"  {'dense matrix':<24} {'1 thread':>10} {'default':>10} {'default/1 thr':>14} {'cdist':>10} "
        f"{'cdist/default':>14}"
    )
    for dtype in (np.float32, np.float64):
        for n in (1000, 2000, 4000, 10000):
            if dtype == np.float64 and n > 4000:
                continue
            x = rng.random((n, 3)).astype(dtype)
            one, default = dm(dtype, "EUCLIDEAN", 1), dm(dtype, "EUCLIDEAN", CORES)
            reps = repeat * 5 if n <= 2000 else repeat
            t1 = best(lambda: one.compute(x, n, 3), reps)
            td = best(lambda: default.compute(x, n, 3), reps)
            tc = best(lambda: cdist(x, x), max(1, reps // 2))
            print(
                f"  {np.dtype(dtype).name + f' {n} x 3':<24} {t1 * 1e3:8.2f}ms {td * 1e3:8.2f}ms {td / t1:14.2f} "
                f"{tc * 1e3:8.2f}ms {tc / td:14.2f}",
                flush=True,
            )
    print(
        f"  {'kNN k = 10, float64':<24} {'1 thread':>10} {'default':>10} {'default/1 thr':>14} "
        f"{'cKDTree w=1':>12} {'w=-1':>10} {'w=-1/default':>13}"
    )
    for dim in (2, 3):
        for n in (1000, 3000, 10000):
            x = rng.random((n, dim))
            one, default = knn_computer(np.float64, 10, 1), knn_computer(np.float64, 10, CORES)
            reps = repeat * 5
            t1 = best(lambda: one.compute(x, n, dim), reps)
            td = best(lambda: default.compute(x, n, dim), reps)
            tk1 = best(lambda: cKDTree(x).query(x, 11, workers=1), reps)
            tka = best(lambda: cKDTree(x).query(x, 11, workers=-1), reps)
            print(
                f"  {f'{n} x {dim}':<24} {t1 * 1e3:8.2f}ms {td * 1e3:8.2f}ms {td / t1:14.2f} "
                f"{tk1 * 1e3:10.2f}ms {tka * 1e3:8.2f}ms {tka / td:13.2f}",
                flush=True,
            )


def bench_exports(n, dim, repeat):
    """The exported matrix functions into a ready buffer vs the class and cdist."""
    rng = np.random.default_rng(2)
    lib = ctypes.CDLL(km.__file__)
    addons = ctypes.CDLL(kelvo_addons.__file__)
    args = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    for threads in (1, CORES):
        print(
            f"\nExported pairwise distances, n = {n}, dim = {dim}, {threads} thread(s);"
            f" time / cdist (below 0.5: at least twice as fast)"
        )
        for dtype, suffix in ((np.float64, "f64"), (np.float32, "f32")):
            x = np.ascontiguousarray(rng.random((n, dim)).astype(dtype))
            out = np.zeros((n, n), dtype=dtype)  # ready: its pages already touched
            plain = getattr(lib, f"kelvo_pairwise_distances_{suffix}")
            plain.argtypes = args
            plain.restype = None
            status = getattr(addons, f"kelvo_pairwise_distances_{suffix}_status")
            status.argtypes = args
            status.restype = ctypes.c_int
            comp = dm(dtype, "EUCLIDEAN", threads)
            ptr_in, ptr_out = x.ctypes.data, out.ctypes.data
            with threadpool_limits(threads):
                want = np.asarray(comp.compute(x, n, dim)).reshape(n, n)
                plain(ptr_in, n, dim, ptr_out)
                same_plain = np.array_equal(out.view(np.uint8), want.view(np.uint8))
                out.fill(0)
                assert status(ptr_in, n, dim, ptr_out) == 0
                same_status = np.array_equal(out.view(np.uint8), want.view(np.uint8))
                t_plain = best(lambda: plain(ptr_in, n, dim, ptr_out), repeat)
                t_status = best(lambda: status(ptr_in, n, dim, ptr_out), repeat)
                t_class = best(lambda: comp.compute(x, n, dim), repeat)
                t_cdist = best(lambda: cdist(x, x), repeat)
            for label, t, same in (
                (f"kelvo_pairwise_distances_{suffix}", t_plain, same_plain),
                (f"kelvo_pairwise_distances_{suffix}_status", t_status, same_status),
                ("DistanceMatrixComputer.compute", t_class, True),
            ):
                bits = "same bits as the class" if same else "BITS DIFFER FROM THE CLASS"
                print(
                    f"  {label:<42} {t * 1e3:8.1f} ms  {t / t_cdist:5.2f} x cdist ({t_cdist * 1e3:.1f} ms)  {bits}",
                    flush=True,
                )


_KNN_CHILD = r"""
import json, sys, time
import numpy as np
side, n, d, k, dtype, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
if side == "kelvo":
    import kelvo_mapper as km
else:
    from sklearn.neighbors import NearestNeighbors
    from threadpoolctl import threadpool_limits
# Generated in its own precision: no temporary copy raises the peak before the call.
x = np.random.default_rng(0).random((n, d), dtype=np.dtype(dtype))
if side == "kelvo":
    f = dtype == "float32"
    cfg = (km.KNNConfigKNNComputerF if f else km.KNNConfigKNNComputerD)()
    cfg.k = k
    cfg.use_openmp = False
    comp = (km.KNNComputerF if f else km.KNNComputerD)(cfg)
    run = lambda: comp.compute(x, n, d)
else:
    threadpool_limits(1)
    nn = NearestNeighbors(n_neighbors=k, algorithm="brute", n_jobs=1).fit(x)
    run = nn.kneighbors
def vm(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) restarts from the current size
before = vm("VmRSS:")
t0 = time.perf_counter()
r = run()
t = time.perf_counter() - t0
peak = vm("VmHWM:")
if side == "kelvo":
    dist, idx = np.asarray(r.distances).reshape(n, k), np.asarray(r.indices).reshape(n, k)
else:
    dist, idx = r
np.save(path + "_dist.npy", dist)
np.save(path + "_idx.npy", idx)
print(json.dumps({"time": t, "extra_mib": max(0, peak - before) / 1024}))
"""


def bench_knn_high(n, d, k):
    """kNN self-search at high dimension, one thread: kelvo vs scikit-learn brute."""
    print(f"\nkNN self-search, n = {n}, d = {d}, k = {k}, uniform data, one thread, one process per side")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:
        for dtype in ("float64", "float32"):
            size = np.dtype(dtype).itemsize
            input_mib = n * d * size / 2**20
            result_mib = n * k * (size + 8) / 2**20
            res = {}
            for side in ("kelvo", "sklearn"):
                out = subprocess.run(
                    [sys.executable, "-c", _KNN_CHILD, side, str(n), str(d), str(k), dtype, os.path.join(tmp, side)],
                    check=True,
                    capture_output=True,
                    text=True,
                    env=env,
                )
                res[side] = json.loads(out.stdout.strip().splitlines()[-1])
            kd, ki = np.load(os.path.join(tmp, "kelvo_dist.npy")), np.load(os.path.join(tmp, "kelvo_idx.npy"))
            sd, si = np.load(os.path.join(tmp, "sklearn_dist.npy")), np.load(os.path.join(tmp, "sklearn_idx.npy"))
            same_idx = float(np.mean(ki == si))
            close = bool(np.allclose(kd, sd, rtol=1e-6 if dtype == "float64" else 1e-3, atol=0))
            tk, ts = res["kelvo"]["time"], res["sklearn"]["time"]
            print(
                f"  {dtype}: kelvo {tk:7.2f} s, peak +{res['kelvo']['extra_mib']:.0f} MiB  |  sklearn brute "
                f"{ts:7.2f} s, peak +{res['sklearn']['extra_mib']:.0f} MiB  |  kelvo / sklearn {tk / ts:5.2f}  |  "
                f"input {input_mib:.0f} MiB, result {result_mib:.0f} MiB, kelvo peak "
                f"{(input_mib + res['kelvo']['extra_mib']) / (input_mib + result_mib):4.2f} x (input + result)  |  "
                f"indices equal {same_idx:.4%}, distances close {close}",
                flush=True,
            )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer repeats")
    ap.add_argument("--only", choices=["matrix", "knn", "exports", "small"], help="run one section")
    ap.add_argument(
        "--knn-high",
        nargs="?",
        type=int,
        const=100000,
        metavar="N",
        help="only the high-dimension kNN comparison (N points, default 10^5, of dimension 64)",
    )
    args = ap.parse_args()
    if args.knn_high:
        bench_knn_high(args.knn_high, 64, 10)
        return
    if args.only in (None, "exports"):
        if args.quick:
            bench_exports(1000, 16, 3)
        else:
            bench_exports(3000, 16, 7)
    if args.only == "exports":
        return
    if args.only in (None, "small"):
        bench_small(2 if args.quick else 5)
    if args.only == "small":
        return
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
