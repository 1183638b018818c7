"""Worker processes started after the parent ran parallel regions.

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


@pytest.mark.parametrize("threads", ["4", "1"])
def test_workers_after_parallel_calls_finish_with_the_parents_results(tmp_path, threads):
    script = tmp_path / "fork_workers.py"
    script.write_text(SCRIPT)
    # Full teams whatever the work and the load, so that the parent's pool
    # exists before the workers are forked even on a busy machine.
    env = dict(os.environ, OMP_NUM_THREADS=threads, KELVO_TEST_FULL_TEAMS="1")
    proc = subprocess.Popen(
        [sys.executable, str(script), "90"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=150)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the script and every worker it forked
        proc.communicate()
        pytest.fail("a worker process hung after the parent ran parallel regions")
    assert proc.returncode == 0, err[-3000:]
    assert "workers ok" in out
