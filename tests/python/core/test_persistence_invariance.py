"""Invariances that need no oracle, seen from Python: the OpenMP thread count
does not change a single bit of the result."""
import os
import subprocess
import sys

import pytest

# Large enough that the column assembly runs in parallel chunks (more than
# 1024 columns in dimensions 1 and 2), small enough to stay quick.
SCRIPT = """
import numpy as np
import tarsel_core as tc
rng = np.random.default_rng(5)
for n, d, radius, max_dim in [(900, 3, 0.2, 2), (260, 2, 0.3, 2), (120, 4, 0.9, 3)]:
    o = tc.PersistenceOptions()
    o.max_dim = max_dim
    o.max_radius = radius
    res = tc.compute_persistence(rng.random((n, d)), o)
    print(len(res["pairs"]), res["betti_numbers"])
    for birth, death, dim in res["pairs"]:
        print(dim, birth.hex(), death.hex())
"""


def _run(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("threads", [8])
def test_thread_count_gives_identical_bits(threads):
    single = _run(1)
    assert single.count("\n") > 1000
    assert _run(threads) == single
