"""Thread pool throughput and micro-batching overhead.

    .venv/bin/python bench/bench_threads.py [--quick]

Thread pool (C++, bench/threads_driver.cpp): batches of 64 tasks of about 1 µs
and of 1,024 tasks of about 20 µs, each batch enqueued and waited for, against
starting one std::thread per worker for every batch and joining them; at 2
threads and at all cores.  Targets: at all cores at least 3x the baseline on
the 64 x 1 µs batches; at 2 threads and on the large batches, no slower.

Micro-batching: in C++, `submit` with automatic flushes against a direct
`processSingle` loop (vector lengths 16 and 256, batch sizes 8, 32, 128;
target: at most 10% overhead).  From Python, `submit` of 64-element lists
against `numpy.tanh(numpy.asarray(v))` per vector (target: at most 0.6x its
time).

Thread timings mean little under other load: run on a quiet machine.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best, driver as build_driver, run_json as run  # noqa: E402


def bench_pool(exe, quick):
    cores = os.cpu_count() or 2
    print("thread pool: tasks per second (higher is better)")
    print(f"{'threads':>7} {'batch':>12} {'pool':>12} {'threads/batch':>14} {'ratio':>7}  target")
    for threads in sorted({2, cores}):
        for tasks, us, batches in ((64, 1.0, 300 if quick else 2000), (1024, 20.0, 5 if quick else 30)):
            r = run(exe, "pool", threads, tasks, us, batches)
            ratio = r["pool_tasks_per_s"] / r["threads_tasks_per_s"]
            target = 3.0 if (threads == cores and tasks == 64 and cores > 2) else 1.0
            mark = "ok" if ratio >= target else "BELOW"
            print(
                f"{threads:>7} {f'{tasks} x {us:g} us':>12} {r['pool_tasks_per_s']:12.0f} "
                f"{r['threads_tasks_per_s']:14.0f} {ratio:6.2f}x  >= {target:g}x {mark}"
            )


def bench_batch_cpp(exe, quick):
    print("\nmicro-batching in C++: submit with automatic flushes vs direct processSingle loop")
    print(f"{'length':>6} {'batch':>6} {'direct ms':>10} {'submit ms':>10} {'overhead':>9}  target <= 10%")
    count = 2000 if quick else 20000
    for length in (16, 256):
        for batch in (8, 32, 128):
            r = run(exe, "batch", length, batch, count if length == 16 else count // 8)
            over = r["submit_s"] / r["direct_s"] - 1.0
            print(
                f"{length:>6} {batch:>6} {r['direct_s'] * 1e3:10.3f} {r['submit_s'] * 1e3:10.3f} "
                f"{over * 100:8.1f}%  {'ok' if over <= 0.10 else 'ABOVE'}"
            )


def bench_batch_python(quick):
    import kelvo_addons

    rng = np.random.default_rng(0)
    vectors = [rng.normal(size=64).tolist() for _ in range(200 if quick else 2000)]
    p = kelvo_addons.batching.MicroBatchProcessor(32)

    def submit_all():
        for v in vectors:
            p.submit(v)

    def numpy_all():
        for v in vectors:
            np.tanh(np.asarray(v))

    t_submit = best(submit_all, 5)
    t_numpy = best(numpy_all, 5)
    ratio = t_submit / t_numpy
    print("\nmicro-batching from Python: submit of 64-element lists vs numpy.tanh(numpy.asarray(v))")
    print(
        f"  submit {t_submit / len(vectors) * 1e6:.2f} us/vector, numpy {t_numpy / len(vectors) * 1e6:.2f} "
        f"us/vector, ratio {ratio:.2f}x  target <= 0.6x {'ok' if ratio <= 0.6 else 'ABOVE'}"
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    exe = build_driver("threads_driver")
    bench_pool(exe, args.quick)
    bench_batch_cpp(exe, args.quick)
    bench_batch_python(args.quick)


if __name__ == "__main__":
    main()
