"""Benchmark of the kelvo_mapper Python entry points against the obvious
NumPy / SciPy / scikit-learn baselines on the same inputs.

Run: .venv/bin/python bench/mapper_bindings.py [--quick]

Each line prints the best-of-N wall time of both sides and the ratio
baseline / kelvo (above 1: kelvo_mapper is faster).  The input-conversion lines
compare a call whose array is read in place with the same call on inputs that
must be converted first (Fortran order, float64 to float32, misaligned).
"""

import argparse

import numpy as np

import kelvo_mapper as km
from timing import best


def report(label, ours, base, base_name):
    print(
        f"{label:<46} kelvo {ours * 1e3:9.2f} ms   {base_name:<22} {base * 1e3:9.2f} ms" f"   ratio {base / ours:6.2f}"
    )


def misaligned(a):
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller inputs, fewer repeats")
    args = ap.parse_args()
    n, d, k, repeat = (600, 16, 10, 3) if args.quick else (2500, 16, 10, 5)
    rng = np.random.default_rng(0)
    pts = rng.normal(size=(n, d)).astype(np.float32)

    # Dense Euclidean matrix.
    ours = best(lambda: km.pairwise_distances(pts, n, d), repeat)
    try:
        from scipy.spatial.distance import cdist

        base = best(lambda: cdist(pts, pts).astype(np.float32), repeat)
        report(f"pairwise_distances n={n} d={d}", ours, base, "scipy cdist")
    except ImportError:
        pass

    def numpy_dense():
        sq = (pts * pts).sum(1)
        g = sq[:, None] + sq[None, :] - 2.0 * (pts @ pts.T)
        return np.sqrt(np.maximum(g, 0.0))

    report(f"pairwise_distances n={n} d={d}", ours, best(numpy_dense, repeat), "numpy gram form")

    # k nearest neighbours.
    ours = best(lambda: km.knn(pts, n, d, k), repeat)

    def numpy_knn():
        dm = np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(-1)) if n <= 800 else numpy_dense()
        np.fill_diagonal(dm, np.inf)
        part = np.argpartition(dm, k, axis=1)[:, :k]
        vals = np.take_along_axis(dm, part, 1)
        order = np.argsort(vals, axis=1, kind="stable")
        return np.take_along_axis(vals, order, 1), np.take_along_axis(part, order, 1)

    report(f"knn n={n} d={d} k={k}", ours, best(numpy_knn, repeat), "numpy argpartition")
    try:
        from sklearn.neighbors import NearestNeighbors

        nn = NearestNeighbors(n_neighbors=k + 1, algorithm="brute")
        base = best(lambda: nn.fit(pts).kneighbors(pts), repeat)
        report(f"knn n={n} d={d} k={k}", ours, base, "sklearn brute")
    except ImportError:
        pass

    # Argument conversion and validation: a tall set against one point makes
    # the array handling the dominant cost.
    tall_n = 200_000 if args.quick else 1_000_000
    tall = rng.normal(size=(tall_n, 8))
    tall32 = tall.astype(np.float32)
    one = tall32[:1].copy()
    dm = km.DistanceMatrixComputerF()
    in_place = best(lambda: dm.compute_pairwise(tall32, tall_n, one, 1, 8), repeat)
    base = best(lambda: np.sqrt(((tall32 - one) ** 2).sum(1)), repeat)
    report(f"compute_pairwise {tall_n}x8 vs 1 (in place)", in_place, base, "numpy broadcast")
    for label, arr in (
        ("float64 input", tall),
        ("Fortran order", np.asfortranarray(tall32)),
        ("misaligned", misaligned(tall32)),
    ):
        t = best(lambda arr=arr: dm.compute_pairwise(arr, tall_n, one, 1, 8), repeat)
        report(f"compute_pairwise {tall_n}x8 vs 1 ({label})", t, in_place, "in-place input")


if __name__ == "__main__":
    main()
