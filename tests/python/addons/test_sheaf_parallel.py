"""kelvo_addons.sheaf.parallel and sheaf.gpu."""

import pytest

from kelvo_addons import sheaf

par = sheaf.parallel


def expected_value(i, j):
    h = ((j + 1) * 0x85EBCA77) & 0xFFFFFFFF
    g = ((i + 1) * 0x9E3779B1) & 0xFFFFFFFF
    import numpy as np

    return float(np.float32((h ^ g) % 1000) / np.float32(1000.0))


def cfg(n, d, threads=0):
    c = par.ParallelSheafConfig()
    c.num_stalks, c.stalk_dimension, c.num_threads = n, d, threads
    return c


def test_stalk_data_record():
    s = par.StalkData()
    assert (s.id, s.dimension, s.data) == (0, 0, [])
    s = par.StalkData(7, 3)
    assert (s.id, s.dimension, s.data) == (7, 3, [0.0, 0.0, 0.0])
    s = par.StalkData(stalk_id=1, stalk_dim=-2)
    assert (s.dimension, s.data) == (0, [])
    s.data = [0.1, 2]
    assert s.dimension == 0 and s.data[0] == 0.10000000149011612
    got = s.data
    got.append(5.0)
    assert len(s.data) == 2
    with pytest.raises(TypeError):
        s.id = 2**31


def test_builder_values_identical_across_thread_counts():
    b = par.ParallelSheafBuilder(cfg(3, 2))
    assert b.get_stalks() == []
    b.build()
    stalks = b.get_stalks()
    assert [s.id for s in stalks] == [0, 1, 2]
    assert stalks[0].data == [expected_value(0, 0), expected_value(0, 1)]
    assert stalks[0].data[0] == pytest.approx(0.774) and stalks[0].data[1] == pytest.approx(0.015)
    runs = []
    for threads in (1, 2, 8):
        b = par.ParallelSheafBuilder(cfg(257, 3, threads))
        b.build()
        runs.append([(s.id, s.dimension, s.data) for s in b.get_stalks()])
    assert runs[0] == runs[1] == runs[2]
    assert all(0.0 <= v <= 0.999 for _, _, d in runs[0] for v in d)
    assert runs[0][200][2] == [expected_value(200, j) for j in range(3)]
    # Returned records are copies.
    s = b.get_stalks()[0]
    s.data = [9.0]
    assert b.get_stalks()[0].data != [9.0]


def test_builder_errors_and_config_copy():
    for fields, msg in (((-1, -1, -1), "num_stalks"), ((0, -1, -1), "stalk_dimension"), ((0, 0, -1), "num_threads")):
        with pytest.raises(ValueError, match=msg + " must be non-negative"):
            par.ParallelSheafBuilder(cfg(*fields))
    with pytest.raises(TypeError):
        par.ParallelSheafBuilder(None)
    c = cfg(2, 1)
    b = par.ParallelSheafBuilder(c)
    c.num_stalks = 50
    b.build()
    assert len(b.get_stalks()) == 2
    empty = par.ParallelSheafBuilder(cfg(0, 3))
    empty.build()
    assert empty.get_stalks() == []


def test_stalk_operations():
    ops = par.SIMDStalkOperations
    with pytest.raises(TypeError):
        ops()
    a, b, r = par.StalkData(0, 3), par.StalkData(0, 2), par.StalkData(42, 0)
    a.data, b.data = [1.0, 2.0, 3.0], [0.5, 0.25]
    ops.add_stalks(a, b, r)
    assert (r.id, r.dimension, r.data) == (42, 2, [1.5, 2.25])
    ops.add_stalks(a, b, a)
    assert a.data == [1.5, 2.25]
    s = par.StalkData(0, 2)
    s.data = [1.0, 2.0, 3.0]
    ops.scale_stalk(s, 2.0, s)
    assert s.data == [2.0, 4.0] and s.dimension == 2
    assert ops.dot_product(par.StalkData(0, 3), par.StalkData(0, 3)) == 0.0
    assert ops.dot_product(par.StalkData(), par.StalkData()) == 0.0
    z = par.StalkData(0, 3)
    ops.normalize_stalk(z)
    assert z.data == [0.0, 0.0, 0.0]
    v = par.StalkData(0, 2)
    v.data = [3.0, 4.0]
    ops.normalize_stalk(stalk=v)
    import numpy as np

    assert v.data == [float(np.float32(3) * np.float32(0.2)), float(np.float32(4) * np.float32(0.2))]
    with pytest.raises(TypeError):
        ops.normalize_stalk(None)


def test_spatial_hash():
    P = sheaf.Point

    def pt(x, y, z):
        p = P()
        p.x, p.y, p.z = x, y, z
        return p

    h = par.StalkSpatialHash()
    assert h.get_nearby_stalks(pt(0, 0, 0)) == []
    h.insert_stalk(1, pt(0.5, 0.5, 0.5))
    assert h.get_nearby_stalks(pt(1.9, 0.0, -0.9)) == [1]
    assert h.get_nearby_stalks(pt(2.5, 0.5, 0.5)) == []
    h.insert_stalk(stalk_id=1, position=pt(0.5, 0.5, 0.5))
    assert h.get_nearby_stalks(position=pt(0.5, 0.5, 0.5)) == [1, 1]
    h.insert_stalk(2, pt(-0.5, 0, 0))
    assert h.get_nearby_stalks(pt(-0.5, 0, 0)) == [2, 1, 1]
    tiny = par.StalkSpatialHash(0.0)
    tiny.insert_stalk(3, pt(0, 0, 0))
    assert tiny.get_nearby_stalks(pt(1.5e-6, 0, 0)) == [3]
    assert tiny.get_nearby_stalks(pt(2.5e-6, 0, 0)) == []
    # Extreme coordinates are clamped to the int32 cell range.
    big = par.StalkSpatialHash(1.0)
    big.insert_stalk(1, pt(1e30, 0, 0))
    big.insert_stalk(2, pt(float("inf"), 0, 0))
    big.insert_stalk(3, pt(float("nan"), 0, 0))
    assert big.get_nearby_stalks(pt(float("inf"), 0, 0)) == [1, 2]
    assert big.get_nearby_stalks(pt(0.5, 0, 0)) == [3]
    # The neighbourhood stops at the extremes: INT32_MIN is no neighbour of INT32_MAX.
    assert big.get_nearby_stalks(pt(-(2.0**31), 0, 0)) == []
    big.insert_stalk(4, pt(-3e9, 0, 0))
    assert big.get_nearby_stalks(pt(3e9, 0, 0)) == [1, 2]
    assert big.get_nearby_stalks(pt(-3e9, 0, 0)) == [4]
    with pytest.raises(TypeError):
        big.insert_stalk(1, None)


def test_benchmark_record_and_gpu_record():
    r = par.benchmark_parallel_sheaf(0, 0, 0)
    assert (r.num_stalks, r.stalk_dim, r.num_threads, r.simd_time_ms, r.speedup_simd) == (0, 0, 0, 0.0, 1.0)
    r = par.benchmark_parallel_sheaf(num_stalks=1, stalk_dim=4, num_threads=0)
    assert (r.simd_time_ms, r.speedup_simd) == (0.0, 1.0)
    r = par.benchmark_parallel_sheaf(100, 4, 2)
    assert r.sequential_time_ms >= 0 and r.parallel_time_ms >= 0 and r.speedup_parallel > 0
    for args, msg in (((-1, -1, -1), "num_stalks"), ((0, -1, -1), "stalk_dim"), ((0, 0, -1), "num_threads")):
        with pytest.raises(ValueError, match=msg + " must be non-negative"):
            par.benchmark_parallel_sheaf(*args)
    b = par.SheafParallelBenchmark()
    assert (b.sequential_time_ms, b.speedup_parallel, b.num_threads) == (0.0, 0.0, 0)
    g = sheaf.gpu.SheafGPUBenchmark()
    assert (g.cpu_time_ms, g.gpu_time_ms, g.speedup, g.num_stalks, g.stalk_dim) == (0.0, 0.0, 0.0, 0, 0)
    assert [n for n in dir(sheaf.gpu) if not n.startswith("_")] == ["SheafGPUBenchmark"]
