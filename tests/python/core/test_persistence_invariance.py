"""Invariances that need no oracle, seen from Python: neither the OpenMP
thread count nor the `threads` option changes a single bit of the result."""

import os
import subprocess
import sys

import pytest

# Large enough that the column assembly runs in parallel chunks (more than
# 1024 columns in dimensions 1 and 2), small enough to stay quick.
SCRIPT = """
import sys
import numpy as np
import tarsel_core as tc
rng = np.random.default_rng(5)
for n, d, radius, max_dim in [(900, 3, 0.2, 2), (260, 2, 0.3, 2), (120, 4, 0.9, 3)]:
    o = tc.PersistenceOptions()
    o.max_dim = max_dim
    o.max_radius = radius
    o.threads = int(sys.argv[1])
    res = tc.compute_persistence(rng.random((n, d)), o)
    print(len(res["pairs"]), res["betti_numbers"])
    for birth, death, dim in res["pairs"]:
        print(dim, birth.hex(), death.hex())
"""


def _run(threads, option=0):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(option)], env=env, capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


# (OMP_NUM_THREADS, threads option): the option 0 follows the environment, a
# positive option overrides it in both directions.
@pytest.mark.parametrize("threads, option", [(8, 0), (8, 1), (1, 3)])
def test_thread_count_gives_identical_bits(threads, option):
    single = _run(1)
    assert single.count("\n") > 1000
    assert _run(threads, option) == single
