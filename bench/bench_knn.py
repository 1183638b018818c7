"""k nearest neighbours of every point of a cloud: kelvo against SciPy's
cKDTree and scikit-learn's NearestNeighbors (`auto` and `brute`).

Run: .venv/bin/python bench/bench_knn.py [--quick] [--sizes 10000,100000]
     [--dims 2,3,8,64] [--threads 1,all] [--cap 60] [--repeat 3]
     [--shapes uniform,duplicates,lattice,far] (without --shapes: all four)

Every call runs in a fresh interpreter of its own, one side at a time, on
the same float64 data (uniform in the unit cube, seeded; the duplicates rows,
at dimensions 3 and 8, hold 10 distinct points repeated; the lattice rows, at
dimensions 2 and 3, random integer points about one per cell of a cube of n
cells, so copies and exact ties abound; the far rows, at dimension 64, the
unit cube shrunk 1000 times and moved to 10^4 from the origin, a cloud whose
pairs no estimate |a|^2 + |b|^2 - 2 a.b can separate, so that kelvo measures
every pair, at k = 10 and k = 64).  Each side is asked for the k = 10
nearest other points of every point: kelvo by KNNComputerD.compute (the
point is never listed), cKDTree by query(x, k + 1) with the tree built in
the timed call, scikit-learn by fit(x).kneighbors() (which leaves the point
out itself).  One thread: kelvo with use_openmp=False, cKDTree workers=1,
scikit-learn n_jobs=1 with its BLAS limited to one thread, and the child
pinned to one core (--cpu); all threads: use_openmp=True, workers=-1,
n_jobs=-1, no pinning.  Times are the best of --repeat calls (one call above
10^5 points or when a call takes 5 s); a call still running after --cap seconds is stopped and shown
as "> cap", and so is a call whose time, extrapolated from the previous
size (quadratically for brute force, at 16 dimensions and more and on
duplicates, else as n^1.2), would exceed the cap.

Memory: the child's peak resident size during its first call minus its size
before it (/proc/self/clear_refs resets the peak), so input generation and
imports are left out and the result arrays are counted.  For kelvo the
ratio (input + added) / (input + result) is printed (target <= 1.5).

Exactness: kelvo's rows against each peer's.  "same" counts rows with
identical indices; a row that differs only where the two sides' distances
agree to 1e-6 (ties, or rounding of scikit-learn's brute force, which
expands |x - y|^2) counts as "tie"; any other row is "DIFF" (on the far rows
that expansion cancels most digits of scikit-learn's brute-force distances).
Ratios are peer time / kelvo time (above 1: kelvo faster).  The machine may be shared:
the load average is printed at the start and end.

--memory [--sizes 1000000,10000000] [--k 10] [--threads 1,all]: peak memory
of each kNN entry point at d = 3 instead of the timing tables, measured as
above (peak during the call minus the size before it, in a fresh child) and
printed as (input + added) / (input + result): kelvo_mapper.knn (float32
input, its own precision), kelvo_addons.algorithms.knn_f32 and knn_f64,
KNNComputerD.compute, and KNNComputerD.compute followed by to_numpy() while
the result object is still held (to_numpy copies the result once more).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

CHILD = textwrap.dedent(
    """
    import json, os, sys, time
    import numpy as np

    side, n, dim, k, threads, repeat, shape, out = sys.argv[1:9]
    n, dim, k, threads, repeat = int(n), int(dim), int(k), int(threads), int(repeat)


    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024


    def cloud(n):
        rng = np.random.default_rng(12345 + dim)
        if shape == "duplicates":
            return np.ascontiguousarray(rng.random((10, dim))[np.arange(n) % 10])
        if shape == "lattice":
            # Integer points, about one per cell of a cube of n cells: copies
            # and many exactly equal distances.
            return np.floor(rng.random((n, dim)) * round(n ** (1 / dim)))
        if shape.startswith("far"):
            # A small spread far from the origin: the squared norms dwarf
            # the squared distances.
            return 1e4 + rng.random((n, dim)) / 1000
        return rng.random((n, dim))


    x = cloud(n)
    if side == "kelvo":
        import kelvo_mapper as km

        cfg = km.KNNConfigKNNComputerD()
        cfg.k = k
        cfg.use_openmp = threads > 1
        comp = km.KNNComputerD(cfg)

        def call(x):
            r = comp.compute(x, len(x), dim)
            return r

        def arrays(r):
            return r.to_numpy()
    elif side == "ckdtree":
        from scipy.spatial import cKDTree

        def call(x):
            return cKDTree(x).query(x, k + 1, workers=1 if threads == 1 else -1), len(x)

        def arrays(r):
            (d, i), m = r
            # Drop each point from its own row (it need not come first when
            # it has copies); rows without it lose their last column.
            rows = np.arange(m)[:, None]
            own = i == rows
            has = own.any(axis=1)
            keep = ~own
            keep[~has, -1] = False
            return d[keep].reshape(m, k), i[keep].reshape(m, k)
    else:
        from sklearn.neighbors import NearestNeighbors
        from threadpoolctl import threadpool_limits

        algo = side.split("_")[1]

        def call(x):
            nn = NearestNeighbors(n_neighbors=k, algorithm=algo, n_jobs=1 if threads == 1 else -1).fit(x)
            if threads == 1:
                with threadpool_limits(1):
                    return nn.kneighbors()
            return nn.kneighbors()

        def arrays(r):
            return r

    # Imports, the full thread team and kernels ready (fewer points where
    # every pair is measured: the quadratic warm-up would outlast the call).
    call(cloud(20000 if dim <= 8 else 2000))
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size restarts from the current one
    t0 = time.perf_counter()
    r = call(x)
    best = time.perf_counter() - t0
    peak = status("VmHWM")
    d, i = arrays(r)
    del r
    for _ in range(repeat - 1 if best < 5 else 0):
        t0 = time.perf_counter()
        call(x)
        best = min(best, time.perf_counter() - t0)
    np.save(out + ".d.npy", np.asarray(d, np.float64))
    np.save(out + ".i.npy", np.asarray(i, np.int64))
    print(json.dumps({"time": best, "added": peak - before, "input": x.nbytes}))
    """
)

MEMORY_CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np

    entry, n, k, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    dim = 3


    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024


    import kelvo_addons
    import kelvo_mapper as km

    dtype = np.float32 if entry in ("km.knn", "algorithms.knn_f32") else np.float64
    if entry == "km.knn":
        def call(x):
            return km.knn(x, len(x), dim, k)
    elif entry.startswith("algorithms."):
        fn = getattr(kelvo_addons.algorithms, entry.split(".")[1])

        def call(x):
            return fn(x, k)
    else:
        cfg = km.KNNConfigKNNComputerD()
        cfg.k = k
        cfg.use_openmp = threads > 1
        comp = km.KNNComputerD(cfg)
        if entry == "compute":
            def call(x):
                return comp.compute(x, len(x), dim)
        else:
            def call(x):
                r = comp.compute(x, len(x), dim)
                return r, r.to_numpy()

    call(np.random.default_rng(1).random((20000, dim)).astype(dtype))  # kernels and threads ready
    x = np.random.default_rng(12345 + dim).random((n, dim)).astype(dtype)
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size restarts from the current one
    r = call(x)
    peak = status("VmHWM")
    result = n * k * (np.dtype(dtype).itemsize + 8)
    print(json.dumps({"added": peak - before, "input": x.nbytes, "result": result}))
    """
)

MEMORY_ENTRIES = ["km.knn", "algorithms.knn_f32", "algorithms.knn_f64", "compute", "compute+to_numpy"]
MEMORY_LABELS = {
    "km.knn": "kelvo_mapper.knn (float32)",
    "algorithms.knn_f32": "algorithms.knn_f32",
    "algorithms.knn_f64": "algorithms.knn_f64",
    "compute": "KNNComputerD.compute",
    "compute+to_numpy": "KNNComputerD.compute + to_numpy",
}


def memory_table(sizes, k, threads_list, cpu):
    """Peak memory of every kNN entry point against input + result."""
    print(
        f"k = {k}, d = 3, uniform points; peak = (input + added) / (input + result); "
        f"load average {os.getloadavg()}",
        flush=True,
    )
    print(
        f"{'entry point':<32} {'n':>9} {'thr':>3} | {'input MB':>9} {'result MB':>9} {'added MB':>9} {'peak':>6}",
        flush=True,
    )
    for threads in threads_list:
        for entry in MEMORY_ENTRIES:
            for n in sizes:
                cmd = [sys.executable, "-c", MEMORY_CHILD, entry, str(n), str(k), str(threads)]
                env = dict(os.environ)
                if threads == 1:
                    cmd = ["taskset", "-c", str(cpu)] + cmd
                    env["OMP_NUM_THREADS"] = "1"
                proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
                if proc.returncode != 0:
                    print(proc.stderr[-2000:], file=sys.stderr)
                    continue
                res = json.loads(proc.stdout.strip().splitlines()[-1])
                ratio = (res["input"] + res["added"]) / (res["input"] + res["result"])
                print(
                    f"{MEMORY_LABELS[entry]:<32} {n:>9} {threads:>3} | {res['input'] / 2**20:9.0f} "
                    f"{res['result'] / 2**20:9.0f} {res['added'] / 2**20:9.0f} {ratio:6.2f}",
                    flush=True,
                )
    print(f"load average at the end {os.getloadavg()}")


SIDES = ["kelvo", "ckdtree", "sk_auto", "sk_brute"]
LABELS = {"kelvo": "kelvo", "ckdtree": "cKDTree", "sk_auto": "sklearn auto", "sk_brute": "sklearn brute"}


def run_side(side, n, dim, k, threads, repeat, shape, cap, cpu, tmp):
    out = os.path.join(tmp, f"{side}")
    cmd = [sys.executable, "-c", CHILD, side, str(n), str(dim), str(k), str(threads), str(repeat), shape, out]
    env = dict(os.environ)
    if threads == 1:
        cmd = ["taskset", "-c", str(cpu)] + cmd
        env["OMP_NUM_THREADS"] = "1"
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=cap, env=env)
    except subprocess.TimeoutExpired:
        return None
    if proc.returncode != 0:
        print(proc.stderr[-2000:], file=sys.stderr)
        return None
    res = json.loads(proc.stdout.strip().splitlines()[-1])
    res["d"] = np.load(out + ".d.npy")
    res["i"] = np.load(out + ".i.npy")
    os.remove(out + ".d.npy")
    os.remove(out + ".i.npy")
    return res


def compare(ours, peer):
    """(same rows, rows differing only at near-equal distances, other rows)."""
    same_rows = (ours["i"] == peer["i"]).all(axis=1)
    close = np.isclose(ours["d"], peer["d"], rtol=1e-6, atol=1e-12).all(axis=1)
    same = int(same_rows.sum())
    tie = int((~same_rows & close).sum())
    return same, tie, len(same_rows) - same - tie


def fmt_time(res, cap):
    if res is None:
        return f"> {cap:.0f} s"
    if res["time"] < 0.1:
        return f"{res['time'] * 1e3:.2f} ms"  # small calls in milliseconds, so that their digits show
    return f"{res['time']:.3f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="sizes 10^4 and 10^5, dimensions 2, 3, 8")
    ap.add_argument("--sizes", default=None, help="comma-separated point counts (default 10^3,10^4,10^5,10^6)")
    ap.add_argument("--dims", default=None, help="comma-separated dimensions (default 2,3,8,64)")
    ap.add_argument("--threads", default=None, help="comma-separated: 1 and/or 'all' (default both)")
    ap.add_argument("--sides", default=",".join(SIDES), help="comma-separated subset of " + ",".join(SIDES))
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--cap", type=float, default=60.0, help="seconds before a call is stopped")
    ap.add_argument("--repeat", type=int, default=3, help="calls per side (sizes up to 10^5)")
    ap.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1, help="core for one-thread runs")
    ap.add_argument(
        "--shapes",
        default="uniform,duplicates,lattice",
        help="comma-separated subset of uniform, duplicates (at d = 3, 8), lattice (at d = 2, 3)",
    )
    ap.add_argument(
        "--memory",
        action="store_true",
        help="peak memory of every kNN entry point at d = 3 instead of the timing tables",
    )
    args = ap.parse_args()
    if args.memory:
        threads_list = [(os.cpu_count() or 1) if t == "all" else int(t) for t in (args.threads or "all").split(",")]
        memory_table([int(s) for s in (args.sizes or "1000000,10000000").split(",")], args.k, threads_list, args.cpu)
        return
    sizes = [int(s) for s in (args.sizes or ("10000,100000" if args.quick else "10000,100000,1000000")).split(",")]
    dims = [int(s) for s in (args.dims or ("2,3,8" if args.quick else "2,3,8,64")).split(",")]
    if args.sizes is None:
        sizes.insert(0, 1000)  # small calls, where a thread team costs more than it saves
    cores = os.cpu_count() or 1
    threads_list = [cores if t == "all" else int(t) for t in (args.threads or "1,all").split(",")]
    sides = args.sides.split(",")
    print(f"k = {args.k}, float64, {cores} cores; load average {os.getloadavg()}", flush=True)
    shapes = args.shapes.split(",")
    if args.shapes == ap.get_default("shapes"):
        shapes.append("far")  # the far cloud (at d = 64, k = --k and 64) runs by default too
    cases = [(dim, "uniform") for dim in dims] if "uniform" in shapes else []
    if "duplicates" in shapes:
        cases += [(dim, "duplicates") for dim in dims if dim in (3, 8)]
    if "lattice" in shapes:
        cases += [(dim, "lattice") for dim in dims if dim in (2, 3)]
    if "far" in shapes:
        # The shape's name carries its k: "far" at --k, "far k64" at 64.
        cases += [
            (dim, "far" if k == args.k else f"far k{k}")
            for dim in dims
            if dim == 64
            for k in dict.fromkeys((args.k, 64))
        ]
    head = f"{'n x d':>14} {'data':<10} {'thr':>3} | {'kelvo':>9} {'mem':>6} |"
    for side in sides[1:]:
        head += f" {LABELS[side]:>13} {'ratio':>6} {'MB':>6} {'exact':>14} |"
    with tempfile.TemporaryDirectory() as tmp:
        for threads in threads_list:
            print(
                f"\n{threads} thread(s).  kelvo mem = (input + added) / (input + result); "
                "peer MB = added during the call; exact = same/tie/DIFF rows",
                flush=True,
            )
            print(head, flush=True)
            skipped = set()
            last = {}
            for dim, shape in cases:
                for n in sizes:
                    # Small calls take milliseconds: more of them for a stable best.
                    repeat = 1 if n > 100000 else max(args.repeat, 15) if n <= 10000 else args.repeat
                    res = {}
                    for side in sides:
                        prev = last.get((side, dim, shape))
                        if prev is not None:
                            # Quadratic growth for the exhaustive searches and
                            # for trees over copies of a few points.
                            quadratic = side == "sk_brute" or dim >= 16 or shape == "duplicates"
                            estimate = prev[1] * (n / prev[0]) ** (2.0 if quadratic else 1.2)
                            if estimate > args.cap:
                                skipped.add((side, dim, shape))
                        if (side, dim, shape) in skipped:
                            res[side] = None
                            continue
                        k = int(shape[len("far k") :]) if shape.startswith("far k") else args.k
                        res[side] = run_side(side, n, dim, k, threads, repeat, shape, args.cap, args.cpu, tmp)
                        if res[side] is None:
                            skipped.add((side, dim, shape))
                        else:
                            last[(side, dim, shape)] = (n, res[side]["time"])
                    ours = res.get("kelvo")
                    line = f"{n:>8} x {dim:<3} {shape:<10} {threads:>3} | {fmt_time(ours, args.cap):>9}"
                    if ours is not None:
                        result_bytes = n * ours["i"].shape[1] * 16
                        ratio = (ours["input"] + ours["added"]) / (ours["input"] + result_bytes)
                        line += f" {ratio:6.2f} |"
                    else:
                        line += f" {'-':>6} |"
                    for side in sides[1:]:
                        peer = res.get(side)
                        if peer is None:
                            line += f" {fmt_time(None, args.cap) if (side, dim, shape) in skipped else '-':>13}"
                            line += f" {'-':>6} {'-':>6} {'-':>14} |"
                            continue
                        ratio = f"{peer['time'] / ours['time']:6.2f}" if ours is not None else f"{'-':>6}"
                        exact = "-"
                        if ours is not None:
                            s, t, dd = compare(ours, peer)
                            exact = f"{s}/{t}/{dd}"
                        line += f" {fmt_time(peer, args.cap):>13} {ratio} {peer['added'] / 2**20:6.0f} {exact:>14} |"
                    print(line, flush=True)
    print(f"\nload average at the end {os.getloadavg()}")


if __name__ == "__main__":
    main()
