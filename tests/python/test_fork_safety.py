"""Worker processes started after the parent ran parallel regions, or after
it only loaded the library.

The OpenMP thread pool does not survive fork(): a forked child that asks the
runtime for a team of several threads would wait forever.  The library runs
every parallel region of a forked child on one thread; these tests start
workers with "fork" (and "spawn") after the parent ran each module's parallel
paths, and check that the workers finish with the parent's exact results.
Everything runs in a separate interpreter under a timeout, so a hang fails the
test instead of stopping the test run.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import multiprocessing as mp
    import os
    import sys

    import numpy as np

    import kelvo_addons  # noqa: F401  (no parallel path yet; it must load in workers)
    import kelvo_mapper as km
    import tarsel_core as tc


    def work():
        rng = np.random.default_rng(7)
        x = rng.standard_normal((700, 4)).astype(np.float32)
        wide = rng.standard_normal((700, 12)).astype(np.float32)  # beyond the k-d tree's dimensions
        out = []
        dist, idx = km.knn(wide, 700, 12, 6)  # symmetric search
        out += [dist.tobytes(), idx.tobytes()]
        dist, idx = km.knn(x, 700, 4, 6)  # k-d tree
        out += [dist.tobytes(), idx.tobytes()]
        big = rng.random((40000, 2)).astype(np.float32)
        dist, idx = km.knn(big, 40000, 2, 5)  # k-d tree built by parallel tasks
        out += [dist.tobytes(), idx.tobytes()]
        out.append(km.pairwise_distances(x, 700, 4).tobytes())
        cfg = km.KNNConfigKNNComputerD()
        cfg.k = 40  # beyond the symmetric search: one tile of rows at a time
        r = km.KNNComputerD(cfg).compute_query(wide.astype(np.float64), 700, wide[:90].astype(np.float64), 90, 12)
        out += [bytes(np.asarray(r.distances).tobytes()), bytes(np.asarray(r.indices).tobytes())]
        r = km.KNNComputerD(cfg).compute_query(x.astype(np.float64), 700, x[:200].astype(np.float64) * 3, 200, 4)
        out += [bytes(np.asarray(r.distances).tobytes()), bytes(np.asarray(r.indices).tobytes())]
        dcfg = km.DistanceConfigDistanceMatrixComputerD()
        dcfg.metric = km.DistanceMetricDistanceMatrixComputerD.MANHATTAN
        out.append(km.DistanceMatrixComputerD(dcfg).compute(x.astype(np.float64), 700, 4).tobytes())
        opts = tc.PersistenceOptions()
        opts.max_dim = 1
        res = tc.compute_persistence(x[:160].astype(np.float64), opts)  # parallel column assembly
        out.append(repr(res["pairs"]))
        return out


    def in_worker():
        return work(), os.getpid()


    if __name__ == "__main__":
        reference = work()  # the parent's thread pool now exists
        for method in ("fork", "spawn"):
            with mp.get_context(method).Pool(2) as pool:
                for got, pid in [pool.apply_async(in_worker).get(timeout=float(sys.argv[1]))
                                 for _ in range(2)]:
                    assert pid != os.getpid()
                    assert got == reference, method
        # A bare fork, a parallel call in the child, then one in the grandchild.
        pid = os.fork()
        if pid == 0:
            ok = work() == reference
            grandchild = os.fork()
            if grandchild == 0:
                os._exit(0 if work() == reference else 3)
            _, status = os.waitpid(grandchild, 0)
            os._exit(0 if ok and status == 0 else 4)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        print("workers ok")
    """
)


def _run_in_session(args, env, timeout, hung):
    """Runs a script in a session of its own: on a timeout the script and
    every process it forked are killed and the test fails with `hung`."""
    proc = subprocess.Popen(
        args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(hung)
    return proc, out, err


@pytest.mark.parametrize("threads", ["4", "1"])
def test_workers_after_parallel_calls_finish_with_the_parents_results(tmp_path, threads):
    script = tmp_path / "fork_workers.py"
    script.write_text(SCRIPT)
    # Full teams whatever the work and the load, so that the parent's pool
    # exists before the workers are forked even on a busy machine.
    env = dict(os.environ, OMP_NUM_THREADS=threads, KELVO_TEST_FULL_TEAMS="1")
    proc, out, err = _run_in_session(
        [sys.executable, str(script), "90"], env, 150, "a worker process hung after the parent ran parallel regions"
    )
    assert proc.returncode == 0, err[-3000:]
    assert "workers ok" in out


# Native callers (ctypes releases the GIL, as C++ callers never hold it) are
# inside the library, their pools shrinking and growing, each time the
# process forks: a child must not wait on what those threads held (the thread
# gate's locks) nor count the room they had promised.  Each child computes a
# kNN and compares it with the parent's; the parent counts the children that
# did not end within 20 s.
FORK_BESIDE_CALLERS = textwrap.dedent(
    """
    import ctypes
    import multiprocessing as mp
    import os
    import sys
    import threading
    import time
    import warnings

    import numpy as np

    import kelvo_addons
    from kelvo_addons import algorithms

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with threads
    lib = ctypes.CDLL(kelvo_addons.__file__)
    P, S = ctypes.c_void_p, ctypes.c_size_t
    knn = lib.kelvo_knn_f64_status
    knn.argtypes = [P, S, S, S, P, P]
    knn.restype = ctypes.c_int
    X = np.random.default_rng(0).random((20000, 3))
    SMALL = X[:2].copy()
    REFERENCE = [a.tobytes() for a in algorithms.knn_f64(X[:1000], 5)]


    def caller():
        d, i = np.empty((20000, 10)), np.empty((20000, 10), np.uint64)
        ds, is_ = np.empty((2, 1)), np.empty((2, 1), np.uint64)
        while go.wait():
            knn(SMALL.ctypes.data, 2, 3, 1, ds.ctypes.data, is_.ctypes.data)  # a team of two: the pool shrinks
            knn(X.ctypes.data, 20000, 3, 10, d.ctypes.data, i.ctypes.data)  # a full team: it grows again


    def in_child():
        return [a.tobytes() for a in algorithms.knn_f64(X[:1000], 5)] == REFERENCE


    go = threading.Event()
    go.set()
    for _ in range(8):
        threading.Thread(target=caller, daemon=True).start()
    time.sleep(0.3)
    hung = wrong = 0
    for _ in range(10):
        if sys.argv[1] == "os.fork":
            pid = os.fork()
            if pid == 0:
                os._exit(0 if in_child() else 3)
            go.clear()
            for _ in range(200):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    wrong += status != 0
                    break
                time.sleep(0.1)
            else:
                hung += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        else:
            pool = mp.get_context("fork").Pool(1)
            go.clear()
            try:
                wrong += not pool.apply_async(in_child).get(timeout=20)
            except mp.TimeoutError:
                hung += 1
            pool.terminate()
        go.set()
        time.sleep(0.2)
    print(f"hung {hung} wrong {wrong}")
    sys.stdout.flush()
    os._exit(0)
    """
)


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_fork_while_native_callers_are_inside_the_library(how):
    env = dict(os.environ, OMP_NUM_THREADS="8", KELVO_TEST_FULL_TEAMS="1")
    proc, out, err = _run_in_session(
        [sys.executable, "-c", FORK_BESIDE_CALLERS, how], env, 400, "the forking process itself hung"
    )
    assert proc.returncode == 0, err[-3000:]
    assert out.split() == ["hung", "0", "wrong", "0"], (out, err[-3000:])


# Children of a process that only loaded the library.  The fork handler is
# registered as a module loads, so a forked child runs on one thread even when
# the parent never called the library, and even when another library had run
# an OpenMP region on the same runtime (libgomp) before the fork: without the
# handler that child would wait forever for the parent's workers.  Children
# started as new processes ("spawn", a "forkserver" that does not preload the
# library) get teams.  Each child reports the threads its call left behind
# (libgomp keeps a team's workers) and a digest of its result, which the
# parent compares with its own after the children end.
CHILDREN_OF_A_LOADING_PARENT = textwrap.dedent(
    """
    import ctypes
    import hashlib
    import multiprocessing as mp
    import os
    import sys
    import warnings

    import numpy as np

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with libgomp's workers
    how = sys.argv[1]
    if how == "fork, imported before another library's region":
        import kelvo_mapper as km
    if __name__ == "__main__":  # not in "spawn" and "forkserver" children, which import this file
        libgomp = ctypes.CDLL("libgomp.so.1")  # the OpenMP runtime the modules link
        region = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda data: None)
        libgomp.GOMP_parallel(region, None, 4, 0)  # another library's parallel region
    import kelvo_mapper as km  # noqa: E402,F811


    def call():
        x = np.random.default_rng(0).random((3000, 16), dtype=np.float32)
        before = len(os.listdir("/proc/self/task"))
        digest = hashlib.sha256(km.pairwise_distances(x, 3000, 16).tobytes()).hexdigest()
        return len(os.listdir("/proc/self/task")) - before, digest


    if __name__ == "__main__":
        if how.startswith("fork,"):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(write, repr(call()).encode())
                os._exit(0)
            os.close(write)
            got = eval(os.read(read, 4096).decode())
            os.waitpid(pid, 0)
        else:
            method = how.split(",")[0]
            ctx = mp.get_context(method)
            if how == "forkserver, library preloaded":
                ctx.set_forkserver_preload(["kelvo_mapper"])
            with ctx.Pool(1) as pool:
                got = pool.apply(call)
        print(got[0], got[1] == call()[1])
    """
)


@pytest.mark.parametrize(
    "how, one_thread",
    [
        ("fork, imported before another library's region", True),
        ("fork, imported after another library's region", True),
        ("forkserver, library preloaded", True),
        ("forkserver, not preloaded", False),
        ("spawn", False),
    ],
)
def test_children_of_a_parent_that_only_loaded_the_library(tmp_path, how, one_thread):
    script = tmp_path / "children.py"  # a file: "spawn" and "forkserver" children import it
    script.write_text(CHILDREN_OF_A_LOADING_PARENT)
    env = dict(os.environ, OMP_NUM_THREADS="4", KELVO_TEST_FULL_TEAMS="1")
    proc, out, err = _run_in_session([sys.executable, str(script), how], env, 120, f"a child hung ({how})")
    assert proc.returncode == 0, err[-3000:]
    new_threads, same_result = out.split()
    assert same_result == "True"
    assert (int(new_threads) == 0) == one_thread, out
