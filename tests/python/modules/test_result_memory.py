"""Results that run out of memory while their Python objects are made end as
MemoryError, whichever object fails first: the list (or bytes) object itself,
which pybind11 alone reports as RuntimeError "Could not allocate list
object!", or one of its elements, which it reports as TypeError "Unable to
convert function return value to a Python type!".

Each case runs in a child process that builds the library result first and
then limits its address space to what it uses plus a margin, so that the
conversion fails at the object named."""

import pathlib
import re
import subprocess
import sys
import textwrap

import pytest
from address_space import LIMITED_CALL

PRELUDE = (
    LIMITED_CALL
    + """
import numpy as np
import kelvo_addons, kelvo_mapper

"""
)

N = 2**26  # values in the large results below (256 MiB as float32, 512 MiB as float64)
NPY = (
    "import os, tempfile\n"
    f"path = os.path.join(tempfile.mkdtemp(), 'a.npy'); np.save(path, np.zeros({N // 4}, np.float32))\n"
    "a = kelvo_addons.npy.load_npy(path); os.remove(path); os.rmdir(os.path.dirname(path))"
)

# name: (set-up code, expression converted, margins in bytes).  A list of n
# items needs 8n bytes of pointers and each float 24 more: the first margin
# leaves no room for the list, the second room for the list but not for all
# its floats.
CASES = {
    "StalkData.data": (f"s = kelvo_addons.sheaf.parallel.StalkData(0, {N})", "s.data", (4 * N, 16 * N)),
    "KNNResult.distances": (
        "c = kelvo_mapper.KNNConfigKNNComputerD(); c.k = 4095\n"
        "r = kelvo_mapper.KNNComputerD(c).compute(np.arange(4096.0), 4096, 1)",
        "r.distances",
        (4 * 4095 * 4096, 16 * 4095 * 4096),
    ),
    # Nested lists: 4096 rows of 4096 transitions; an inner list or float fails.
    "HMMModel.transition_matrix": (
        "cfg = kelvo_addons.anomaly.RegimeConfig(); cfg.num_regimes = 4096\n"
        "m = kelvo_addons.anomaly.RegimeChangeDetector(cfg).train_hmm([[0.0]] * 4096, list(range(4096)))",
        "m.transition_matrix",
        (4 * 4096 * 4096, 16 * 4096 * 4096),
    ),
    # An NPY array of N payload bytes: its bytes object, and its image as a
    # list of small ints (shared objects, so only the list can fail).
    "NpyArray.data": (NPY, "a.data", (N // 2,)),
    "save_npy_to_memory": (NPY, "kelvo_addons.npy.save_npy_to_memory(a)", (4 * N,)),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_result_that_runs_out_of_memory_is_a_memory_error(name):
    # The child limits RLIMIT_AS (see PRELUDE) once the library result is built.
    setup, expression, margins = CASES[name]
    code = (
        PRELUDE
        + setup
        + "\n"
        + "".join(f"print(outcome(lambda: {expression}, {margin}))\n" for margin in margins)
        + "print('alive')\n"
    )
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError"] * len(margins) + ["alive"], proc.stdout + proc.stderr


def test_binding_sources_convert_containers_one_way():
    # pybind11's vector conversion is specialised in one header; a source that
    # included pybind11/stl.h without it would convert vectors differently
    # from the rest of its module.
    root = pathlib.Path(__file__).resolve().parents[3] / "src" / "bindings"
    if not root.is_dir():
        pytest.skip("the sources are not next to the tests")
    direct = re.compile(r"^\s*#\s*include\s*<pybind11/stl\.h>", re.M)
    offenders = [
        str(p.relative_to(root))
        for p in sorted(root.rglob("*.[ch]pp"))
        if p.name != "containers.hpp" and direct.search(p.read_text())
    ]
    assert offenders == []
