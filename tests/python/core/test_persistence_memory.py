"""A persistence call that runs out of memory raises MemoryError, whichever
entry point it came through and wherever the allocation failed: in the
binding, in the Vietoris-Rips pipeline, in the event replay or in the
reduction.  None of them may report it as RuntimeError "std::bad_alloc" (a
failed result) or as a failed PH5/PH6 run.

Each case runs in a child process on one thread, which limits its address
space to what it maps plus a margin right before the call, and afterwards
computes a small diagram without a limit, to show that the module still
works."""

import os
import subprocess
import sys
import textwrap

import pytest
from address_space import LIMITED_CALL

PRELUDE = (
    LIMITED_CALL
    + """
import itertools
import numpy as np
import tarsel_core as tc


# 300 points in the unit cube with max_dim 3: the complex up to dimension 4
# is far beyond any margin below.
pts = np.random.default_rng(0).random((300, 3))
o = tc.PersistenceOptions()
o.max_dim, o.max_radius = 3, float("inf")
engine = tc.PH5PH6Engine()
"""
)

# Every simplex of up to four of 40 vertices, faces first (102090 events):
# the smaller margins fail while the binding converts the events, the larger
# ones in the engine's replay of them.
EVENTS = "events = [('add', s) for k in range(1, 5) for s in itertools.combinations(range(40), k)]"

MARGINS = (1 << 20, 16 << 20)

# name: (set-up code, call, margins in bytes)
CASES = {
    "compute_persistence": ("", "tc.compute_persistence(pts, o)", MARGINS),
    "compute_persistence_ph4": ("", "tc.compute_persistence_ph4(pts, o)", MARGINS),
    "compute_persistence_ph5": ("", "tc.compute_persistence_ph5(pts, o)", MARGINS),
    "compute_persistence_ph6": ("", "tc.compute_persistence_ph6(pts, o)", MARGINS),
    "compute_persistence_cohomology": ("", "tc.compute_persistence_cohomology(pts, o)", MARGINS),
    "update_persistence": (EVENTS, "tc.update_persistence(events, o)", (1 << 20, 4 << 20, 12 << 20, 16 << 20)),
    "PH5PH6Engine.compute_persistence_cohomology": ("", "engine.compute_persistence_cohomology(pts, 3)", MARGINS),
    "PH5PH6Engine.compute_persistence_compressed_witness": (
        "",
        "engine.compute_persistence_compressed_witness(pts, 3)",
        MARGINS,
    ),
    "PH5PH6Engine.compute_persistence_block_sparse": ("", "engine.compute_persistence_block_sparse(pts, 3)", MARGINS),
    "PH5PH6Engine.compute_persistence_hybrid": ("", "engine.compute_persistence_hybrid(pts, 3)", MARGINS),
    # The two checks return False for a failed run; exhausted memory is none.
    "PH5PH6Engine.validate_deterministic_result": ("", "engine.validate_deterministic_result(pts, 3)", MARGINS),
    "PH5PH6Engine.run_stability_test": ("", "engine.run_stability_test(pts, 3, 2)", MARGINS),
}

# Two points 5 apart: one class dies when the edge enters, one lives on.
AFTER = """
o.max_dim, o.max_radius = 1, 6.0
print(tc.compute_persistence([[0.0, 0.0], [3.0, 4.0]], o)["pairs"] == [(0.0, 5.0, 0), (0.0, float("inf"), 0)])
"""


@pytest.mark.parametrize("name", sorted(CASES))
def test_exhausted_memory_is_a_memory_error(name):
    # The child limits RLIMIT_AS (see PRELUDE) right before the call.
    setup, call, margins = CASES[name]
    code = PRELUDE + setup + "\n" + "".join(f"print(outcome(lambda: {call}, {margin}))\n" for margin in margins) + AFTER
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ, OMP_NUM_THREADS="1"),
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError"] * len(margins) + ["True"], proc.stdout + proc.stderr
