"""Algebraic core: SHA-256 checksums and cellular Betti numbers.

    .venv/bin/python bench/bench_algebra.py           # full table
    .venv/bin/python bench/bench_algebra.py --quick   # small rows only

1. SHA-256 (determinism checksums) of a fixed byte pattern against Python's
   hashlib (OpenSSL, possibly with SHA instructions): digests must agree;
   prints MB/s of both and the ratio hashlib time / ours (small messages are
   timed in batches; the hashlib side then includes Python call overhead).
2. Betti numbers of an m x m triangulated torus (6 m^2 cells) by
   CellularComplex::computeBettiNumbers (dense Gauss-Jordan over the boundary
   submatrices) against the obvious NumPy spelling (dense boundary matrix,
   numpy.linalg.matrix_rank of the same submatrices, LAPACK SVD on one
   thread): Betti numbers must be 1, 2, 1 on both sides; prints both times and
   the ratio NumPy time / ours (above 1: ours is faster).

Our code runs in a small C++ driver (bench/algebra_driver.cpp), the CMake
target algebra_driver built with the library's numeric flags; best of N runs.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import driver as build_driver  # noqa: E402

DRIVER = None  # set by main() from timing.driver()


def driver(*args) -> dict:
    out = subprocess.run([str(DRIVER), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def best(fn, repeat: int) -> float:
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def pattern(n: int) -> bytes:
    i = np.arange(n, dtype=np.uint64)
    return (((i * np.uint64(2654435761)) & np.uint64(0xFFFFFFFF)) >> np.uint64(24)).astype(np.uint8).tobytes()


def bench_sha(sizes, repeat):
    print("SHA-256: ours vs hashlib")
    print(f"{'bytes':>12} {'ours MB/s':>10} {'hashlib MB/s':>13} {'hashlib/ours':>13}")
    for n in sizes:
        data = pattern(n)
        ours = driver("sha", n, repeat)
        ref = hashlib.sha256(data).hexdigest()
        assert ours["digest"] == ref, (n, ours["digest"], ref)
        inner = max(1, (16 << 20) // n)

        def run_ref():
            for _ in range(inner):
                hashlib.sha256(data).digest()

        t_ref = best(run_ref, repeat) / inner
        t_ours = max(ours["seconds"], 1e-9)
        print(f"{n:>12} {n / t_ours / 1e6:>10.1f} {n / max(t_ref, 1e-9) / 1e6:>13.1f} {t_ref / t_ours:>13.2f}")


def torus_matrix(m: int):
    """Dense boundary matrix (row = boundary cell, column = cell) and the cell
    lists per dimension, built exactly like the driver's torus."""

    def v(i, j):
        return ((i + m) % m) * m + (j + m) % m

    cells = [(0, [])] * (m * m)
    for kind in range(3):
        for i in range(m):
            for j in range(m):
                a = v(i, j)
                b = (v(i, j + 1), v(i + 1, j), v(i + 1, j + 1))[kind]
                cells.append((1, [a, b]))
    bh, bv, bd = m * m, 2 * m * m, 3 * m * m
    for i in range(m):
        for j in range(m):
            cells.append((2, [bh + v(i, j), bd + v(i, j), bv + v(i, j + 1)]))
            cells.append((2, [bv + v(i, j), bd + v(i, j), bh + v(i + 1, j)]))
    n = len(cells)
    mat = np.zeros((n, n))
    for c, (_, bnd) in enumerate(cells):
        for pos, e in enumerate(bnd):
            mat[e, c] += 1.0 if pos % 2 == 0 else -1.0
    dims = np.array([d for d, _ in cells])
    return mat, [np.flatnonzero(dims == k) for k in range(3)]


def numpy_betti(mat, lists):
    ranks = []
    for k in range(len(lists) + 1):
        rows = lists[k - 1] if 0 < k <= len(lists) else None
        cols = lists[k] if k < len(lists) else None
        if rows is None or cols is None or len(rows) == 0 or len(cols) == 0:
            ranks.append(0)
        else:
            ranks.append(int(np.linalg.matrix_rank(mat[np.ix_(rows, cols)])))
    return [max(0, len(lists[k]) - ranks[k] - ranks[k + 1]) for k in range(len(lists))]


def bench_torus(sizes, repeat):
    print("Betti numbers of an m x m triangulated torus: ours vs NumPy matrix_rank")
    print(f"{'m':>4} {'cells':>7} {'ours s':>10} {'numpy s':>10} {'numpy/ours':>11}")
    for m in sizes:
        ours = driver("torus", m, repeat)
        mat, lists = torus_matrix(m)
        ref = numpy_betti(mat, lists)
        assert ours["betti"] == ref == [1, 2, 1], (m, ours["betti"], ref)
        t_ref = best(lambda: numpy_betti(mat, lists), repeat)
        print(f"{m:>4} {ours['cells']:>7} {ours['seconds']:>10.4f} {t_ref:>10.4f} {t_ref / ours['seconds']:>11.2f}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    global DRIVER
    DRIVER = build_driver("algebra_driver")
    if args.quick:
        bench_sha([1 << 16, 1 << 22], 3)
        bench_torus([6, 10], 3)
    else:
        bench_sha([64, 1 << 12, 1 << 20, 1 << 26], 5)
        bench_torus([6, 10, 16, 24], 3)


if __name__ == "__main__":
    main()
