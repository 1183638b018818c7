"""In-place array routines of kelvo_addons (simd_nn, filtration) against NumPy.

    .venv/bin/python bench/bench_simd_nn.py            # full table
    .venv/bin/python bench/bench_simd_nn.py --quick    # smaller arrays

Each routine runs on a float64 array that is restored from a fixed copy before
every call (the restore is timed on both sides); the baseline is the obvious
NumPy spelling of the same operation, in place where NumPy allows it:

    relu         np.maximum(a, 0, out=a) where a < 0 (kept -0.0 and NaN)
    sigmoid      1 / (np.exp(-a) + 1)
    tanh         np.tanh(a, out=a)
    batch_norm   (a - mean) * std_inv
    softmax      e = np.exp(a - a.max()); e * (1 / e.sum())
    filter       a[a < t] = 0
    sort pairs   a[np.argsort(a[:, 0], kind="quicksort")]

Results are checked against the baseline first: bitwise where only IEEE
arithmetic is involved, to 1e-12 relative where the math library's exp or tanh
is (NumPy brings its own).
Prints best-of-N times and the ratio NumPy time / ours (above 1: ours is
faster). Run PYTHONPATH=<build>/python, e.g. build/pkg/python. The machine is
shared; expect noise of some ten percent between runs.
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import kelvo_addons  # noqa: E402

nn = kelvo_addons.simd_nn
flt = kelvo_addons.filtration


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_relu(a):
    np.copyto(a, 0.0, where=a < 0)
    return a


def numpy_softmax(a):
    e = np.exp(a - a.max())
    e *= 1.0 / e.sum()
    return e


def numpy_filter(a, t):
    a[a < t] = 0.0
    return a


def numpy_sort(a):
    return a[np.argsort(a[:, 0], kind="quicksort")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n = 200_000 if args.quick else 2_000_000
    repeats = 5 if args.quick else 9
    rng = np.random.default_rng(7)
    src = rng.standard_normal(n)
    pairs_src = np.column_stack([rng.permutation(n // 2).astype(np.float64), rng.random(n // 2)])

    cases = [
        ("relu", lambda a: nn.relu(a), numpy_relu, src, True),
        ("sigmoid", lambda a: nn.sigmoid(a), lambda a: 1.0 / (np.exp(-a) + 1.0), src, False),
        ("tanh", lambda a: nn.tanh(a), lambda a: np.tanh(a, out=a), src, False),
        ("batch_norm", lambda a: nn.batch_norm(a, 0.25, 1.5), lambda a: (a - 0.25) * 1.5, src, True),
        ("softmax", lambda a: nn.softmax(a), numpy_softmax, src, False),
        ("filter", lambda a: flt.batch_filter_values(a, 0, 0, 0.1), lambda a: numpy_filter(a, 0.1), src, True),
        ("sort pairs", lambda a: flt.sort_pairs_by_birth(a), numpy_sort, pairs_src, True),
    ]

    print(f"{n} float64 elements ({pairs_src.shape[0]} pairs for the sort), best of {repeats}")
    print(f"{'routine':<12} {'ours ms':>9} {'numpy ms':>9} {'ratio':>7}")
    for name, ours, base, data, exact in cases:
        work = data.copy()
        got = ours(work).copy()
        want = base(data.copy())
        if exact:
            assert np.array_equal(got, want, equal_nan=True), name
        else:
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-300)

        def run_ours():
            np.copyto(work, data)
            ours(work)

        def run_base():
            np.copyto(work, data)
            base(work)

        t_ours = best_of(run_ours, repeats)
        t_base = best_of(run_base, repeats)
        print(f"{name:<12} {t_ours * 1e3:9.2f} {t_base * 1e3:9.2f} {t_base / t_ours:7.2f}")


if __name__ == "__main__":
    main()
