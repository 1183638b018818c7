"""Mapper pipeline benchmark (kelvo_mapper.MapperAlgorithmD, default configuration).

1. Growth: 1-D point clouds of 10^5 .. 10^6 points; time per point must stay
   flat (linear growth).  With the default configuration every point is its
   own cluster, so the graph has about 1.25 nodes per point; an edge builder
   that compares every pair of nodes would need ~10^12 comparisons at 10^6.
2. Baseline: the obvious implementation (NumPy cover, all-pairs edge loop
   with a hash set per node) on small inputs where it finishes, checked for
   identical nodes and edges, with the speed ratio.

Run: PYTHONPATH=build/<dir>/python .venv/bin/python bench/bench_mapper.py
"""

import time

import numpy as np

import kelvo_mapper as km


def timed(fn, repeat=3):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def baseline(points, resolution=10, overlap=0.25):
    """Straightforward Mapper with the first-coordinate filter, one cluster per
    point and all-pairs edges."""
    f = points[:, 0]
    lo, hi = float(f.min()), float(f.max())
    iv = (hi - lo) / resolution
    ov = overlap * iv
    nodes = []
    for k in range(resolution):
        start, end = (k * iv + lo) - ov, ((k + 1) * iv + lo) + ov
        for j in np.nonzero((f >= start) & (f <= end))[0]:
            nodes.append([int(j)])
    edges = []
    for i in range(len(nodes)):
        mine = set(nodes[i])
        for j in range(i + 1, len(nodes)):
            shared = sum(1 for p in nodes[j] if p in mine)
            if shared:
                edges.append((i, j, shared / min(len(nodes[i]), len(nodes[j])), shared))
    return nodes, edges


def main():
    rng = np.random.default_rng(2024)
    algo = km.MapperAlgorithmD()

    print("growth (1-D, default configuration: resolution 10, overlap 0.25)")
    print(f"{'points':>9} {'nodes':>9} {'edges':>9} {'seconds':>9} {'ns/point':>9}")
    per_point = []
    for n in (100_000, 200_000, 500_000, 1_000_000):
        pts = rng.uniform(-1.0, 1.0, size=(n, 1))
        secs, r = timed(lambda: algo.compute(pts, n, 1), repeat=3 if n <= 200_000 else 1)
        g = r.graph
        per_point.append(secs / n * 1e9)
        print(f"{n:>9} {g.n_nodes():>9} {g.n_edges():>9} {secs:>9.3f} {per_point[-1]:>9.0f}")
    print(f"time per point at 10^6 / at 10^5: {per_point[-1] / per_point[0]:.2f} (1.0 = linear)")

    print("\nagainst the all-pairs baseline (same input, same output checked)")
    print(f"{'points':>9} {'baseline s':>11} {'kelvo s':>9} {'ratio':>8}")
    for n in (500, 1000, 2000):
        pts = rng.uniform(-1.0, 1.0, size=(n, 1))
        base_secs, (b_nodes, b_edges) = timed(lambda: baseline(pts), repeat=1)
        secs, r = timed(lambda: algo.compute(pts, n, 1))
        g = r.graph
        assert [nd.point_indices for nd in g.nodes] == b_nodes
        got = [(e.source, e.target, e.weight, e.overlap_size) for e in g.edges]
        assert got == b_edges, "edge lists differ"
        print(f"{n:>9} {base_secs:>11.3f} {secs:>9.5f} {base_secs / secs:>7.0f}x")


if __name__ == "__main__":
    main()
