"""Spectral operators against NumPy/SciPy on one thread.

    .venv/bin/python bench/bench_spectral.py            # full table
    .venv/bin/python bench/bench_spectral.py --quick

1. The symmetric eigensolver behind every Laplacian and Dirac query
   (`computeEigendecomposition`, C++ driver) against `numpy.linalg.eigh` on the
   same random symmetric matrices; prints the time ratio ours / eigh and the
   largest eigenvalue difference.  Targets: <= 1.0x for n <= 50, <= 2x at 200,
   <= 5x at 1000-2000.  Sizes 4 and 8 take the best of 200 calls.
2. Building a Laplacian from a Vietoris-Rips complex and reading every
   dimension, against scipy.sparse B_{d+1} B_{d+1}^T + B_d^T B_d with
   `.toarray()` (index arrays prepared outside the timing), on complexes of
   about 500 to 5000 cells.  Target <= 1.0x.  Prints the peak memory of each
   side's timed work: ours is the driver's resident high-water mark above its
   resident size before the build, SciPy's the peak of NumPy/SciPy allocations
   (tracemalloc) during one run.  "zeros s" is the driver's time for only
   allocating the zero matrices of the result (a vector of rows), the floor of
   any implementation returning that type.  In a fresh process most of it is
   the kernel mapping fresh 4 KiB pages, since glibc gives the freed rows back
   to the system after every read.  The peer's process does not pay this the
   same way: NumPy advises transparent huge pages for its large arrays, and
   freeing its own large arrays has already raised glibc's mmap and trim
   thresholds to their dynamic maximum (32 and 64 MiB), so freed memory is
   reused.  Two more ratios rerun our driver in those conditions:
   "ratio THP" with glibc's huge-page tunable (glibc.malloc.hugetlb=1),
   "ratio warm" with the two thresholds at that maximum.
"""

from __future__ import annotations

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import tracemalloc
from pathlib import Path

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best, driver as build_driver  # noqa: E402


def bench_eigensolver(exe: Path, sizes, tmp: Path) -> None:
    print("eigendecomposition (one thread)")
    print(f"{'n':>6} {'ours s':>10} {'eigh s':>10} {'ratio':>7} {'max |dl|':>10}")
    rng = np.random.default_rng(1)
    for n in sizes:
        a = rng.standard_normal((n, n))
        a = (a + a.T) / 2
        mfile, vfile = tmp / "m.bin", tmp / "v.bin"
        with open(mfile, "wb") as f:
            f.write(struct.pack("<Q", n))
            f.write(np.ascontiguousarray(a).tobytes())
        repeats = 200 if n <= 8 else 5 if n <= 200 else 2
        ours = float(
            subprocess.run(
                [str(exe), "eig", str(mfile), str(repeats), str(vfile)], check=True, capture_output=True, text=True
            ).stdout
        )
        theirs = best(lambda: np.linalg.eigh(a), repeats)
        ref = np.linalg.eigvalsh(a)
        got = np.fromfile(vfile, dtype=np.float64)
        print(f"{n:>6} {ours:>10.3g} {theirs:>10.3g} {ours / theirs:>6.2f}x {np.abs(got - ref).max():>10.2e}")


def rips(points: np.ndarray, radius: float, max_dim: int):
    n = len(points)
    d = np.linalg.norm(points[:, None] - points[None], axis=-1)
    adj = [set(np.nonzero((d[i] <= radius) & (np.arange(n) != i))[0]) for i in range(n)]
    simplices = [(i,) for i in range(n)]
    frontier = [(i,) for i in range(n)]
    for _ in range(max_dim):
        nxt = []
        for s in frontier:
            common = set.intersection(*(adj[v] for v in s))
            nxt.extend(s + (v,) for v in sorted(common) if v > s[-1])
        simplices.extend(nxt)
        frontier = nxt
    return simplices


def bench_laplacian(exe: Path, targets, tmp: Path) -> None:
    from scipy import sparse

    print("Laplacian build + every dimension read (one thread)")
    print(
        f"{'cells':>7} {'n_0/n_1/n_2':>15} {'ours s':>10} {'scipy s':>10} {'ratio':>7} {'zeros s':>10}"
        f" {'ratio THP':>9} {'ratio warm':>10} {'ours MiB':>9} {'scipy MiB':>9}"
    )
    rng = np.random.default_rng(2)
    for target in targets:
        # The smallest radius (in steps of 2 %) whose complex reaches the target.
        pts = rng.uniform(0, 1, (max(20, target // 6), 3))
        radius = 0.05
        simplices = rips(pts, radius, 2)
        while len(simplices) < target:
            radius *= 1.02
            simplices = rips(pts, radius, 2)
        cfile = tmp / "c.bin"
        with open(cfile, "wb") as f:
            f.write(struct.pack("<Q", len(simplices)))
            for s in simplices:
                f.write(struct.pack("<I", len(s)))
                f.write(struct.pack(f"<{len(s)}i", *s))
        out = subprocess.run(
            [str(exe), "laplacian", str(cfile), "5"], check=True, capture_output=True, text=True
        ).stdout.split()
        ours, peak, zeros = float(out[0]), int(out[1]) / 1024, float(out[3])

        def rerun(tunables: str) -> float:
            env = dict(os.environ, GLIBC_TUNABLES=tunables)
            return float(
                subprocess.run(
                    [str(exe), "laplacian", str(cfile), "5"], check=True, capture_output=True, text=True, env=env
                ).stdout.split()[0]
            )

        ours_thp = rerun("glibc.malloc.hugetlb=1")
        ours_warm = rerun("glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864")
        # Peer: sparse boundary matrices per dimension, products, dense.
        by_dim = {}
        for s in sorted(simplices, key=lambda s: (len(s), s)):
            by_dim.setdefault(len(s) - 1, []).append(s)
        index = {d: {s: i for i, s in enumerate(ss)} for d, ss in by_dim.items()}
        top = max(by_dim)
        bmats = {}
        for d in range(1, top + 1):
            rows, cols, vals = [], [], []
            for c, s in enumerate(by_dim[d]):
                for j in range(len(s)):
                    rows.append(index[d - 1][s[:j] + s[j + 1 :]])
                    cols.append(c)
                    vals.append(1.0 if j % 2 == 0 else -1.0)
            bmats[d] = (np.array(rows), np.array(cols), np.array(vals), len(by_dim[d - 1]), len(by_dim[d]))

        def peer():
            mats = {d: sparse.csr_matrix((v, (r, c)), shape=(m, n)) for d, (r, c, v, m, n) in bmats.items()}
            for d in range(top + 1):
                nd = len(by_dim[d])
                lap = sparse.csr_matrix((nd, nd))
                if d + 1 in mats:
                    lap = lap + mats[d + 1] @ mats[d + 1].T
                if d in mats:
                    lap = lap + mats[d].T @ mats[d]
                lap.toarray()

        theirs = best(peer, 5)
        tracemalloc.start()
        peer()
        their_peak = tracemalloc.get_traced_memory()[1] / 2**20
        tracemalloc.stop()
        sizes = "/".join(str(len(by_dim.get(d, []))) for d in range(3))
        print(
            f"{len(simplices):>7} {sizes:>15} {ours:>10.5f} {theirs:>10.5f} {ours / theirs:>6.2f}x {zeros:>10.5f}"
            f" {ours_thp / theirs:>8.2f}x {ours_warm / theirs:>9.2f}x {peak:>9.1f} {their_peak:>9.1f}"
        )


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    exe = build_driver("spectral_driver")
    # 4: the small matrices' cyclic Jacobi; 8: the tridiagonal path's smallest
    # sizes; from 256 rows divide and conquer.
    sizes = [4, 8, 10, 50, 200] if args.quick else [4, 8, 10, 50, 200, 1000, 2000]
    # About 500, 2000 and 4900 cells (the first radius step past 4600).
    targets = [500, 2000] if args.quick else [500, 2000, 4600]
    with tempfile.TemporaryDirectory() as tmp:
        bench_eigensolver(exe, sizes, Path(tmp))
        try:
            import scipy  # noqa: F401
        except ImportError:
            print("scipy not installed: skipping the Laplacian rows (pip install scipy)")
            return
        bench_laplacian(exe, targets, Path(tmp))


if __name__ == "__main__":
    main()
