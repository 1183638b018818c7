"""Vietoris-Rips persistence from Python: tarsel_core.compute_persistence
against ripser (called from Python) on the same point clouds.

Run:  .venv/bin/python bench/bench_persistence_python.py [--repeat N]

For every cloud it prints the best wall time of both libraries, the ratio
tarsel / ripser (below 1.0 means tarsel is faster) and the share of tarsel's
time spent outside the cohomology engine:

  outside = (Python wall time - native elapsed_ms)      argument checks, array
                                                          conversion, result dict
          + native elapsed_ms of the same cloud at radius 0   distance scan with
                                                          no edge, an upper bound
                                                          of the front's scan

The graph assembly that grows with the edge count is not in the second term;
it is a linear pass over the edges, small next to the engine's work on them.
It also checks that both diagrams agree (pairs with persistence above 1e-4,
births and deaths within 1e-5; ripser computes in single precision).
"""

import argparse
import math
import time

import numpy as np

import tarsel_core as tc

try:
    from ripser import ripser
except ImportError:  # the comparison needs ripser; the tarsel timings do not
    ripser = None


def noisy_circle(rng, n):
    t = rng.uniform(0.0, 2.0 * np.pi, n)
    return np.column_stack([np.cos(t), np.sin(t)]) + rng.normal(0.0, 0.05, (n, 2))


def noisy_sphere(rng, n):
    x = rng.normal(size=(n, 3))
    x /= np.linalg.norm(x, axis=1)[:, None]
    return x + rng.normal(0.0, 0.02, (n, 3))


def uniform_cube(rng, n):
    return rng.random((n, 3))


# (name, cloud, points, max_dim, radius)
CASES = [
    ("noisy circle", noisy_circle, 1000, 1, 0.5),
    ("noisy sphere", noisy_sphere, 1000, 2, 0.5),
    ("uniform cube", uniform_cube, 1000, 1, 0.3),
    ("uniform cube", uniform_cube, 1000, 2, 0.25),
    ("noisy circle (small path)", noisy_circle, 200, 1, 2.0),
]


def best_time(fn, repeat):
    best, result = math.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def significant(pairs, dim):
    out = []
    for birth, death in pairs:
        if death - birth > 1e-4:
            out.append((birth, death))
    return sorted(out)


def diagrams_agree(ours, theirs, max_dim):
    for dim in range(max_dim + 1):
        a = significant([(b, d) for b, d, k in ours if k == dim], dim)
        b = significant([tuple(p) for p in theirs[dim]], dim)
        if len(a) != len(b):
            return False
        for (b1, d1), (b2, d2) in zip(a, b):
            if abs(b1 - b2) > 1e-5:
                return False
            if not (d1 == d2 == math.inf) and abs(d1 - d2) > 1e-5:
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(2024)

    print(
        f"{'cloud':28s} {'n':>5s} {'dim':>3s} {'radius':>6s} {'tarsel ms':>10s} {'ripser ms':>10s} "
        f"{'ratio':>6s} {'outside':>8s} {'agree':>5s}"
    )
    ratios, outside_shares = [], []
    for name, make, n, max_dim, radius in CASES:
        pts = make(rng, n)
        opts = tc.PersistenceOptions()
        opts.max_dim = max_dim
        opts.max_radius = radius
        ours_s, ours = best_time(lambda: tc.compute_persistence(pts, opts), args.repeat)
        native_ms = ours["diagnostics"]["elapsed_ms"]

        zero = tc.PersistenceOptions()
        zero.max_dim = max_dim
        zero.max_radius = 0.0
        scan_ms = min(tc.compute_persistence(pts, zero)["diagnostics"]["elapsed_ms"] for _ in range(args.repeat))
        outside = (max(ours_s * 1e3 - native_ms, 0.0) + scan_ms) / (ours_s * 1e3)
        outside_shares.append(outside)

        if ripser is not None:
            theirs_s, theirs = best_time(lambda: ripser(pts, maxdim=max_dim, thresh=radius), args.repeat)
            ratio = ours_s / theirs_s
            ratios.append(ratio)
            agree = "yes" if diagrams_agree(ours["pairs"], theirs["dgms"], max_dim) else "NO"
            theirs_txt, ratio_txt = f"{theirs_s * 1e3:10.1f}", f"{ratio:6.2f}"
        else:
            agree, theirs_txt, ratio_txt = "-", f"{'n/a':>10s}", f"{'n/a':>6s}"
        print(
            f"{name:28s} {n:5d} {max_dim:3d} {radius:6.2f} {ours_s * 1e3:10.1f} {theirs_txt} "
            f"{ratio_txt} {outside * 100:7.1f}% {agree:>5s}"
        )

    if ratios:
        geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"ratio tarsel/ripser: geometric mean {geo:.2f}x, worst {max(ratios):.2f}x (target <= 1.0x)")
    print(f"time outside the engine: worst {max(outside_shares) * 100:.1f}% (target < 10%)")


if __name__ == "__main__":
    main()
