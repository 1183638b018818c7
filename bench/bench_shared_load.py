"""Default settings against one thread while other processes share the machine.

Run: .venv/bin/python bench/bench_shared_load.py [--quick] [--loads quiet,spin3,spin2,spinsleep,full3x]
     [--calls dense,knn,threads400,first,knn100k,dense4000] [--processes 8] [--n-calls 20]

The library sizes each parallel team by the usable cores, the work and the
load (the threads of other processes that are running).  This benchmark puts
a load of its own beside the calls and measures whether the default settings
(use_openmp=True, OMP_NUM_THREADS unset) stay as fast as one thread when the
cores are taken by calls of a few milliseconds, and whether calls of about
a hundred milliseconds still get a team that pays.  Every measurement runs in a fresh process (this file in a
worker mode), so that each one starts its thread pool and reads the load
anew.

Loads (started before a row, killed after it, on Ctrl-C and on errors too;
each load process also ends by itself after 10 minutes or when this
benchmark is gone):
  quiet      no load of ours (others may still use the machine);
  spin3      cores - 3 processes spinning (`while True: pass`), cores being the
             processors in this process's affinity mask;
  spin2      cores - 2 processes spinning;
  spinsleep  2 x cores processes, each spinning for a random 2-20 ms, then
             sleeping a random 2-20 ms, over and over;
  full3x     3 x cores processes spinning: others fill the machine, and a
             team cannot pay.
Each load process runs in a session of its own, like other users' work
(where the kernel groups threads by session, kernel.sched_autogroup_enabled
= 1, busy cores are then shared among sessions; the header says which).

Under each load, --processes fresh processes (8; 3 with --quick), one after
the other, each measure:
  dense      DistanceMatrixComputerD, Euclidean, float64 2000 x 3;
  knn        KNNComputerD, k = 10, float64 10^4 x 2;
  threads400 DistanceMatrixComputerF, Euclidean, float32 2000 x 16, in a
             process that has started 400 idle Python threads (each waiting
             on an Event) first;
  first      the first call of a process: kelvo_mapper.knn on float32
             100 x 3, k = 5, right after the imports and the input, in a
             process with default settings and in one started with
             OMP_NUM_THREADS=1 (two fresh processes, their order alternating);
and the large calls (about 50-130 ms on one thread), in a process of their
own:
  knn100k    KNNComputerD, k = 10, float64 10^5 x 2;
  dense4000  DistanceMatrixComputerD, Euclidean, float64 4000 x 16.
For every call but "first" the same process calls use_openmp=True and
use_openmp=False alternately (the order swapping each round), --n-calls
calls of each (20; 8 with --quick) 20 ms apart (a sleep between calls, so
that the workers of the previous call have gone to sleep), after one
untimed call of each; its ratio is median default / median one thread.

Reading the output: each load starts with the machine's cores, the usable
cores, the load average and the running threads (procs_running of
/proc/stat, the figure the library reads, averaged over 20 samples).  Each
row gives the medians over the processes of the one-thread and default
times, each process's ratio default / one thread (above 1: the default
settings were slower), their median and how many were above 1.5.  The
"first" row pairs the i-th default process with the i-th one-thread one.
Goals, marked ok or MISSED at the end:
  dense, knn, threads400: under each load the median over the processes
      <= 1.15 and at most one process above 1.5;
  first: median default first call <= 3 x median one-thread first call + 1 ms;
  knn100k, dense4000: under each load the median over the processes <= 0.7
      (a busy machine must still give large calls a team that pays), but
      under full3x <= 1.15 (a full machine must give them one thread again).
A "quiet" load measures the library beside nobody's work but others': when
more threads were running than there are usable cores at its start, its
rows are marked "not judged" instead.  The machine may be shared with
others: their load adds to ours, so treat the numbers as indicative and
repeat a row (--loads spin2 --calls knn) to confirm a miss.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

from timing import worker_json

HERE = os.path.abspath(__file__)
LOAD_LIFETIME_S = 600  # a load process ends by itself after this long
WORKER_TIMEOUT_S = 300
LOADS = ("quiet", "spin3", "spin2", "spinsleep", "full3x")
CALLS = ("dense", "knn", "threads400", "first", "knn100k", "dense4000")
LARGE_CALLS = ("knn100k", "dense4000")
STEADY_CALLS = ("dense", "knn", "threads400", *LARGE_CALLS)
GOAL_MEDIAN, GOAL_OUTLIER, GOAL_LARGE = 1.15, 1.5, 0.7

LABELS = {
    "dense": "dense f64 2000 x 3",
    "knn": "kNN f64 10^4 x 2, k = 10",
    "threads400": "dense f32 2000 x 16, 400 thr",
    "first": "first kNN f32 100 x 3, k = 5",
    "knn100k": "kNN f64 10^5 x 2, k = 10",
    "dense4000": "dense f64 4000 x 16",
}

# The load processes.  Each checks now and then whether its time is up or
# its parent (this benchmark) has gone, so that none outlives a run that was
# killed outright.
SPIN = """
import os, sys, time
end, parent = time.monotonic() + float(sys.argv[1]), os.getppid()
while True:
    for _ in range(100000):
        pass
    if time.monotonic() > end or os.getppid() != parent:
        break
"""

SPIN_SLEEP = """
import os, random, sys, time
end, parent = time.monotonic() + float(sys.argv[1]), os.getppid()
while time.monotonic() < end and os.getppid() == parent:
    stop = time.perf_counter() + random.uniform(0.002, 0.020)
    while time.perf_counter() < stop:
        pass
    time.sleep(random.uniform(0.002, 0.020))
"""


# ---------------------------------------------------------------- the workers


def _computers(kind):
    """(default, one-thread) callables and a check that their results agree."""
    import numpy as np

    import kelvo_mapper as km

    if kind in ("dense", "threads400", "dense4000"):
        f32 = kind == "threads400"
        n, dim = {"dense": (2000, 3), "threads400": (2000, 16), "dense4000": (4000, 16)}[kind]
        x = np.random.default_rng(0).random((n, dim), dtype=np.float32 if f32 else np.float64)

        def make(openmp):
            cfg = (km.DistanceConfigDistanceMatrixComputerF if f32 else km.DistanceConfigDistanceMatrixComputerD)()
            enum = km.DistanceMetricDistanceMatrixComputerF if f32 else km.DistanceMetricDistanceMatrixComputerD
            cfg.metric = enum.EUCLIDEAN
            cfg.use_openmp = openmp
            comp = (km.DistanceMatrixComputerF if f32 else km.DistanceMatrixComputerD)(cfg)
            return lambda: comp.compute(x, n, dim)

        def same(a, b):
            return np.array_equal(np.asarray(a), np.asarray(b))
    else:
        n, dim = (100000 if kind == "knn100k" else 10000), 2
        x = np.random.default_rng(1).random((n, dim))

        def make(openmp):
            cfg = km.KNNConfigKNNComputerD()
            cfg.k = 10
            cfg.use_openmp = openmp
            comp = km.KNNComputerD(cfg)
            return lambda: comp.compute(x, n, dim)

        def same(a, b):
            (da, ia), (db, ib) = a.to_numpy(), b.to_numpy()
            return np.array_equal(da, db) and np.array_equal(ia, ib)

    return make(True), make(False), same


def worker_steady(kinds, n_calls):
    """Median default and one-thread times of each kind, interleaved calls."""
    out = {}
    if "threads400" in kinds:
        import threading

        # Idle threads: each blocks on the event, none runs.
        stop = threading.Event()
        idle = [threading.Thread(target=stop.wait, daemon=True) for _ in range(400)]
        for t in idle:
            t.start()
    for kind in kinds:
        default, one, same = _computers(kind)
        if not same(default(), one()):
            raise SystemExit(f"{kind}: default and one-thread results differ")
        time.sleep(0.02)
        times = {"default": [], "one": []}
        for i in range(n_calls):
            order = (("default", default), ("one", one)) if i % 2 == 0 else (("one", one), ("default", default))
            for name, fn in order:
                t0 = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t0)
                time.sleep(0.02)
        out[kind] = {name: statistics.median(v) for name, v in times.items()}
    if "threads400" in kinds:
        stop.set()
        for t in idle:
            t.join()
    return out


def worker_first():
    """The first library call of this process, after the imports and the input."""
    import numpy as np

    import kelvo_mapper as km

    x = np.random.default_rng(2).random((100, 3), dtype=np.float32)
    t0 = time.perf_counter()
    km.knn(x, 100, 3, k=5)
    return {"first": time.perf_counter() - t0}


# ------------------------------------------------------------- the machine


def cgroup_quota():
    """Cores of this process's cgroup CPU quota (the smallest along its path,
    cgroup v2 or v1), None without one."""
    best = None
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            roots, files = ["/sys/fs/cgroup"], ("cpu.max",)
        elif "cpu" in controllers.split(","):
            roots = ["/sys/fs/cgroup/" + controllers, "/sys/fs/cgroup/cpu"]
            files = ("cpu.cfs_quota_us", "cpu.cfs_period_us")
        else:
            continue
        while True:
            for root in roots:
                d = root + ("" if path in ("", "/") else path)
                try:
                    texts = [open(os.path.join(d, name)).read().split() for name in files]
                except OSError:
                    continue
                if len(files) == 1:
                    quota, period = texts[0][0], texts[0][1]
                else:
                    quota, period = texts[0][0], texts[1][0]
                if quota != "max" and int(quota) > 0 and int(period) > 0:
                    cores = -(-int(quota) // int(period))
                    best = cores if best is None else min(best, cores)
                break
            if path in ("", "/"):
                break
            path = path.rsplit("/", 1)[0] or "/"
    return best


def running_threads(samples=20):
    """Mean procs_running of /proc/stat over `samples` readings 10 ms apart."""
    seen = []
    for _ in range(samples):
        with open("/proc/stat") as f:
            seen += [int(line.split()[1]) for line in f if line.startswith("procs_running ")]
        time.sleep(0.01)
    return statistics.mean(seen) if seen else float("nan")


def usable_cores():
    affinity = len(os.sched_getaffinity(0))
    quota = cgroup_quota()
    return (min(affinity, quota) if quota else affinity), affinity, quota


def describe_machine():
    """A line on the machine and the running threads (mean procs_running)."""
    usable, affinity, quota = usable_cores()
    quota_text = f"cgroup quota {quota}" if quota else "no cgroup quota"
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    running = running_threads()
    return (
        f"machine {os.cpu_count()} cores, {usable} usable (affinity {affinity}, {quota_text}); "
        f"load average {load}; running threads {running:.1f}"
    ), running


# ------------------------------------------------------------------ the loads


class Load:
    """The load processes of one row; stop() kills each by its id."""

    def __init__(self, name, cores):
        self.procs = []
        if name == "quiet":
            self.count, self.script, self.text = 0, None, "no load of ours"
        elif name in ("spin3", "spin2"):
            self.count = max(0, cores - int(name[-1]))
            self.script, self.text = SPIN, f"{self.count} processes spinning (cores - {name[-1]})"
        elif name == "full3x":
            self.count = 3 * cores
            self.script, self.text = SPIN, f"{self.count} processes spinning (3 x cores)"
        else:
            self.count = 2 * cores
            self.script = SPIN_SLEEP
            self.text = f"{self.count} processes spinning and sleeping 2-20 ms at random (2 x cores)"

    def start(self):
        # Sessions of their own: Ctrl-C reaches this process, which kills
        # them, rather than each of them.
        for _ in range(self.count):
            self.procs.append(
                subprocess.Popen(
                    [sys.executable, "-c", self.script, str(LOAD_LIFETIME_S)],
                    stdin=subprocess.DEVNULL,
                    start_new_session=True,
                )
            )
        if self.count:
            time.sleep(1.0)  # let the load reach the run queues

    def alive(self):
        return all(p.poll() is None for p in self.procs)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def run_worker(mode, args, one_thread=False):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if one_thread:
        env["OMP_NUM_THREADS"] = "1"
    return worker_json([HERE, "--worker", mode, *args], mode, env=env, timeout=WORKER_TIMEOUT_S)


# ---------------------------------------------------------------- the report


def fmt_ms(t):
    return f"{t * 1e3:7.2f}ms"


def autogroup():
    """Whether the kernel shares cores among sessions rather than threads."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def measure_load(name, calls, processes, n_calls, cores, goals):
    load = Load(name, cores)
    try:
        load.start()
        print(f"\nLoad {name}: {load.text}", flush=True)
        text, running = describe_machine()
        print(f"  {text}", flush=True)
        # The quiet load judges the library beside no work of ours: with
        # more threads running than usable cores, others have made it busy.
        judged = name != "quiet" or running <= usable_cores()[0]
        if not judged:
            print(f"  more threads running ({running:.1f}) than usable cores: this load's rows are not judged")
        # Worker processes, each measuring its group of calls.
        groups = [
            [c for c in calls if c in ("dense", "knn")],
            [c for c in calls if c == "threads400"],
            [c for c in calls if c in LARGE_CALLS],
        ]
        groups = [g for g in groups if g]
        rows = {c: [] for c in calls if c in STEADY_CALLS or c == "first"}
        for i in range(processes):
            for group in groups:
                res = run_worker("steady", ["--calls", ",".join(group), "--n-calls", str(n_calls)])
                for c in group:
                    rows[c].append((res[c]["one"], res[c]["default"]))
            if "first" in calls:
                pair = {}
                for one_thread in (False, True) if i % 2 == 0 else (True, False):
                    pair[one_thread] = run_worker("first", [], one_thread=one_thread)["first"]
                rows["first"].append((pair[True], pair[False]))
        if not load.alive():
            print("  WARNING: load processes ended before the row did; the row ran partly without its load")
        print(f"  load average at the end {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    finally:
        load.stop()

    print(f"  {'call':<30} {'1 thread':>9} {'default':>9}  per process: default / 1 thread")
    for c, pairs in rows.items():
        one = statistics.median(p[0] for p in pairs)
        default = statistics.median(p[1] for p in pairs)
        ratios = [d / o for o, d in pairs]
        med = statistics.median(ratios)
        above = sum(r > GOAL_OUTLIER for r in ratios)
        per = " ".join(f"{r:5.2f}" for r in ratios)
        print(
            f"  {LABELS[c]:<30} {fmt_ms(one)} {fmt_ms(default)}  {per}  | median {med:5.2f}, "
            f"{above}/{len(ratios)} above {GOAL_OUTLIER}",
            flush=True,
        )
        if c == "first":
            bound = 3 * one + 1e-3
            late = sum(d > 3 * o + 1e-3 for o, d in pairs)
            ok = default <= bound
            text = (
                f"median default {default * 1e3:.2f} ms <= 3 x {one * 1e3:.2f} + 1 = {bound * 1e3:.2f} ms "
                f"({late}/{len(pairs)} pairs above their own bound)"
            )
        elif c in LARGE_CALLS:
            goal = GOAL_MEDIAN if name == "full3x" else GOAL_LARGE
            ok = med <= goal
            text = f"median {med:.2f} <= {goal}"
        else:
            ok = med <= GOAL_MEDIAN and above <= 1
            text = f"median {med:.2f} <= {GOAL_MEDIAN}, {above} above {GOAL_OUTLIER} (at most 1)"
        goals.append((name, c, ok if judged else None, text))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="3 processes and 8 calls: checks the harness in a minute")
    ap.add_argument("--loads", default=",".join(LOADS), help=f"loads to run, of {','.join(LOADS)}")
    ap.add_argument("--calls", default=",".join(CALLS), help=f"calls to measure, of {','.join(CALLS)}")
    ap.add_argument("--processes", type=int, help="fresh processes per load (default 8, 3 with --quick)")
    ap.add_argument("--n-calls", type=int, help="timed calls of each setting per process (default 20, 8 with --quick)")
    ap.add_argument("--worker", choices=["steady", "first"], help=argparse.SUPPRESS)
    args = ap.parse_args()

    calls = [c for c in args.calls.split(",") if c]
    if args.worker == "steady":
        res = worker_steady(calls, args.n_calls)
    elif args.worker == "first":
        res = worker_first()
    if args.worker:
        print(json.dumps(res))
        return

    loads = [x for x in args.loads.split(",") if x]
    for bad in [x for x in loads if x not in LOADS] + [c for c in calls if c not in CALLS]:
        ap.error(f"unknown load or call: {bad}")
    processes = args.processes or (3 if args.quick else 8)
    n_calls = args.n_calls or (8 if args.quick else 20)
    cores = len(os.sched_getaffinity(0))
    if "OMP_NUM_THREADS" in os.environ:
        print(f"OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']} is left out of the default processes")
    print(
        f"Default settings vs one thread under loads of our own: {processes} fresh processes per load, "
        f"{n_calls} calls of each setting per process; load processes in sessions of their own, "
        f"autogrouping {'on' if autogroup() else 'off'}"
    )

    # SIGTERM and SIGHUP end the run like Ctrl-C: the loads are killed below.
    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    goals = []
    start = time.monotonic()
    for name in loads:
        measure_load(name, calls, processes, n_calls, cores, goals)
    print(f"\nGoals ({time.monotonic() - start:.0f} s in all)")
    marks = {True: "ok        ", False: "MISSED    ", None: "not judged"}
    for name, call, ok, text in goals:
        print(f"  {name:<10} {call:<11} {marks[ok]}  {text}")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print("\ninterrupted (the load processes are stopped)", file=sys.stderr)
        sys.exit(130)
