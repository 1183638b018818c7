"""kelvo_addons.sheaf.morphism: maps, products, pool, batches, chains, queue."""

import os
import time

import numpy as np
import pytest

from kelvo_addons import sheaf

mor = sheaf.morphism


def smap(from_dim, to_dim, row_ptr, col_idx, values):
    m = mor.SparseMorphism()
    m.from_dim, m.to_dim, m.row_ptr, m.col_idx, m.values = from_dim, to_dim, row_ptr, col_idx, values
    return m


def random_map(rng, from_dim, to_dim, per_row):
    row_ptr, cols, vals = [0], [], []
    for _ in range(to_dim):
        k = int(rng.integers(0, per_row + 1))
        cols += [int(c) for c in rng.integers(0, from_dim, k)]  # duplicates, unsorted
        v = rng.standard_normal(k).astype(np.float32)
        v[rng.random(k) < 0.2] = 0.0  # explicit zeros
        vals += [float(x) for x in v]
        row_ptr.append(len(cols))
    return smap(from_dim, to_dim, row_ptr, cols, vals)


def row_sequential(m, x):
    """NumPy float32 reference: each row summed from 0 in stored order."""
    x = np.asarray(x, dtype=np.float32)
    vals = np.asarray(m.values, dtype=np.float32)
    out = np.zeros(m.to_dim, dtype=np.float32)
    for i in range(m.to_dim):
        s = np.float32(0.0)
        for k in range(m.row_ptr[i], m.row_ptr[i + 1]):
            s = np.float32(s + np.float32(x[m.col_idx[k]] * vals[k]))
        out[i] = s
    return out


def test_record_properties():
    m = mor.SparseMorphism()
    assert (m.from_dim, m.to_dim, m.row_ptr, m.col_idx, m.values) == (0, 0, [], [], [])
    m.values = [0.1]
    assert m.values == [0.10000000149011612]
    got = m.row_ptr
    got.append(3)
    assert m.row_ptr == []
    for bad in (2**31, 1.0):
        with pytest.raises(TypeError):
            m.from_dim = bad
    with pytest.raises(TypeError):
        m.col_idx = [2**31]


def test_apply_examples_and_errors():
    m = mor.SparseMorphism()
    with pytest.raises(ValueError, match=r"SparseMorphism row_ptr size must equal to_dim \+ 1"):
        m.apply([])
    m.row_ptr = [0]
    assert m.apply([]) == [] and m.apply_simd([]) == []
    m = smap(2, 2, [0, 1, 2], [0, 1], [2.0, 3.0])
    assert m.apply([1.0, 1.0, 9.0]) == [2.0, 3.0]
    assert m.apply_simd(input=[1.0, 1.0, 9.0]) == [2.0, 3.0]
    for fn in (m.apply, m.apply_simd):
        with pytest.raises(ValueError, match="SparseMorphism input is smaller than from_dim"):
            fn([1.0])
    bad = smap(2, 1, [0, 1], [2], [1.0])
    for fn in (bad.apply, bad.apply_simd):
        with pytest.raises(ValueError, match="SparseMorphism column index is out of range"):
            fn([1.0])  # the map is checked before the input length
    rows = smap(0, 2, [0, 0, 0], [], [])
    assert rows.apply([]) == [0.0, 0.0]
    with pytest.raises(ValueError, match="SparseMorphism SIMD input and output pointers must be non-null"):
        rows.apply_simd([])


VALIDATE_TABLE = [
    ((-1, 0, [0], [], []), "SparseMorphism dimensions must be non-negative"),
    ((1, 1, [0], [], []), r"SparseMorphism row_ptr size must equal to_dim \+ 1"),
    ((1, 1, [0, 1], [0], []), "SparseMorphism col_idx and values sizes differ"),
    ((1, 1, [1, 1], [0], [1.0]), "SparseMorphism row_ptr endpoints are inconsistent"),
    ((3, 2, [0, 2, 1], [0, 1], [1.0, 1.0]), "SparseMorphism row_ptr endpoints are inconsistent"),
    ((3, 3, [0, 2, 1, 2], [0, 1], [1.0, 1.0]), "SparseMorphism row_ptr must be monotonic and in range"),
    ((2, 1, [0, 1], [2], [1.0]), "SparseMorphism column index is out of range"),
]


@pytest.mark.parametrize("fields,msg", VALIDATE_TABLE)
def test_validation_table_through_every_user(fields, msg):
    m = smap(*fields)
    with pytest.raises(ValueError, match=msg):
        m.apply([0.0] * 4)
    with pytest.raises(ValueError, match=msg):
        m.apply_simd([0.0] * 4)
    with pytest.raises(ValueError, match=msg):
        mor.BatchedMorphismComputer().add_morphism(0, 1, m)
    with pytest.raises(ValueError, match=msg):
        mor.MorphismCompositionOptimizer().add_morphism(0, 1, m)


def test_apply_matches_numpy_reference_and_simd_bitwise():
    rng = np.random.default_rng(11)
    for _ in range(30):
        m = random_map(rng, int(rng.integers(1, 30)), int(rng.integers(0, 30)), 8)
        x = rng.standard_normal(m.from_dim).astype(np.float32)
        a = np.asarray(m.apply(x.tolist()), dtype=np.float32)
        b = np.asarray(m.apply_simd(x.tolist()), dtype=np.float32)
        ref = row_sequential(m, x)
        assert a.tobytes() == b.tobytes() == ref.tobytes()


def test_apply_agrees_with_scipy():
    sp = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(5)
    m = random_map(rng, 200, 150, 12)
    x = rng.standard_normal(200).astype(np.float32)
    csr = sp.csr_matrix((np.asarray(m.values, np.float32), m.col_idx, m.row_ptr), shape=(150, 200))
    np.testing.assert_allclose(m.apply(x.tolist()), csr @ x, rtol=1e-5, atol=1e-5)


def test_memory_pool():
    p = mor.MorphismMemoryPool()
    assert p.allocate_morphism(10) == 0.0
    with pytest.raises(ValueError, match="Morphism allocation size must be non-negative"):
        p.allocate_morphism(-1)
    p.reset()
    assert p.allocate_morphism(nnz=262144) == 0.0  # fills the pool exactly
    assert p.allocate_morphism(1) == 0.0  # grows it
    small = mor.MorphismMemoryPool(initial_size=4)
    assert small.allocate_morphism(1) == 0.0
    assert small.allocate_morphism(0) == 0.0  # empty block at a full pool: nothing is read
    with pytest.raises(TypeError):
        mor.MorphismMemoryPool(-1)
    with pytest.raises(ValueError):
        mor.MorphismMemoryPool(2**64 - 1)
    with pytest.raises(MemoryError):
        mor.MorphismMemoryPool(2**56)


def test_batches():
    c = mor.BatchedMorphismComputer()
    assert c.compute_batch([], []) == []
    with pytest.raises(ValueError, match="stalk_order and stalk_data sizes differ"):
        c.compute_batch([1], [])
    m01 = smap(2, 2, [0, 1, 2], [1, 0], [2.0, 3.0])
    c.add_morphism(0, 1, m01)
    m01.values = [100.0, 100.0]  # the stored copy does not change
    assert c.compute_batch([0, 1], [[1.0, 2.0], [5.0, 5.0]]) == [[], [4.0, 3.0]]
    c.add_morphism(from_stalk=2, to_stalk=1, morphism=smap(1, 2, [0, 1, 2], [0, 0], [1.0, 1.0]))
    assert c.compute_batch([0, 1, 2], [[1.0, 2.0], [], [10.0]]) == [[], [14.0, 13.0], []]
    c.add_morphism(3, 1, smap(1, 3, [0, 0, 0, 0], [], []))
    with pytest.raises(ValueError, match="Batched morphism outputs for a stalk have inconsistent dimensions"):
        c.compute_batch([0, 1, 3], [[1.0, 2.0], [], [1.0]])
    with pytest.raises(TypeError):
        c.add_morphism(0, 1, None)
    # ((1e8 - 1e8) + 1) only in ascending source position.
    s = mor.BatchedMorphismComputer(cache_block_size=-5)
    for src, coeff in ((2, 1.0), (0, 1e8), (1, -1e8)):
        s.add_morphism(src, 9, smap(1, 1, [0, 1], [0], [coeff]))
    assert s.compute_batch([0, 1, 2, 9], [[1.0], [1.0], [1.0], []])[3] == [1.0]


def test_chains():
    o = mor.MorphismCompositionOptimizer()
    o.register_chain([5])
    o.register_chain(stalk_chain=[])
    a = smap(2, 3, [0, 1, 2, 3], [0, 1, 0], [1.0, 2.0, 3.0])
    b = smap(3, 4, [0, 1, 2, 3, 3], [0, 1, 2], [1.0, 1.0, 1.0])
    o.add_morphism(1, 2, a)
    o.add_morphism(**{"from": 2, "to": 3, "morphism": b})
    o.register_chain([1, 2, 3])
    c = o.get_composed(**{"from": 1, "to": 3})
    assert (c.from_dim, c.to_dim) == (2, 4)
    assert c.apply([1.0, 10.0]) == [1.0, 20.0, 3.0, 0.0]
    assert o.get_composed(1, 2).values == [1.0, 2.0, 3.0]
    e = o.get_composed(3, 1)
    assert (e.from_dim, e.to_dim, e.row_ptr, e.col_idx, e.values) == (0, 0, [], [], [])
    with pytest.raises(ValueError, match="Cannot compose a chain with a missing morphism"):
        o.register_chain([1, 2, 7])
    o.add_morphism(3, 4, smap(5, 1, [0, 0], [], []))
    with pytest.raises(ValueError, match="Morphism composition dimension mismatch"):
        o.register_chain([1, 2, 3, 4])
    assert o.get_composed(1, 4).row_ptr == []
    # Exact cancellation leaves no entry.
    o.add_morphism(10, 11, smap(1, 2, [0, 1, 2], [0, 0], [1.0, -1.0]))
    o.add_morphism(11, 12, smap(2, 1, [0, 2], [0, 1], [1.0, 1.0]))
    o.register_chain([10, 11, 12])
    z = o.get_composed(10, 12)
    assert (z.row_ptr, z.col_idx, z.values) == ([0, 0], [], [])


def test_composed_chain_equals_scipy_product():
    sp = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(9)
    dims = [40, 35, 50]
    maps = [random_map(rng, dims[0], dims[1], 6), random_map(rng, dims[1], dims[2], 6)]
    o = mor.MorphismCompositionOptimizer()
    o.add_morphism(0, 1, maps[0])
    o.add_morphism(1, 2, maps[1])
    o.register_chain([0, 1, 2])
    c = o.get_composed(0, 2)

    def csr(m):
        return sp.csr_matrix((np.asarray(m.values, np.float32), m.col_idx, m.row_ptr), shape=(m.to_dim, m.from_dim))

    ours = csr(c).toarray()
    ref = (csr(maps[1]) @ csr(maps[0])).toarray()
    np.testing.assert_allclose(ours, ref, rtol=1e-5, atol=1e-5)
    for i in range(c.to_dim):
        cols = c.col_idx[c.row_ptr[i] : c.row_ptr[i + 1]]
        assert cols == sorted(set(cols))


def worker_count(expected=None):
    """Threads of this process.  A joined thread's entry can outlive the join
    for a moment (the kernel wakes the joiner before it releases the thread),
    so a count expected to be `expected` is polled for up to 2 s; a thread
    that is never joined still shows."""
    deadline = time.monotonic() + 2.0
    while True:
        n = len(os.listdir("/proc/self/task"))
        if expected is None or n == expected or time.monotonic() > deadline:
            return n
        time.sleep(0.001)


def test_queue_lifecycle_and_worker_threads():
    base = worker_count()
    q = mor.AsyncMorphismQueue()
    q.stop()  # returns at once without workers
    q = mor.AsyncMorphismQueue()
    with pytest.raises(ValueError, match="num_workers must be non-negative"):
        q.start(-1)
    with pytest.raises(ValueError):
        q.start(100000)
    with pytest.raises(TypeError):
        q.start(2**31)
    assert worker_count(base) == base
    q.start()
    q.start()
    assert worker_count(base + 2) == base + 2
    q.stop()
    assert worker_count(base) == base
    q.start(num_workers=1)
    assert worker_count(base + 1) == base + 1
    del q
    assert worker_count(base) == base


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_queue_in_forked_child():
    q = mor.AsyncMorphismQueue()
    q.start(2)
    pid = os.fork()
    if pid == 0:
        try:
            del q  # must neither join the parent's threads nor wait on its lock
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    q.stop()
