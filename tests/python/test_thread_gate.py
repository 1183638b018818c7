"""Parallel regions that cannot get their threads.

Before a region needs new OpenMP workers or helper threads, the library
checks that the address space left under RLIMIT_AS holds their stacks and
malloc arenas, and caps every team by the usable cores and a fixed maximum.
Each sequence below used to end the process (libgomp's "Thread creation
failed", glibc's "cannot allocate memory for thread-local data", or a
segmentation fault); now each must end in a correct result or a MemoryError,
with the process alive.  Every sequence runs in its own interpreter, which
prints its outcome: "knn ok" or "stalks ok" after checking the result against
an independent reference (computed once the limit is lifted again), or
"MemoryError".
"""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import resource
import sys
import threading

import numpy as np

from kelvo_addons import algorithms, sheaf
import kelvo_mapper as km

SAVED = resource.getrlimit(resource.RLIMIT_AS)


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024


def limit(extra):
    # The runner's hard limit stays; the soft one never exceeds it.
    cap = vm_size() + extra
    if SAVED[1] != resource.RLIM_INFINITY:
        cap = min(cap, SAVED[1])
    resource.setrlimit(resource.RLIMIT_AS, (cap, SAVED[1]))


def lift():
    resource.setrlimit(resource.RLIMIT_AS, SAVED)


def attempt(fn):
    # The call's result, or None after printing MemoryError.
    try:
        return fn()
    except MemoryError:
        print("MemoryError")
        return None


def builder(n, d, threads=0):
    c = sheaf.parallel.ParallelSheafConfig()
    c.num_stalks, c.stalk_dimension = n, d
    if threads:
        c.num_threads = threads
    return sheaf.parallel.ParallelSheafBuilder(c)


def build(n, d, threads=0):
    b = builder(n, d, threads)
    b.build()
    return b


def stalk_value(i, j):
    # The builder's deterministic stalk values, recomputed here.
    h = ((j + 1) * 0x85EBCA77) & 0xFFFFFFFF
    g = ((i + 1) * 0x9E3779B1) & 0xFFFFFFFF
    return np.float32((h ^ g) % 1000) / np.float32(1000.0)


def check_stalks(b, n, d):
    lift()
    stalks = b.get_stalks()
    assert len(stalks) == n, (len(stalks), n)
    for i in sorted({0, 1, n // 2, n - 1} | set(range(0, n, max(1, n // 97)))):
        s = stalks[i]
        assert (s.id, s.dimension) == (i, d), (i, s.id, s.dimension)
        assert s.data == [float(stalk_value(i, j)) for j in range(d)], i
    print("stalks ok")


def reference_knn(p, k, which):
    # Exhaustive search for the rows `which`, each distance summed coordinate
    # by coordinate in the points' own type; a point is never its own
    # neighbour; ties (none in random clouds) would go to the lower index.
    n = len(p)
    k = min(k, n - 1)
    dist, idx = [], []
    for lo in range(0, len(which), 512):
        ids = which[lo:lo + 512]
        rows = p[ids]
        s = np.zeros((len(rows), n), p.dtype)
        for j in range(p.shape[1]):
            diff = rows[:, None, j] - p[None, :, j]
            s = s + diff * diff
        d = np.sqrt(s)
        d[np.arange(len(rows)), ids] = np.inf
        part = np.argpartition(d, k - 1, axis=1)[:, :k]
        pd = np.take_along_axis(d, part, axis=1)
        order = np.lexsort((part, pd), axis=-1)
        dist.append(np.take_along_axis(pd, order, axis=1))
        idx.append(np.take_along_axis(part, order, axis=1))
    return np.concatenate(dist), np.concatenate(idx)


def check_knn(p, k, got):
    lift()
    dist, idx = (np.asarray(a).reshape(len(p), -1) for a in got)
    # Every row of small clouds, a spread of rows of large ones.
    which = np.arange(0, len(p), max(1, len(p) // 1000))
    want_d, want_i = reference_knn(p, k, which)
    assert np.array_equal(idx[which], want_i)
    assert dist[which].tobytes() == want_d.astype(dist.dtype).tobytes()
    print("knn ok")


def cloud(n, dim, dtype=np.float64):
    return np.random.default_rng(n + dim).random((n, dim)).astype(dtype)


def still_works():
    # After the limit is lifted the process goes on computing.
    lift()
    p = cloud(300, 3)
    check_knn(p, 4, algorithms.knn_f64(p, 4))
"""

# (OMP_NUM_THREADS or None to unset it, the child's code).
SEQUENCES = {
    # The OpenMP pool of the main thread exists; a new thread then opens
    # regions of its own, with 64 MB of address space left.
    "a_new_thread_after_first_call": (
        "8",
        """
        algorithms.knn_f64(cloud(100, 3), 5)
        limit(64 << 20)
        out = []
        def work():
            out.append(attempt(lambda: build(10000, 4)))
        t = threading.Thread(target=work)
        t.start()
        t.join()
        if out[0] is not None:
            check_stalks(out[0], 10000, 4)
        still_works()
    """,
    ),
    # The builder asks for more threads than OMP_NUM_THREADS.
    "b_builder_threads_above_the_environment": (
        "2",
        """
        algorithms.knn_f64(cloud(100, 3), 5)
        limit(64 << 20)
        b = attempt(lambda: build(10000, 4, threads=8))
        if b is not None:
            check_stalks(b, 10000, 4)
        still_works()
    """,
    ),
    # The limit comes before any parallel region: the first pool is grown
    # under it.
    "c_large_build_as_first_call": (
        None,
        """
        limit(512 << 20)
        b = attempt(lambda: build(300000, 16))
        if b is not None:
            check_stalks(b, 300000, 16)
        still_works()
    """,
    ),
}
for _threads in (None, "8", "64"):
    SEQUENCES[f"d_knn_as_first_call_omp_{_threads or 'unset'}"] = (
        _threads,
        """
        p = cloud(20000, 3)
        limit(64 << 20)
        got = attempt(lambda: algorithms.knn_f64(p, 5))
        if got is not None:
            check_knn(p, 5, got)
        still_works()
    """,
    )


def _run_child(code, threads, timeout=300):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = threads
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    # A process that ended on its own (libgomp, glibc's abort, a signal)
    # shows here as a non-zero status.
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return proc.stdout.split("\n")


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_region_without_room_for_its_threads_returns_or_raises(name):
    # The child lowers its own RLIMIT_AS (resource.setrlimit in limit()) to
    # what it maps now plus a little, then opens regions.
    threads, code = SEQUENCES[name]
    lines = [line for line in _run_child(code, threads) if line]
    # The sequence's outcome, then the small call after the limit was lifted.
    assert len(lines) == 2, lines
    assert lines[0] in ("knn ok", "stalks ok", "MemoryError"), lines
    assert lines[1] == "knn ok", lines


def test_team_far_beyond_the_cores_is_capped():
    # OMP_NUM_THREADS=100000 and no address-space limit: the result, never
    # 100000 thread creations.
    code = """
        p = cloud(100, 3, np.float32)
        check_knn(p, 5, km.knn(p.ravel(), 100, 3, 5))
    """
    assert [line for line in _run_child(code, "100000") if line] == ["knn ok"]


# The parallel loops of the distance and neighbour code.  The children run
# with KELVO_TEST_FULL_TEAMS=1, so that every loop takes the whole
# OMP_NUM_THREADS team whatever its work and the machine's load.
INVARIANCE = """
import hashlib
import numpy as np
from kelvo_addons import algorithms
import kelvo_mapper as km

rng = np.random.default_rng(3)
outputs = []
p = rng.random((40000, 3))
outputs += algorithms.knn_f64(p, 6)                        # k-d tree
w = rng.random((3000, 16))
outputs += algorithms.knn_f64(w, 6)                        # symmetric exhaustive search
outputs += algorithms.knn_f64(w[:1500], 40)                # tiled search, k beyond 32
outputs += km.knn(w.astype(np.float32).ravel(), 3000, 16, 6)
outputs.append(algorithms.pairwise_distances_f64(w))       # dense matrix
outputs.append(km.pairwise_distances(w.astype(np.float32), 3000, 16))
for a in outputs:
    print(hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest())
"""


def test_results_identical_bit_for_bit_across_teams():
    runs = {}
    for threads in ("1", "2", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads, KELVO_TEST_FULL_TEAMS="1")
        proc = subprocess.run([sys.executable, "-c", INVARIANCE], env=env, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr[-3000:]
        runs[threads] = proc.stdout.split()
    assert len(runs["1"]) == 10
    assert runs["1"] == runs["2"] == runs["4"]


# Eight native callers at once (ctypes releases the GIL, as C++ programs
# calling from several threads do) under an address-space limit that the
# main thread sets to what is mapped plus argv[1] MB.  argv[2] says when:
# "before" holds every caller at an event until the limit is set, so that
# none enters the library before it; "while" lets the callers leave their
# barrier as the limit is being set, so that some are starting OpenMP workers
# at that moment.  The child prints the callers' statuses (0, or 2 for out of
# memory).
NATIVE_CALLERS = """
import ctypes, resource, sys, threading
import numpy as np
import kelvo_addons

margin, before = int(sys.argv[1]) << 20, sys.argv[2] == "before"
lib = ctypes.CDLL(kelvo_addons.__file__)
P, S = ctypes.c_void_p, ctypes.c_size_t
knn = lib.kelvo_knn_f64_status
knn.argtypes = [P, S, S, S, P, P]
knn.restype = ctypes.c_int
n, d, k, T = 5000, 12, 30, 8
X = np.random.default_rng(0).random((n, d))
out = [(np.empty((n, k)), np.empty((n, k), np.uint64)) for _ in range(T)]
status = [None] * T
limit_set = threading.Event()


def enter():
    # Returns when this caller may call the library.
    if before:
        limit_set.wait()
    else:
        together.wait()


def run(i):
    enter()
    status[i] = knn(X.ctypes.data, n, d, k, out[i][0].ctypes.data, out[i][1].ctypes.data)


ts = [threading.Thread(target=run, args=(i,)) for i in range(T)]
together = threading.Barrier(len(ts))
for t in ts:
    t.start()
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + margin, resource.RLIM_INFINITY))
limit_set.set()
for t in ts:
    t.join()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(" ".join(map(str, status)))
"""

# The two ends that the README names for a limit lowered while native
# callers start OpenMP workers: the limit falls between the gate's check and
# libgomp's start of a thread, or leaves a new thread no room for its
# thread-local data.  (exit status, stderr).
DOCUMENTED_ENDS = {
    (127, "cannot allocate memory for thread-local data: ABORT"),
    (1, "libgomp: Thread creation failed: Resource temporarily unavailable"),
}


def _run_children(code, runs, at_once=4, args=(), timeout=300):
    """Runs `code` `runs` times with full teams of eight, `at_once` at a
    time (run i gets the arguments args[i]): (status, stdout lines, end of
    stderr) of each; a child still running after `timeout` seconds is killed
    and shows as status None."""
    env = dict(os.environ, OMP_NUM_THREADS="8", KELVO_TEST_FULL_TEAMS="1")
    outcomes = []
    for first in range(0, runs, at_once):
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", code, *map(str, args[i] if args else ())],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for i in range(first, min(runs, first + at_once))
        ]
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=timeout)
                status = proc.returncode
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                status, err = None, f"still running after {timeout} s; {err[-450:]}"
            outcomes.append((status, out.split("\n"), err[-500:]))
    return outcomes


def _limit_children(code, when, extras):
    """Runs the callers' `code` once per margin in `extras` (MB), the limit
    set `when` ("before" or "while") they start, two children at a time:
    (margin, status, stdout lines, end of stderr) of each."""
    outcomes = _run_children(code, len(extras), at_once=2, args=[(mb, when) for mb in extras])
    return [(mb, *outcome) for mb, outcome in zip(extras, outcomes)]


def _finished(outcome, others=0):
    """Whether a child ended on its own with eight statuses, each 0 or 2,
    and (with `others`) that many Python calls, each "ok" or one of the two
    errors a call out of memory raises."""
    _, status, lines, _ = outcome
    if status != 0 or len(lines) < 1 + bool(others):
        return False
    statuses, calls = lines[0].split(), lines[1].split() if others else []
    return (
        len(statuses) == 8
        and not set(statuses) - {"0", "2"}
        and len(calls) == others
        and not set(calls) - {"ok", "MemoryError", "RuntimeError"}
    )


def _check_promise(outcomes, others=0):
    # The limit was there before any caller entered: no child may end.
    bad = [o for o in outcomes if not _finished(o, others)]
    assert not bad, bad


def _check_race(outcomes, others=0):
    # A child may end, but only in one of the two documented ends, and at
    # least three in four must finish: with the room check switched off, the
    # gate let 9 to 19 of 20 children end, where the real gate ends about one
    # in sixty of the children with callers in several modules (one in 35 at
    # worst, never more than 3 of 20 in one run) and fewer with native
    # callers alone.
    ended = [o for o in outcomes if not _finished(o, others)]
    undocumented = [o for o in ended if (o[1], o[3].strip()) not in DOCUMENTED_ENDS]
    assert not undocumented, undocumented
    assert len(ended) <= len(outcomes) // 4, ended


# Margins from tight (room for no new worker at all) to loose (room for
# several, shared among the callers).
PROMISE_MARGINS = [32, 64, 128, 256, 512, 1024] * 3


def test_native_callers_on_eight_threads_under_a_limit_set_before_they_enter():
    # Each child lowers its own RLIMIT_AS before its eight callers, with full
    # teams, enter the library.
    _check_promise(_limit_children(NATIVE_CALLERS, "before", PROMISE_MARGINS))


def test_native_callers_on_eight_threads_while_a_limit_is_set():
    # Twenty runs with full teams over four limits (each child lowers its own
    # RLIMIT_AS while its callers start), two at a time; the tightest, where a
    # team checked before the limit existed used to leave a new worker no
    # room for its thread-local blocks, most often.
    _check_race(_limit_children(NATIVE_CALLERS, "while", [384] * 8 + [512, 768, 1024] * 4))


@pytest.mark.parametrize("variable", ["OMP_STACKSIZE", "GOMP_STACKSIZE"])
def test_stack_size_no_mapping_holds_runs_on_the_threads_that_exist(variable):
    # No address-space limit, a stack size beyond the address space: the
    # call computes its result instead of failing to start a worker.
    code = """
        p = cloud(3000, 3)
        check_knn(p, 5, algorithms.knn_f64(p, 5))
        w = cloud(400, 8)
        lift()
        d = np.asarray(algorithms.pairwise_distances_f64(w)).reshape(400, 400)
        assert np.allclose(d, np.sqrt(((w[:, None, :] - w[None, :, :]) ** 2).sum(-1)), rtol=1e-12, atol=1e-12)
        print("dense ok")
    """
    env_extra = {variable: "999999999999K", "KELVO_TEST_FULL_TEAMS": "1"}
    env = dict(os.environ, OMP_NUM_THREADS="8", **env_extra)
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert [line for line in proc.stdout.split("\n") if line] == ["knn ok", "dense ok"]


# The three modules share one gate, as they share one OpenMP runtime: a team
# of two opened by kelvo_mapper ends six of the eight workers that a
# kelvo_addons call had started on the same thread, so the next kelvo_addons
# call must check the room for them again (it used to take them for granted
# and libgomp ended the process when it could not start them).
# omp_set_num_threads(2) is what threadpoolctl's threadpool_limits(2) does.
SHRUNK_BY_ANOTHER_MODULE = """
import ctypes
gomp = ctypes.CDLL("libgomp.so.1")
X = cloud(50000, 3)
algorithms.knn_f64(X, 10)
saved = gomp.omp_get_max_threads()
gomp.omp_set_num_threads(2)
km.knn(X.astype(np.float32), len(X), 3, 5)
gomp.omp_set_num_threads(saved)
p = X[:20000].copy()
limit(16 << 20)
try:
    got = algorithms.knn_f64(p, 10)
except (MemoryError, RuntimeError) as e:
    print(type(e).__name__)
else:
    check_knn(p, 10, got)
still_works()
"""


def test_pool_that_another_module_shrank_is_checked_again():
    outcomes = _run_children(PRELUDE + SHRUNK_BY_ANOTHER_MODULE, 20)
    bad = [
        o
        for o in outcomes
        if o[0] != 0 or [line for line in o[1] if line][:1] not in (["knn ok"], ["MemoryError"], ["RuntimeError"])
    ]
    assert not bad, bad


# Eight kelvo_addons callers through ctypes beside kelvo_mapper and
# tarsel_core calls in Python threads, under an address-space limit set
# before they enter or while they start (argv as in NATIVE_CALLERS; "while"
# releases all ten threads together): the room promised to starting threads
# is counted across the modules, so every call ends in a result or a lack of
# memory.  The child prints the native statuses, then the outcomes of the
# five Python calls.
MIXED_MODULE_CALLERS = NATIVE_CALLERS.replace(
    "ts = [threading.Thread(target=run, args=(i,)) for i in range(T)]",
    """import kelvo_mapper as km
import tarsel_core as tc

others = []


def mapper_calls():
    q = np.random.default_rng(1).random((20000, 3)).astype(np.float32)
    enter()
    for _ in range(3):
        try:
            km.knn(q, len(q), 3, 8)
            others.append("ok")
        except (MemoryError, RuntimeError) as e:
            others.append(type(e).__name__)


def core_calls():
    opts = tc.PersistenceOptions()
    opts.max_dim = 1
    c = np.random.default_rng(2).random((300, 3))
    enter()
    for _ in range(2):
        try:
            tc.compute_persistence(c, opts)
            others.append("ok")
        except (MemoryError, RuntimeError) as e:
            others.append(type(e).__name__)


ts = [threading.Thread(target=run, args=(i,)) for i in range(T)]
ts += [threading.Thread(target=mapper_calls), threading.Thread(target=core_calls)]""",
).replace(
    'print(" ".join(map(str, status)))',
    'print(" ".join(map(str, status)))\nprint(" ".join(others))',
)


def test_callers_in_several_modules_under_a_limit_set_before_they_enter():
    # Each child lowers its own RLIMIT_AS before any of its callers enters.
    _check_promise(_limit_children(MIXED_MODULE_CALLERS, "before", PROMISE_MARGINS), others=5)


def test_callers_in_several_modules_while_a_limit_is_set():
    # Each child lowers its own RLIMIT_AS while its callers start workers.
    _check_race(_limit_children(MIXED_MODULE_CALLERS, "while", [256, 384, 512, 768, 1024] * 4), others=5)
