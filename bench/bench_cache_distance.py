"""Cache-aware distance matrices (tiled, partitioned, hierarchical) against the
naive row-by-row double loop on the same cloud.

    .venv/bin/python bench/bench_cache_distance.py            # default sizes
    .venv/bin/python bench/bench_cache_distance.py --quick
    .venv/bin/python bench/bench_cache_distance.py --sizes 2000,4000 --dims 3,32 --threads 1,4

A small C++ driver (bench/cache_distance_driver.cpp), the CMake target
cache_distance_driver, is built with the library's numeric flags.  Each row prints the best
of a few runs in milliseconds, the ratio naive / routine (above 1: faster than
the naive loop) and whether the matrix equals the naive one bit for bit (it
must: same coordinate-order sums, no contraction).  The naive loop is serial;
the tiled and partitioned routines use the given OpenMP thread count.  The
machine may be shared: treat small differences as noise.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import driver as build_driver  # noqa: E402

DRIVER = None  # set by main() from timing.driver()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,3000")
    ap.add_argument("--dims", default="3,32")
    ap.add_argument("--threads", default=f"1,{min(4, os.cpu_count() or 1)}")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.sizes, args.dims, args.threads, args.repeats = "800", "3", "1,2", 2
    global DRIVER
    DRIVER = build_driver("cache_distance_driver")
    print(
        f"{'n':>6} {'dim':>4} {'thr':>4} {'naive ms':>10} | "
        f"{'tiled ms':>9} {'ratio':>6} | {'part. ms':>9} {'ratio':>6} | {'hier. ms':>9} {'ratio':>6} | bits"
    )
    for n in map(int, args.sizes.split(",")):
        for dim in map(int, args.dims.split(",")):
            for threads in map(int, args.threads.split(",")):
                env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                out = subprocess.run(
                    [str(DRIVER), str(n), str(dim), str(args.repeats)],
                    env=env,
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout
                r = json.loads(out)
                same = all(r[f"{k}_same"] for k in ("tiled", "partitioned", "hierarchical"))
                cells = " | ".join(
                    f"{r[k + '_ms']:9.1f} {r['naive_ms'] / r[k + '_ms']:5.2f}x"
                    for k in ("tiled", "partitioned", "hierarchical")
                )
                print(f"{n:>6} {dim:>4} {threads:>4} {r['naive_ms']:10.1f} | {cells} | {'equal' if same else 'DIFFER'}")


if __name__ == "__main__":
    main()
