"""Sheaf benchmark: SparseMorphism::apply against scipy's csr @ x,
registerChain of two maps against scipy's csr @ csr, and the parallel sheaf
builder at 1, 2, 4 and 8 threads.  Library timings come from the C++ driver
(bench/sheaf_driver.cpp); scipy runs in this process on the same data.
Ratios are ours / scipy's (below 1 is faster) and, for the builder, the
parallel efficiency t1 / (threads * t_threads).  The builder's thread counts
are timed in interleaved rounds (best of each count), and the load average is
printed: on a shared machine other processes' threads distort the scaling.

    python bench/bench_sheaf.py [--quick] [--rounds K]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best, driver as build_driver  # noqa: E402


def random_csr(rng, rows, cols, per_row):
    row_ptr = np.arange(rows + 1, dtype=np.int32) * per_row
    col_idx = rng.integers(0, cols, rows * per_row, dtype=np.int32)
    values = rng.standard_normal(rows * per_row).astype(np.float32)
    return row_ptr, col_idx, values


def write_map(base, rows, cols, csr):
    row_ptr, col_idx, values = csr
    np.asarray([rows, cols, len(values)], dtype=np.int32).tofile(f"{base}.meta")
    row_ptr.tofile(f"{base}.rp")
    col_idx.tofile(f"{base}.ci")
    values.tofile(f"{base}.v")


def run(exe, *args):
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True).stdout.split()
    return tuple(float(v) for v in out)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def main():
    quick = "--quick" in sys.argv
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else (1 if quick else 3)
    print(f"{os.cpu_count()} cpus, {load()}")
    try:
        import scipy.sparse as sp
    except ImportError:
        sp = None
        print(
            "scipy is not installed: the apply and chain comparisons are skipped "
            "(pip install scipy into .venv to run them)"
        )
    exe = build_driver("sheaf_driver")
    rng = np.random.default_rng(0)
    reps = 3 if quick else 10

    with tempfile.TemporaryDirectory() as tmp:
        if sp is not None:
            n, nnz_per_row = 100_000, 10  # dimension 1e5, 1e6 entries
            a = random_csr(rng, n, n, nnz_per_row)
            x = rng.standard_normal(n).astype(np.float32)
            write_map(f"{tmp}/a", n, n, a)
            x.tofile(f"{tmp}/x.f32")
            ours_ms, ours_sum = run(exe, "apply", tmp, reps)
            csr = sp.csr_matrix((a[2], a[1], a[0]), shape=(n, n))
            theirs = best(lambda: csr @ x, reps) * 1e3
            ref_sum = float(np.sum((csr @ x).astype(np.float64)))
            assert abs(ours_sum - ref_sum) <= 1e-3 * max(1.0, abs(ref_sum)), (ours_sum, ref_sum)
            print(
                f"apply      n=1e5 nnz=1e6   ours {ours_ms:8.3f} ms  scipy csr@x {theirs:8.3f} ms  "
                f"ratio {ours_ms / theirs:5.2f}x (target <= 1.0x)"
            )

            n = 20_000
            a = random_csr(rng, n, n, 10)
            b = random_csr(rng, n, n, 10)
            write_map(f"{tmp}/a", n, n, a)
            write_map(f"{tmp}/b", n, n, b)
            ours_ms, ours_sum = run(exe, "chain", tmp, reps)
            ca = sp.csr_matrix((a[2], a[1], a[0]), shape=(n, n))
            cb = sp.csr_matrix((b[2], b[1], b[0]), shape=(n, n))
            theirs = best(lambda: cb @ ca, reps) * 1e3
            ref_sum = float(np.sum((cb @ ca).data.astype(np.float64)))
            assert abs(ours_sum - ref_sum) <= 1e-3 * max(1.0, abs(ref_sum)), (ours_sum, ref_sum)
            print(
                f"chain      n=2e4 10/row    ours {ours_ms:8.3f} ms  scipy csr@csr {theirs:8.3f} ms  "
                f"ratio {ours_ms / theirs:5.2f}x (target <= 1.5x)"
            )

    # "build": repeated builds of one builder (a rebuild rewrites the records
    # of the build before); "first": the first build of a fresh builder, which
    # allocates every record and value.
    n, d = (200_000, 16) if quick else (1_000_000, 16)
    thread_counts = (1, 2, 4, 8)
    sums = set()
    for mode in ("build", "build-fresh"):
        times = {t: float("inf") for t in thread_counts}
        for _ in range(rounds):
            for threads in thread_counts:
                ms, total = run(exe, mode, n, d, threads, 2 if quick else (10 if mode == "build" else 5))
                sums.add(total)
                times[threads] = min(times[threads], ms)
        base = times[1]
        label = "rebuild" if mode == "build" else "first"
        for threads in thread_counts:
            ms = times[threads]
            eff = base / (threads * ms)
            print(
                f"{label:8s} n={n} d={d} threads={threads}  {ms:8.2f} ms  speed-up {base / ms:5.2f}  "
                f"efficiency {eff:4.2f}" + ("  (target >= 0.7)" if threads == 8 else "")
            )
    print(f"after the builder runs: {load()}")
    assert len(sums) == 1, "value sums differ between thread counts"


if __name__ == "__main__":
    main()
