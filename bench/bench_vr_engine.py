"""Vietoris-Rips cohomology engine against ripser (and GUDHI) on the same clouds.

    .venv/bin/python bench/bench_vr_engine.py            # full table
    .venv/bin/python bench/bench_vr_engine.py --quick    # a few small rows
    .venv/bin/python bench/bench_vr_engine.py --rows uniform,grid --sizes 500,2000

Every engine runs in its own single-threaded process on the same cloud; a row
prints wall time of the whole computation (distances + persistence) and the
peak resident memory it added over its process's baseline, with the ratios
ours / ripser (target: time <= 1.0x, memory <= 1.5x).  ripser runs on the
points (dense distance matrix) and, for rows with a radius, also on a sparse
radius-neighbourhood graph; the ripser columns show the better of the two
for time and for memory separately.  The diagrams are
checked for agreement after our quantisation (deaths of dimension >= 1 to
1e-6) and our filter (|death - birth| >= 1e-5); ripser works in single
precision, so values are compared with a tolerance of 1e-4 relative to the
cloud's scale and pairs within 1e-4 of the filter band are ignored.

Our engine is driven through a small C++ driver (bench/vr_engine_driver.cpp),
the CMake target vr_engine_driver built with the library's numeric flags, or,
with --via-module, through tarsel_core.compute_persistence (put the built
module on PYTHONPATH); rows without a radius limit are then skipped, since
the module takes a finite radius.

    .venv/bin/python bench/bench_vr_engine.py --threads-table [--quick] [--load] [--repeat 3] [--only uniform,grid]

Thread-count grid, from Python (tarsel_core.compute_persistence, installed
package): clouds uniform 3-D (1000, 2000, 4000 points), torus (1500), Gaussian
10-D (600, 1500) and 50-D (1000), an integer lattice (1000, heavy ties); H1
and H2; no radius limit and a radius of about 30 neighbours.  Every row runs
at 1, 2 and all threads (OMP_NUM_THREADS) and at the default settings (no
OMP_* variable at all), beside ripser (one thread) and giotto-ph's
ripser_parallel at the same thread count; with --load each row is repeated
while half the cores are kept busy by spinning processes the benchmark starts
and stops itself.  Rows a peer cannot run in reasonable time and memory are
left out with a printed reason; --quick runs four rows in a few minutes.
Each timing is the median of --repeat fresh processes; memory is the peak
resident set the call added (the process's peak is reset just before it).
Printed ratios: ours / 1 thread (the default row: target <= 1.0, loaded or
not), ours / giotto-ph at equal thread counts (target <= 0.7), one thread /
ripser (target <= 0.5), memory / giotto-ph and / ripser (target <= 0.5).
The diagrams of every thread count must be identical, and agree with both
peers after the death quantum.  The load average is printed at the start and
the end: on a shared machine the thread scaling is noisy.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import driver as build_driver  # noqa: E402

DRIVER = None  # set by main() from timing.driver()
SINGLE_THREAD_ENV = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "NUMEXPR_NUM_THREADS": "1",
}


# ---------------------------------------------------------------------------
# Clouds
# ---------------------------------------------------------------------------
def cloud(kind: str, n: int, seed: int = 7) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, 3))
    if kind == "sphere":
        x = rng.normal(size=(n, 3))
        return x / np.linalg.norm(x, axis=1, keepdims=True)
    if kind == "torus":
        a, b = rng.random(n) * 2 * np.pi, rng.random(n) * 2 * np.pi
        return np.stack([(2 + np.cos(b)) * np.cos(a), (2 + np.cos(b)) * np.sin(a), np.sin(b)], axis=1)
    if kind == "grid":  # integer grid, heavy ties
        side = int(round(n ** (1 / 3)))
        g = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
        return g.astype(np.float64)
    raise ValueError(kind)


def radius_for(points: np.ndarray, k: int, kind: str) -> float:
    """Radius giving about k neighbours per point (mean k-th neighbour distance)."""
    from scipy.spatial import cKDTree

    tree = cKDTree(points)
    d, _ = tree.query(points, k=k + 1)
    r = float(np.mean(d[:, k]))
    if kind == "grid":  # keep the threshold between distance shells
        shells = np.unique(np.round(np.sqrt(np.arange(0, 64)), 12))
        below = shells[shells <= r + 1e-9]
        r = float(below[-1]) + 0.01
    return r


# ---------------------------------------------------------------------------
# Runners (each in a fresh process)
# ---------------------------------------------------------------------------
def run_ours(pts_file: Path, points: np.ndarray, radius: float, max_dim: int, workdir: Path, threads: int = 1) -> dict:
    bin_file = workdir / "points.bin"
    with open(bin_file, "wb") as f:
        np.array([points.shape[0], points.shape[1]], dtype=np.uint64).tofile(f)
        np.ascontiguousarray(points, dtype=np.float64).tofile(f)
    out = workdir / "ours.bin"
    proc = subprocess.run(
        [str(DRIVER), str(bin_file), "inf" if np.isinf(radius) else repr(radius), str(max_dim), str(out)],
        check=True,
        capture_output=True,
        text=True,
        env={**os.environ, **SINGLE_THREAD_ENV, "OMP_NUM_THREADS": str(threads)},
    )
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    rec = np.fromfile(out, dtype=np.dtype([("dim", "<i4"), ("birth", "<f8"), ("death", "<f8")]))
    return {
        "seconds": info["seconds"],
        "mem_kib": info["peak_kib"] - info["rss_before_kib"],
        "pairs": [(int(r["dim"]), float(r["birth"]), float(r["death"])) for r in rec],
    }


PEER_CODE = r"""
import json, sys, time
import numpy as np
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1])
peer, pts_file, radius, max_dim, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
X = np.load(pts_file)
if peer in ('ripser', 'ripser_sparse'):
    import ripser
    from sklearn.neighbors import radius_neighbors_graph
elif peer == 'tarsel':
    import tarsel_core
elif peer == 'giotto':
    from gph import ripser_parallel
else:
    import gudhi
try:  # reset the peak (VmHWM) to the current resident set
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')
except OSError:
    pass
before = status('VmRSS:')
t0 = time.perf_counter()
pairs = []
if peer == 'ripser':
    dgms = ripser.ripser(X, maxdim=max_dim, thresh=radius)['dgms']
    for d, dg in enumerate(dgms):
        pairs += [(d, float(b), float(e)) for b, e in dg]
elif peer == 'ripser_sparse':
    D = radius_neighbors_graph(X, radius, mode='distance', include_self=False)
    dgms = ripser.ripser(D, distance_matrix=True, maxdim=max_dim, thresh=radius)['dgms']
    for d, dg in enumerate(dgms):
        pairs += [(d, float(b), float(e)) for b, e in dg]
elif peer == 'giotto':
    threads = int(sys.argv[6])
    dgms = ripser_parallel(X, maxdim=max_dim, thresh=radius, n_threads=threads)['dgms']
    for d, dg in enumerate(dgms):
        pairs += [(d, float(b), float(e)) for b, e in dg]
elif peer == 'tarsel':
    opts = tarsel_core.PersistenceOptions()
    opts.max_dim = max_dim
    opts.max_radius = radius
    res = tarsel_core.compute_persistence(X, opts)
    pairs = [(int(d), float(b), float(e)) for b, e, d in res['pairs']]
else:
    rc = gudhi.RipsComplex(points=X, max_edge_length=radius if np.isfinite(radius) else float('inf'))
    st = rc.create_simplex_tree(max_dimension=max_dim + 1)
    for d, (b, e) in st.persistence(homology_coeff_field=2, min_persistence=0):
        if d <= max_dim:
            pairs.append((d, float(b), float(e)))
sec = time.perf_counter() - t0
peak = status('VmHWM:')
json.dump({'seconds': sec, 'mem_kib': peak - before, 'pairs': pairs}, open(out, 'w'))
"""


def run_peer(
    peer: str,
    pts_file: Path,
    radius: float,
    max_dim: int,
    workdir: Path,
    timeout: float,
    env: dict | None = None,
    extra: tuple = (),
) -> dict | None:
    out = workdir / f"{peer}.json"
    try:
        subprocess.run(
            [
                sys.executable,
                "-c",
                PEER_CODE,
                peer,
                str(pts_file),
                repr(radius),
                str(max_dim),
                str(out),
                *map(str, extra),
            ],
            check=True,
            timeout=timeout,
            env=env if env is not None else {**os.environ, **SINGLE_THREAD_ENV},
        )
    except subprocess.TimeoutExpired:
        return None
    with open(out) as f:
        return json.load(f)


# ---------------------------------------------------------------------------
# Agreement after our quantisation and filters
# ---------------------------------------------------------------------------
def normalise(pairs, max_dim: int, scale: float):
    tol = 1e-4 * max(scale, 1.0)
    by_dim = {d: [] for d in range(max_dim + 1)}
    for d, b, e in pairs:
        if d > max_dim:
            continue
        if np.isfinite(e):
            if d >= 1:
                e = float(np.trunc(e * 1e6 + 0.5)) * 1e-6
            if abs(e - b) < 1e-5 + tol:  # at or near the band: ignored on both sides
                continue
        by_dim[d].append((b, e))
    return {d: sorted(v) for d, v in by_dim.items()}, tol


def agree(ours, peer, max_dim: int, scale: float) -> str:
    """Every pair matched to one pair of the other side within the tolerance."""
    import bisect

    a, tol = normalise(ours, max_dim, scale)
    b, _ = normalise(peer, max_dim, scale)
    for d in range(max_dim + 1):
        if len(a[d]) != len(b[d]):
            return f"dim {d}: {len(a[d])} vs {len(b[d])} pairs"
        births = [p[0] for p in b[d]]
        used = [False] * len(b[d])
        for b1, e1 in a[d]:
            lo = bisect.bisect_left(births, b1 - tol)
            hit = None
            for i in range(lo, len(births)):
                if births[i] > b1 + tol:
                    break
                e2 = b[d][i][1]
                if not used[i] and ((np.isinf(e1) and np.isinf(e2)) or abs(e1 - e2) <= tol):
                    hit = i
                    break
            if hit is None:
                return f"dim {d}: ({b1:.6g},{e1:.6g}) unmatched"
            used[hit] = True
    return "ok"


# ---------------------------------------------------------------------------
# Thread-count grid (from Python: default settings, 1, 2 and all threads,
# with and without a background load, beside ripser and giotto-ph)
# ---------------------------------------------------------------------------
GRID_CLOUDS = [  # (cloud, n)
    ("uniform", 1000),
    ("uniform", 2000),
    ("uniform", 4000),
    ("torus", 1500),
    ("gauss10", 600),
    ("gauss10", 1500),
    ("gauss50", 1000),
    ("grid", 1000),
]
QUICK_ROWS = [  # (cloud, n, max_dim, neighbours or None for no radius limit)
    ("gauss10", 600, 1, None),
    ("uniform", 1000, 2, 30),
    ("uniform", 4000, 1, 30),
    ("grid", 1000, 2, 30),
]
NEIGHBOURS = 30  # the radius of the limited rows: about this many neighbours per point


def grid_plan(quick: bool):
    """Rows (cloud, n, max_dim, neighbours) with the reason a row is left out
    (None when it runs)."""
    if quick:
        return [(row, None) for row in QUICK_ROWS]
    plan = []
    for kind, n in GRID_CLOUDS:
        for max_dim in (1, 2):
            for k in (None, NEIGHBOURS):
                reason = None
                if k is None and max_dim == 2 and n > 1000:
                    reason = "H2 without a radius limit beyond 1000 points: minutes and GiBs for the peers"
                elif k is None and n > 2000:
                    reason = "no radius limit beyond 2000 points: the peers' n x n matrices and runs take too long"
                plan.append(((kind, n, max_dim, k), reason))
    return plan


def thread_cloud(kind: str, n: int) -> np.ndarray:
    rng = np.random.default_rng(7)
    if kind.startswith("gauss"):
        return rng.normal(size=(n, int(kind[5:])))
    if kind == "digits10":
        try:
            from sklearn.datasets import load_digits
        except ImportError:
            return None
        x = load_digits().data[:n].astype(np.float64)
        x -= x.mean(axis=0)
        _, _, vt = np.linalg.svd(x, full_matrices=False)
        return x @ vt[:10].T
    return cloud(kind, n)


def env_for(threads: int | None) -> dict:
    """Environment of one run: None = the default settings (no OpenMP
    variable at all), k = OMP_NUM_THREADS=k (BLAS pinned to one thread)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_", "KMP_"))}
    env.update({k: v for k, v in SINGLE_THREAD_ENV.items() if k != "OMP_NUM_THREADS"})
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


class BackgroundLoad:
    """Half the cores kept busy by spinning processes while the block runs."""

    def __init__(self, active: bool):
        self.active, self.procs = active, []

    def __enter__(self):
        if self.active:
            for _ in range(max(1, (os.cpu_count() or 2) // 2)):
                self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


def load_average() -> str:
    try:
        return " ".join(f"{x:.1f}" for x in os.getloadavg())
    except OSError:
        return "?"


def thread_table(args) -> int:
    """The grid: every row at 1, 2 and all threads and at the default
    settings, with ripser (one thread) and giotto-ph (same thread count)."""
    import statistics

    try:
        import gph  # noqa: F401

        have_giotto = True
    except ImportError:
        have_giotto = False
    try:
        import ripser  # noqa: F401

        have_ripser = True
    except ImportError:
        have_ripser = False
    cores = os.cpu_count() or 2
    counts = list(dict.fromkeys([1, 2, cores]))
    print(
        f"{cores} cores, load average {load_average()} at the start; times are medians of {args.repeat} fresh "
        f"processes, seconds; memory = peak resident set added by the call, MiB; "
        f"giotto-ph {'present' if have_giotto else 'absent (pip install giotto-ph)'}, "
        f"ripser {'present' if have_ripser else 'absent (pip install ripser)'}"
    )
    head = (
        f"{'cloud':8} {'n':>5} {'dim':>3} {'nbrs':>4} {'load':>4} {'thr':>3} | {'ours':>7} {'/1thr':>5} |"
        f" {'gph':>7} {'o/gph':>5} | {'ripser':>7} {'o/rip':>5} |"
        f" {'oursMiB':>7} {'gphMiB':>7} {'m/gph':>5} {'ripMiB':>7} {'m/rip':>5} | agree"
    )
    print(head)
    print("-" * len(head))
    worst = {"def/1": 0.0, "o/rip": 0.0, "m/gph": 0.0, "m/rip": 0.0}
    worst_gph = {c: 0.0 for c in counts}
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for (kind, n, max_dim, k), reason in grid_plan(args.quick):
            if args.rows_filter and kind not in args.rows_filter.split(","):
                continue
            label = f"{kind:8} {n:>5} {max_dim:>3} {('all' if k is None else k):>4}"
            if reason is not None:
                print(f"{label}  left out: {reason}", flush=True)
                continue
            pts = thread_cloud(kind, n)
            if pts is None:
                print(f"{label}  left out: the cloud needs scikit-learn", flush=True)
                continue
            radius = float("inf") if k is None else radius_for(pts, k, kind.rstrip("0123456789") or kind)
            pts_file = work / "points.npy"
            np.save(pts_file, pts)
            scale = float(np.max(np.ptp(pts, axis=0)))
            for loaded in [False, True] if args.load else [False]:
                with BackgroundLoad(loaded):

                    def timed(peer, threads, extra=()):
                        runs = [
                            run_peer(peer, pts_file, radius, max_dim, work, args.timeout, env_for(threads), extra)
                            for _ in range(args.repeat)
                        ]
                        if any(r is None for r in runs):
                            return None
                        best = dict(runs[0])
                        best["seconds"] = statistics.median(r["seconds"] for r in runs)
                        best["mem_kib"] = max(r["mem_kib"] for r in runs)
                        return best

                    ours = {c: timed("tarsel", c) for c in counts}
                    ours["def"] = timed("tarsel", None)
                    rip = timed("ripser", 1) if have_ripser else None
                    gio = {c: timed("giotto", c, (c,)) for c in counts} if have_giotto else {}
                ld = "yes" if loaded else "no"
                if any(r is None for r in ours.values()):
                    print(f"{label} {ld:>4}  ours timed out", flush=True)
                    problems.append(f"{label} {ld}: ours timed out")
                    continue
                status = "ok"
                for c, r in ours.items():
                    if r["pairs"] != ours[1]["pairs"]:
                        status = f"{c} threads differ from 1 thread"
                if status == "ok" and rip is not None:
                    a = agree(ours[1]["pairs"], rip["pairs"], max_dim, scale)
                    status = "ok" if a == "ok" else f"ripser: {a}"
                for c, g in gio.items():
                    if status == "ok" and g is not None:
                        a = agree(ours[1]["pairs"], g["pairs"], max_dim, scale)
                        status = "ok" if a == "ok" else f"gph {c}: {a}"
                if status != "ok":
                    problems.append(f"{label} {ld}: {status}")
                one = ours[1]["seconds"]
                for c in [*counts, "def"]:
                    r = ours[c]
                    per = r["seconds"] / one
                    g = gio.get(c if c != "def" else cores)
                    gs = f"{g['seconds']:7.3f} {r['seconds'] / g['seconds']:5.2f}" if g else f"{'-':>7} {'-':>5}"
                    if g and c != "def":
                        worst_gph[c] = max(worst_gph[c], r["seconds"] / g["seconds"])
                    rs = f"{'':>7} {'':>5}"
                    mem = f"{r['mem_kib'] / 1024:7.1f} "
                    gm = g["mem_kib"] / 1024 if g else float("nan")
                    mem += f"{gm:7.1f} {max(r['mem_kib'], 1) / max(g['mem_kib'], 1) if g else float('nan'):5.2f} "
                    if c == 1 and rip is not None:
                        rs = f"{rip['seconds']:7.3f} {one / rip['seconds']:5.2f}"
                        worst["o/rip"] = max(worst["o/rip"], one / rip["seconds"])
                        mr = max(r["mem_kib"], 1) / max(rip["mem_kib"], 1)
                        worst["m/rip"] = max(worst["m/rip"], mr)
                        mem += f"{rip['mem_kib'] / 1024:7.1f} {mr:5.2f}"
                    else:
                        mem += f"{'':>7} {'':>5}"
                    if g and c != "def":
                        worst["m/gph"] = max(worst["m/gph"], max(r["mem_kib"], 1) / max(g["mem_kib"], 1))
                    if c == "def":
                        worst["def/1"] = max(worst["def/1"], per)
                    print(
                        f"{label} {ld:>4} {c:>3} | {r['seconds']:7.3f} {per:5.2f} | {gs} | {rs} | {mem} |"
                        f" {status if c == 1 else ''}",
                        flush=True,
                    )
    print(
        "worst ours / giotto-ph: " + ", ".join(f"{c} thr {v:.2f}" for c, v in worst_gph.items()) + " (target <= 0.7);"
        f" worst default / 1 thread {worst['def/1']:.2f} (target <= 1.0);"
        f" worst 1 thread / ripser {worst['o/rip']:.2f} (target <= 0.5);"
        f" worst memory / giotto-ph {worst['m/gph']:.2f}, / ripser {worst['m/rip']:.2f} (target <= 0.5)"
    )
    print(f"load average {load_average()} at the end; machine shared, timings noisy")
    for p in problems:
        print(f"PROBLEM {p}")
    return 1 if problems else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", default="uniform,torus,sphere,grid")
    ap.add_argument("--sizes", default="500,2000,5000")
    ap.add_argument("--dims", default="1,2")
    ap.add_argument("--neighbours", default="20,50")
    ap.add_argument("--no-full", action="store_true", help="skip the rows without a radius limit")
    ap.add_argument("--gudhi", action="store_true", help="also run GUDHI (slow and memory hungry on big rows)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument(
        "--via-module",
        action="store_true",
        help="run our side through tarsel_core.compute_persistence (module on PYTHONPATH) instead of the driver",
    )
    ap.add_argument("--timeout", type=float, default=600.0)
    ap.add_argument(
        "--threads",
        type=int,
        default=1,
        help="OpenMP threads for our engine (default 1: same footing as single-threaded ripser)",
    )
    ap.add_argument(
        "--threads-table",
        action="store_true",
        help="thread-count grid from Python: 1, 2, all threads and default settings, ripser, giotto-ph"
        " (with --quick: a few rows)",
    )
    ap.add_argument("--load", action="store_true", help="with --threads-table: also rows with half the cores busy")
    ap.add_argument("--repeat", type=int, default=3, help="with --threads-table: runs per timing (median)")
    ap.add_argument("--only", dest="rows_filter", default="", help="with --threads-table: cloud kinds to run")
    args = ap.parse_args()
    if args.threads_table:
        return thread_table(args)
    if args.quick:
        args.rows, args.sizes, args.neighbours = "uniform,grid", "500", "20"
    global DRIVER
    DRIVER = build_driver("vr_engine_driver")

    plan = []
    for kind in args.rows.split(","):
        for n in map(int, args.sizes.split(",")):
            for max_dim in map(int, args.dims.split(",")):
                for k in map(int, args.neighbours.split(",")):
                    plan.append((kind, n, max_dim, k))
                # No radius limit where it fits: full clouds of 500 points, and
                # 2000 points in dimension 1.
                if not args.no_full and not args.via_module and (n <= 500 or (n <= 2000 and max_dim == 1)):
                    plan.append((kind, n, max_dim, None))

    header = (
        f"{'cloud':8} {'n':>5} {'dim':>3} {'nbrs':>5} {'radius':>8} | {'ours s':>8} {'ripser s':>8} {'t ratio':>7} |"
        f" {'ours MiB':>8} {'ripser MiB':>10} {'m ratio':>7} | {'gudhi s':>8} | agree"
    )
    print(header)
    print("-" * len(header))
    worst_t = worst_m = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for kind, n, max_dim, k in plan:
            pts = cloud(kind, n)
            radius = float("inf") if k is None else radius_for(pts, k, kind)
            pts_file = work / "points.npy"
            np.save(pts_file, pts)
            scale = float(np.max(np.ptp(pts, axis=0)))
            if args.via_module:
                ours = run_peer("tarsel", pts_file, radius, max_dim, work, args.timeout)
            else:
                ours = run_ours(pts_file, pts, radius, max_dim, work, args.threads)
            rip = run_peer("ripser", pts_file, radius, max_dim, work, args.timeout)
            # With a radius, ripser can also run on a sparse neighbourhood
            # graph (no n x n matrix); the ratios use the faster of the two.
            sp = None if k is None else run_peer("ripser_sparse", pts_file, radius, max_dim, work, args.timeout)
            if sp is not None and rip is not None:
                if agree(sp["pairs"], rip["pairs"], max_dim, scale) != "ok":
                    print(f"  note: ripser sparse and dense disagree on {kind} {n} {max_dim} {k}")
                best = dict(rip)
                best["seconds"] = min(rip["seconds"], sp["seconds"])
                best["mem_kib"] = min(rip["mem_kib"], sp["mem_kib"])
                rip = best
            gud = run_peer("gudhi", pts_file, radius, max_dim, work, args.timeout) if args.gudhi else None
            if rip is None:
                t_ratio = m_ratio = float("nan")
                status = "ripser timed out"
                rip = {"seconds": float("nan"), "mem_kib": float("nan")}
            else:
                t_ratio = ours["seconds"] / rip["seconds"]
                m_ratio = max(ours["mem_kib"], 1) / max(rip["mem_kib"], 1)
                worst_t, worst_m = max(worst_t, t_ratio), max(worst_m, m_ratio)
                status = agree(ours["pairs"], rip["pairs"], max_dim, scale)
            if gud is not None and status == "ok":
                g = agree(ours["pairs"], gud["pairs"], max_dim, scale)
                status = "ok" if g == "ok" else f"gudhi: {g}"
            nb = "all" if k is None else str(k)
            rad = "inf" if k is None else f"{radius:.4f}"
            gs = "-" if gud is None else f"{gud['seconds']:8.3f}"
            print(
                f"{kind:8} {pts.shape[0]:>5} {max_dim:>3} {nb:>5} {rad:>8} |"
                f" {ours['seconds']:8.3f} {rip['seconds']:8.3f} {t_ratio:7.2f} |"
                f" {ours['mem_kib'] / 1024:8.1f} {rip['mem_kib'] / 1024:10.1f} {m_ratio:7.2f} |"
                f" {gs:>8} | {status}",
                flush=True,
            )
    print(f"worst time ratio {worst_t:.2f} (target <= 1.0), worst memory ratio {worst_m:.2f} (target <= 1.5)")
    print("memory = peak resident set added over the process baseline; machine shared, timings noisy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
