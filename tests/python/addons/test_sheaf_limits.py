"""Sizes and thread counts beyond the machine: each runs in a child process
under an address-space limit, must raise, and must leave the process alive
with its earlier state intact."""

import subprocess
import sys
import textwrap

import pytest

# 4 GB (10^9 bytes each): 10^6 stalks of 1000 float values alone need 4 GB,
# so they cannot fit however few threads (and so malloc arenas) there are.
PRELUDE = """
import resource
LIMIT = 4 * 10**9
_, HARD = resource.getrlimit(resource.RLIMIT_AS)
if HARD != resource.RLIM_INFINITY:
    LIMIT = min(LIMIT, HARD)
resource.setrlimit(resource.RLIMIT_AS, (LIMIT, HARD))  # the runner's hard limit stays
SAVED = resource.getrlimit(resource.RLIMIT_AS)
from kelvo_addons import sheaf
par, mor = sheaf.parallel, sheaf.morphism
def expect(exc, fn):
    try:
        fn()
    except exc as e:
        return type(e).__name__
    raise AssertionError("no " + exc.__name__)
"""

CASES = {
    "builder_memory": """
        c = par.ParallelSheafConfig(); c.num_stalks, c.stalk_dimension = 10**6, 1000
        b = par.ParallelSheafBuilder(c)
        small = par.ParallelSheafConfig(); small.num_stalks, small.stalk_dimension = 3, 2
        ok = par.ParallelSheafBuilder(small); ok.build()
        print(expect(MemoryError, b.build))
        assert b.get_stalks() == [] and len(ok.get_stalks()) == 3
    """,
    "builder_rebuild_memory": """
        # A rebuild rewrites the first build's records only after all of its
        # allocations succeeded: one that runs out of address space first
        # leaves the first build as it was, and a later rebuild succeeds.
        c = par.ParallelSheafConfig(); c.num_stalks, c.stalk_dimension, c.num_threads = 300000, 3, 2
        b = par.ParallelSheafBuilder(c); b.build()
        def fingerprint():
            stalks = b.get_stalks()
            return len(stalks), [(s.id, s.dimension, s.data) for s in stalks[::997]]
        before = fingerprint()
        size = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:')) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (min(size + (1 << 20), LIMIT), SAVED[1]))
        try:
            print(expect(MemoryError, b.build))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, SAVED)
        assert fingerprint() == before
        b.build()
        assert fingerprint() == before
    """,
    "engine_memory": """
        e = sheaf.SheafEngine(); p = sheaf.Point()
        e.build_sheaf([p, p], [2, 3])
        print(expect(MemoryError, lambda: e.build_sheaf([p] * 10**6, [1000] * 10**6)))
        print(expect(MemoryError, lambda: e.build_sheaf([p] * 10**6, [1000] * (10**6 - 1) + [999])))
        assert e.compute_cohomology([0.0] * 5).success
    """,
    "benchmark_memory": """
        print(expect(MemoryError, lambda: par.benchmark_parallel_sheaf(10**6, 2**31 - 1, 0)))
        assert par.benchmark_parallel_sheaf(10, 2, 0).num_stalks == 10
    """,
    "pool_memory": """
        p = mor.MorphismMemoryPool(16)
        p.allocate_morphism(4)
        print(expect(MemoryError, lambda: p.allocate_morphism(2**31 - 1)))
        print(expect(MemoryError, lambda: mor.MorphismMemoryPool(8 << 30)))
        assert p.allocate_morphism(0) == 0.0
    """,
    "thread_counts": """
        for n in (100000, 2**31 - 1):
            c = par.ParallelSheafConfig(); c.num_stalks, c.stalk_dimension, c.num_threads = 4, 2, n
            print(expect(ValueError, lambda: par.ParallelSheafBuilder(c)))
            s = sheaf.SheafConfig(); s.num_threads = n
            print(expect(ValueError, lambda: sheaf.SheafEngine(s)))
            print(expect(ValueError, lambda: par.benchmark_parallel_sheaf(4, 2, n)))
            q = mor.AsyncMorphismQueue()
            print(expect(ValueError, lambda: q.start(n)))
        c = par.ParallelSheafConfig(); c.num_stalks, c.stalk_dimension = 4, 2
        b = par.ParallelSheafBuilder(c); b.build()
        assert len(b.get_stalks()) == 4
    """,
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_limit_in_child_process(name):
    # The child sets RLIMIT_AS (see PRELUDE) before it builds anything.
    code = PRELUDE + textwrap.dedent(CASES[name]) + "\nprint('alive')\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split()
    assert lines[-1] == "alive"
    assert all(word in ("MemoryError", "ValueError") for word in lines[:-1]), proc.stdout
