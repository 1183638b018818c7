"""Feature cache: C++ throughput against a mutex-around-deques baseline, and the
Python binding against a pure-Python cache with the same rules.

    .venv/bin/python bench/bench_cache.py [--quick]

C++ (bench/cache_driver.cpp): put, get and latest on 128-float vectors, a
90/10 read/write mix, stores filled to 100, 1k and 10k entries, at 1 thread,
2 threads and all cores; baseline: one std::mutex around an unordered_map of
deques with the same rules.  1,000 symbols for 100-entry stores; fewer for the
larger fills so the filled cache stays near 600 MB (the symbol count is
printed).  Targets: no slower than the baseline at 1 thread, at least 2x at 2
threads and more beyond; getFeature on a 1k-entry store with the match in the
last slot within 1 us; resident memory per symbol after one put within 1 KB
beyond the vector.

Python: put_feature/get_feature with 128 floats against a dict of
collections.deque(maxlen=...) of (timestamp, float32 array) that returns the
first entry within the TTL; 90/10 mix at 1k entries per symbol (target: at
least 3x faster) and put_feature alone (target: no slower).

Thread timings mean little under other load: run on a quiet machine.
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best, driver as build_driver, run_json as run  # noqa: E402


def bench_cpp(exe, quick):
    cores = os.cpu_count() or 2
    print("C++ 90/10 mix, operations per second (higher is better)")
    print(f"{'fill':>6} {'symbols':>7} {'threads':>7} {'cache':>12} {'baseline':>12} {'ratio':>7}  target")
    for fill, symbols in ((100, 1000), (1000, 1000 if not quick else 200), (10000, 100 if not quick else 20)):
        for threads in sorted({1, 2, cores}):
            ops = max(2000, (400000 if fill == 100 else 100000 if fill == 1000 else 20000) // (4 if quick else 1))
            r = run(exe, "mix", fill, symbols, threads, ops)
            ratio = r["cache_ops_per_s"] / r["baseline_ops_per_s"]
            target = 1.0 if threads == 1 else 2.0
            print(
                f"{fill:>6} {symbols:>7} {threads:>7} {r['cache_ops_per_s']:12.0f} {r['baseline_ops_per_s']:12.0f} "
                f"{ratio:6.2f}x  >= {target:g}x {'ok' if ratio >= target else 'BELOW'}"
            )
    r = run(exe, "last", 1000)
    print(
        f"getFeature, 1k-entry store, match in the last slot: {r['ns_per_get']:.0f} ns  target <= 1000 ns "
        f"{'ok' if r['ns_per_get'] <= 1000 else 'ABOVE'}"
    )
    r = run(exe, "memory", 20000)
    per = r["bytes_per_symbol_beyond_vector"]
    print(
        f"resident bytes per symbol after one put, beyond the vector: {per:.0f}  target <= 1024 "
        f"{'ok' if per <= 1024 else 'ABOVE'}"
    )


class PyCache:
    """The same rules in pure Python: first entry within the TTL, newest-kept deques."""

    def __init__(self, max_entries, ttl_ns):
        self.stores = {}
        self.max_entries = max_entries
        self.ttl_ns = ttl_ns

    def put_feature(self, symbol_id, timestamp_ns, features):
        store = self.stores.get(symbol_id)
        if store is None:
            store = self.stores[symbol_id] = collections.deque(maxlen=self.max_entries)
        store.append((timestamp_ns, np.asarray(features, dtype=np.float32)))
        return True

    def get_feature(self, symbol_id, timestamp_ns):
        for ts, vec in self.stores.get(symbol_id, ()):
            if abs(ts - timestamp_ns) < self.ttl_ns:
                return True, vec.tolist()
        return False, []


def bench_python(quick):
    import kelvo_addons

    fill, symbols = 1000, 10
    ops = 2000 if quick else 20000
    vec = [float(x) for x in np.random.default_rng(0).normal(size=128)]
    cfg = kelvo_addons.cache.CacheConfig()
    cfg.max_entries, cfg.ttl_ns = fill, 1
    ours, theirs = kelvo_addons.cache.FeatureCache(cfg), PyCache(fill, 1)
    for c in (ours, theirs):
        for s in range(symbols):
            for t in range(fill):
                c.put_feature(s, t, vec)
    rng = random.Random(1)
    plan = [(rng.random() < 0.1, rng.randrange(symbols), rng.randrange(fill)) for _ in range(ops)]

    def mix(c):
        put, get = c.put_feature, c.get_feature
        for is_put, s, t in plan:
            if is_put:
                put(s, t, vec)
            else:
                get(s, t)

    def puts(c):
        put = c.put_feature
        for _, s, t in plan:
            put(s, t, vec)

    t_mix = [best(lambda c=c: mix(c), 3) for c in (ours, theirs)]
    t_put = [best(lambda c=c: puts(c), 3) for c in (ours, theirs)]
    speed_mix = t_mix[1] / t_mix[0]
    speed_put = t_put[1] / t_put[0]
    print("\nPython, 128 floats, 1k entries per symbol")
    print(
        f"  90/10 mix: {t_mix[0] / ops * 1e6:.2f} us/op vs pure Python {t_mix[1] / ops * 1e6:.2f} us/op, "
        f"{speed_mix:.1f}x faster  target >= 3x {'ok' if speed_mix >= 3 else 'BELOW'}"
    )
    print(
        f"  put_feature: {t_put[0] / ops * 1e6:.2f} us/op vs pure Python {t_put[1] / ops * 1e6:.2f} us/op, "
        f"{speed_put:.1f}x  target >= 1x {'ok' if speed_put >= 1 else 'BELOW'}"
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    exe = build_driver("cache_driver")
    bench_cpp(exe, args.quick)
    bench_python(args.quick)


if __name__ == "__main__":
    main()
