"""Small calls from the main thread against the same calls from another thread.

Run: .venv/bin/python bench/bench_small_calls.py [--quick] [--only knn,matrix] [--processes 3] [--calls 400]

A script calls the library from its main thread, where glibc returns freed
memory at the top of the heap to the system as soon as it exceeds its trim
threshold; other threads allocate from arenas that keep their pages.  A call
whose scratch memory is large against its work therefore pays for faulting
in fresh pages on every call on the main thread only.  This benchmark times
small calls (kNN of 8 and 100 points, k = 5, d = 2 and 3; distance matrices
of 8 and 100 points, d = 3) in float32 and float64 through every Python
entry point that reaches the searches and matrices, the exported C functions
(through ctypes, into ready buffers) included, with default settings.

Each row is measured on three sides, each in a fresh process of its own (this
file in a worker mode), --processes times (3; 1 with --quick) with the order
of the sides rotating: "main" calls from the main thread, "thread" from one
other thread (started for it), "baseline" calls the obvious outside
equivalent on the main thread (SciPy's cKDTree built and queried for kNN,
cdist for matrices; NumPy brute force where SciPy is missing).  A process
makes 20 untimed calls, then --calls timed calls (400; 150 with --quick),
each timed alone, and reports their median.  A row gives the median over the
processes of each side, main / thread (the goal: at most 1.5, marked ok or
MISSED) and main / baseline (below 1: the library is faster).  The machine
may be shared with others: the ratios come from the same run, read them
rather than the times.
"""

import argparse
import json
import os
import statistics

from timing import worker_json

HERE = os.path.abspath(__file__)
WORKER_TIMEOUT_S = 300
GOAL = 1.5

# (group, label, entry point, n, d, dtype); k = 5 for every kNN row.
ROWS = []
for _dtype in ("float64", "float32"):
    _suffix = "D" if _dtype == "float64" else "F"
    for _d in (2, 3):
        for _n in (8, 100):
            ROWS.append(("knn", f"KNNComputer{_suffix}.compute", "knn_class", _n, _d, _dtype))
for _n in (8, 100):
    ROWS.append(("knn", "KNNComputerD.compute_query", "knn_query", _n, 3, "float64"))
    ROWS.append(("knn", "kelvo_mapper.knn", "knn_mapper", _n, 3, "float32"))
    for _dtype, _s in (("float64", "f64"), ("float32", "f32")):
        ROWS.append(("knn", f"algorithms.knn_{_s}", "knn_addons", _n, 3, _dtype))
        ROWS.append(("knn", f"kelvo_knn_{_s} (ctypes)", "knn_export", _n, 3, _dtype))
for _n in (8, 100):
    for _dtype, _suffix in (("float64", "D"), ("float32", "F")):
        ROWS.append(("matrix", f"DistanceMatrixComputer{_suffix}.compute", "dm_class", _n, 3, _dtype))
        ROWS.append(("matrix", f"DistanceMatrixComputer{_suffix}.compute_pairwise", "dm_cross", _n, 3, _dtype))
    ROWS.append(("matrix", "kelvo_mapper.pairwise_distances", "dm_mapper", _n, 3, "float32"))
    for _dtype, _s in (("float64", "f64"), ("float32", "f32")):
        ROWS.append(("matrix", f"algorithms.pairwise_distances_{_s}", "dm_addons", _n, 3, _dtype))
        ROWS.append(("matrix", f"kelvo_pairwise_distances_{_s} (ctypes)", "dm_export", _n, 3, _dtype))
QUICK = {"knn_class", "dm_class"}
K = 5


# ---------------------------------------------------------------- the worker


def holding(arrays, call):
    """`call`, keeping alive the arrays it passes to the library by address."""
    call.arrays = arrays
    return call


def library_call(entry, x, n, d, dtype):
    """The timed library call of one row (its input and output prepared)."""
    import ctypes

    import numpy as np

    import kelvo_addons
    import kelvo_mapper as km

    f32 = dtype == "float32"
    if entry in ("knn_class", "knn_query"):
        cfg = (km.KNNConfigKNNComputerF if f32 else km.KNNConfigKNNComputerD)()
        cfg.k = K
        comp = (km.KNNComputerF if f32 else km.KNNComputerD)(cfg)
        if entry == "knn_class":
            return lambda: comp.compute(x, n, d)
        return lambda: comp.compute_query(x, n, x, n, d)
    if entry == "knn_mapper":
        return lambda: km.knn(x, n, d, K)
    if entry == "knn_addons":
        fn = kelvo_addons.algorithms.knn_f32 if f32 else kelvo_addons.algorithms.knn_f64
        return lambda: fn(x, K)
    if entry == "knn_export":
        fn = getattr(ctypes.CDLL(km.__file__), "kelvo_knn_f32" if f32 else "kelvo_knn_f64")
        size = ctypes.c_size_t
        fn.argtypes = [ctypes.c_void_p, size, size, size, ctypes.c_void_p, ctypes.c_void_p]
        fn.restype = None
        dist = np.zeros((n, min(K, n - 1)), dtype=dtype)
        idx = np.zeros((n, min(K, n - 1)), dtype=np.uint64)
        args = (x.ctypes.data, n, d, K, dist.ctypes.data, idx.ctypes.data)
        return holding((dist, idx), lambda: fn(*args))
    if entry in ("dm_class", "dm_cross"):
        cfg = (km.DistanceConfigDistanceMatrixComputerF if f32 else km.DistanceConfigDistanceMatrixComputerD)()
        comp = (km.DistanceMatrixComputerF if f32 else km.DistanceMatrixComputerD)(cfg)
        if entry == "dm_class":
            return lambda: comp.compute(x, n, d)
        return lambda: comp.compute_pairwise(x, n, x, n, d)
    if entry == "dm_mapper":
        return lambda: km.pairwise_distances(x, n, d)
    if entry == "dm_addons":
        fn = kelvo_addons.algorithms.pairwise_distances_f32 if f32 else kelvo_addons.algorithms.pairwise_distances_f64
        return lambda: fn(x)
    if entry == "dm_export":
        fn = getattr(
            ctypes.CDLL(km.__file__), "kelvo_pairwise_distances_f32" if f32 else "kelvo_pairwise_distances_f64"
        )
        fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
        fn.restype = None
        out = np.zeros((n, n), dtype=dtype)
        args = (x.ctypes.data, n, d, out.ctypes.data)
        return holding((out,), lambda: fn(*args))
    raise ValueError(entry)


def baseline_call(entry, x):
    """The outside equivalent of a row and its name."""
    import numpy as np

    try:
        from scipy.spatial import cKDTree
        from scipy.spatial.distance import cdist
    except ImportError:
        cKDTree = cdist = None
    if entry.startswith("knn"):
        if cKDTree is not None:
            return "cKDTree", lambda: cKDTree(x).query(x, K + 1)

        def brute_knn():
            d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
            np.fill_diagonal(d2, np.inf)
            idx = np.argsort(d2, axis=1, kind="stable")[:, :K]
            return np.sqrt(np.take_along_axis(d2, idx, axis=1)), idx

        return "NumPy brute force", brute_knn
    if cdist is not None:
        return "cdist", lambda: cdist(x, x)
    return "NumPy brute force", lambda: np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))


def worker(side, entry, n, d, dtype, calls):
    import threading
    import time

    import numpy as np

    x = np.ascontiguousarray(np.random.default_rng(0).random((n, d)).astype(dtype))
    name = None
    if side == "baseline":
        name, fn = baseline_call(entry, x)
    else:
        fn = library_call(entry, x, n, d, dtype)
    result = {}

    def run():
        for _ in range(20):
            fn()
        times = []
        for _ in range(calls):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        result["median"] = statistics.median(times)

    if side == "thread":
        t = threading.Thread(target=run)
        t.start()
        t.join()
    else:
        run()
    result["baseline"] = name
    print(json.dumps(result))


# ---------------------------------------------------------------- the driver


def run_worker(side, entry, n, d, dtype, calls):
    args = [HERE, "--worker", side, entry, str(n), str(d), dtype, str(calls)]
    return worker_json(args, f"{side} {entry}", timeout=WORKER_TIMEOUT_S)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="the class rows only, one process per side, 150 calls")
    ap.add_argument("--only", default="knn,matrix", help="groups to run: knn, matrix")
    ap.add_argument("--processes", type=int, help="fresh processes per side and row (default 3, 1 with --quick)")
    ap.add_argument("--calls", type=int, help="timed calls per process (default 400, 150 with --quick)")
    ap.add_argument("--worker", nargs=6, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        side, entry, n, d, dtype, calls = args.worker
        worker(side, entry, int(n), int(d), dtype, int(calls))
        return
    processes = args.processes or (1 if args.quick else 3)
    calls = args.calls or (150 if args.quick else 400)
    groups = set(args.only.split(","))
    rows = [r for r in ROWS if r[0] in groups and (not args.quick or r[2] in QUICK)]
    print(
        f"Small calls, default settings: median of {calls} calls per process, median over {processes} fresh "
        f"process(es) per side; k = {K}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    )
    print(
        f"{'entry point':<46} {'n':>4} {'d':>2} {'dtype':<8} {'main':>9} {'thread':>9} {'main/thr':>8}"
        f"  {'baseline':<18} {'time':>9} {'main/base':>9}"
    )
    sides = ("main", "thread", "baseline")
    missed = 0
    for _, label, entry, n, d, dtype in rows:
        times = {s: [] for s in sides}
        base_name = "-"
        for p in range(processes):
            order = sides[p % 3 :] + sides[: p % 3]
            for side in order:
                r = run_worker(side, entry, n, d, dtype, calls)
                times[side].append(r["median"])
                base_name = r["baseline"] or base_name
        med = {s: statistics.median(v) for s, v in times.items()}
        ratio = med["main"] / med["thread"]
        verdict = "ok" if ratio <= GOAL else "MISSED"
        missed += verdict != "ok"
        print(
            f"{label:<46} {n:>4} {d:>2} {dtype:<8} {med['main'] * 1e6:>7.1f}us {med['thread'] * 1e6:>7.1f}us"
            f" {ratio:>7.2f}x  {base_name:<18} {med['baseline'] * 1e6:>7.1f}us {med['main'] / med['baseline']:>8.2f}x"
            f"  {verdict}",
            flush=True,
        )
    print(f"\nmain / thread <= {GOAL}: {len(rows) - missed} of {len(rows)} rows ok")


if __name__ == "__main__":
    main()
