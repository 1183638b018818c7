"""kNN over one cloud on duplicate-heavy input, and its peak memory.

Run: .venv/bin/python bench/bench_knn_duplicates.py [--quick] [--n N]

Timing: kelvo_mapper.knn (float32, all cores) on three clouds of the same
size and dimension -- random normal points, one point repeated n times, and
10 distinct points repeated n / 10 times each -- beside scikit-learn's brute
force (NearestNeighbors(algorithm="brute", n_jobs=-1), asked for k + 1
neighbours since it lists the point itself).  Ratios: time on duplicates /
time on random input (target: at most 1, duplicates no slower), and
scikit-learn / kelvo (above 1: kelvo faster).  Each kelvo time is the best
of several rounds that time the three clouds in turn; the machine may be
shared, so treat small differences as noise.

Memory: for n = 10^5 and 10^6 (10^6 is skipped with --quick; it measures
5 * 10^11 pairs and takes minutes) a fresh interpreter makes the cloud,
resets its peak resident size (/proc/self/clear_refs) and calls knn once;
the peak during the call minus the size before it is what the call added
(the result included).  Ratio: (input +
that) / (input + result), target at most 1.5.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

import kelvo_mapper as km
from timing import best

try:
    from sklearn.neighbors import NearestNeighbors
except ImportError:  # pragma: no cover
    NearestNeighbors = None
    print("scikit-learn is not installed: its column is left out", file=sys.stderr)

MEMORY_CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import kelvo_mapper as km

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    n, dim, k = (int(a) for a in sys.argv[1:4])
    x = np.random.default_rng(5).random((n, dim), dtype=np.float32)
    km.knn(x[:2000], 2000, dim, k)  # thread pool and kernels ready
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size restarts from the current one
    dist, idx = km.knn(x, n, dim, k)
    peak = status("VmHWM")
    print(json.dumps({"added": peak - before, "input": x.nbytes, "result": dist.nbytes + idx.nbytes}))
    """
)


def clouds(n, dim, rng):
    random = rng.standard_normal((n, dim)).astype(np.float32)
    identical = np.repeat(random[:1], n, axis=0)
    ten = random[np.arange(n) % 10]
    return {
        "random": random,
        "all identical": np.ascontiguousarray(identical),
        "10 distinct values": np.ascontiguousarray(ten),
    }


def timing(n, dim, k, repeat):
    print(f"knn over one cloud: n = {n}, dim = {dim}, k = {k}, float32, {os.cpu_count()} cores")
    data = clouds(n, dim, np.random.default_rng(1))
    # Rounds over the three clouds in turn, best time of each: a change in the
    # machine's load then reaches all three alike.
    times = {name: float("inf") for name in data}
    for name, x in data.items():
        km.knn(x, n, dim, k)  # warm-up
    for _ in range(repeat):
        for name, x in data.items():
            t0 = time.perf_counter()
            km.knn(x, n, dim, k)
            times[name] = min(times[name], time.perf_counter() - t0)
    for name, x in data.items():
        t = times[name]
        line = f"  {name:<20} kelvo {t:8.3f} s"
        if NearestNeighbors is not None:
            nn = NearestNeighbors(n_neighbors=k + 1, algorithm="brute", n_jobs=-1).fit(x)
            ts = best(lambda: nn.kneighbors(x), 1)
            line += f"   scikit-learn brute {ts:8.3f} s   ratio {ts / t:6.2f}x"
        print(line, flush=True)
    for name in ("all identical", "10 distinct values"):
        r = times[name] / times["random"]
        verdict = "meets" if r <= 1.0 else "misses"
        print(f"  {name} / random: {r:5.2f} (target <= 1: {verdict})")


def memory(sizes, dim, k):
    print(f"peak memory of knn: dim = {dim}, k = {k}, float32 (input and result in MB)")
    for n in sizes:
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, str(n), str(dim), str(k)], check=True, capture_output=True, text=True
        ).stdout
        m = json.loads(out)
        mb = 1 / 2**20
        ratio = (m["input"] + m["added"]) / (m["input"] + m["result"])
        verdict = "meets" if ratio <= 1.5 else "misses"
        print(
            f"  n = {n:>8}: input {m['input'] * mb:7.1f}  result {m['result'] * mb:7.1f}  "
            f"added by the call {m['added'] * mb:8.1f}  ratio {ratio:5.2f} (target <= 1.5: {verdict})",
            flush=True,
        )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller timing cloud, no n = 10^6 memory run")
    ap.add_argument("--n", type=int, default=None, help="points of the timing clouds")
    args = ap.parse_args()
    n = args.n or (20000 if args.quick else 80000)
    timing(n, 8, 10, 1 if args.quick else 3)
    memory([10**5] if args.quick else [10**5, 10**6], 2, 5)


if __name__ == "__main__":
    main()
