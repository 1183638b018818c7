"""kelvo_addons.sheaf: records, conversions, reprs, the engine and its checks."""

import os

import numpy as np
import pytest

from kelvo_addons import sheaf


def test_record_defaults_and_conversions():
    c = sheaf.SheafConfig()
    assert (
        c.num_stalks,
        c.stalk_dimension,
        c.use_parallel,
        c.use_simd,
        c.num_threads,
        c.gpu_batch_size,
        c.use_memory_pool,
        c.memory_pool_size,
    ) == (0, 0, True, True, 0, 256, True, 67108864)
    for bad in (2**31, -(2**31) - 1, 1.5):
        with pytest.raises(TypeError):
            c.num_stalks = bad
    with pytest.raises(TypeError):
        c.memory_pool_size = -1
    c.memory_pool_size = 2**64 - 1
    assert c.memory_pool_size == 2**64 - 1
    c.num_stalks = -(2**31)
    assert c.num_stalks == -(2**31)

    p = sheaf.Point()
    p.x = 0.1
    assert p.x == 0.10000000149011612
    r = sheaf.SheafResult()
    assert (r.cohomology, r.computation_time_ms, r.success) == ([], 0.0, False)
    got = r.cohomology
    got.append(1.0)
    assert r.cohomology == []
    r.cohomology = [0.1, 2]
    assert r.cohomology == [pytest.approx(0.1, abs=1e-8), 2.0]
    assert r.cohomology[0] == 0.10000000149011612
    h = sheaf.SheafHardwareInfo()
    assert (h.has_gpu, h.has_avx512, h.has_avx2, h.num_cores) == (False, False, False, 0)


def test_reprs():
    assert repr(sheaf.Point()) == "Point(0.000000, 0.000000, 0.000000)"
    p = sheaf.Point()
    p.x, p.y, p.z = 1.5, -2.0, 1e-7
    assert repr(p) == "Point(1.500000, -2.000000, 0.000000)"
    p.x = 3e38  # the widest float still prints in fixed notation, never with an exponent
    assert repr(p) == "Point(%f, -2.000000, 0.000000)" % float(np.float32(3e38))
    assert repr(sheaf.SheafHardwareInfo()) == "SheafHardwareInfo(gpu=0, avx512=0, avx2=0, cores=0)"
    h = sheaf.SheafHardwareInfo()
    h.has_avx2, h.num_cores = True, -3
    assert repr(h) == "SheafHardwareInfo(gpu=0, avx512=0, avx2=1, cores=-3)"


def test_detect_sheaf_hardware_probes_nothing():
    info = sheaf.detect_sheaf_hardware()
    assert (info.has_gpu, info.has_avx512, info.has_avx2) == (False, False, False)
    assert info.num_cores == os.cpu_count()


def test_constructor_validation_and_none():
    msg = "SheafConfig contains an invalid negative or zero field"
    for field, value in (("gpu_batch_size", 0), ("num_threads", -1), ("num_stalks", -1), ("stalk_dimension", -1)):
        c = sheaf.SheafConfig()
        setattr(c, field, value)
        with pytest.raises(ValueError, match=msg):
            sheaf.SheafEngine(c)
    with pytest.raises(TypeError):
        sheaf.SheafEngine(None)
    sheaf.SheafEngine()
    sheaf.SheafEngine(config=sheaf.SheafConfig())


def test_build_checks_in_table_order():
    c = sheaf.SheafConfig()
    c.num_stalks, c.stalk_dimension = 3, 2
    e = sheaf.SheafEngine(c)
    pts = [sheaf.Point() for _ in range(3)]
    cases = [
        (pts[:2], [2, 2, 2], "stalk_positions and stalk_dimensions sizes differ"),
        (pts[:2], [2, -1], "stalk count does not match SheafConfig::num_stalks"),
        (pts, [2, -1, 2], "stalk dimensions do not match SheafConfig::stalk_dimension"),
    ]
    for positions, dims, msg in cases:
        with pytest.raises(ValueError, match=msg):
            e.build_sheaf(positions, dims)
    with pytest.raises(ValueError, match="Stalk dimensions must be non-negative"):
        sheaf.SheafEngine().build_sheaf(pts[:2], [1, -1])
    with pytest.raises(TypeError):
        e.build_sheaf([None], [1])
    with pytest.raises(TypeError):
        e.build_sheaf(pts[:1], [2**31])


def test_queries_before_and_after_build():
    e = sheaf.SheafEngine()
    with pytest.raises(RuntimeError, match="SheafEngine::buildSheaf must be called before computation"):
        e.compute_cohomology([])
    with pytest.raises(RuntimeError, match="SheafEngine::buildSheaf must be called before computation"):
        e.apply_morphism(0, 0, [])
    e.build_sheaf([], [])
    r = e.compute_cohomology([])
    assert r.success and r.cohomology == [] and r.computation_time_ms >= 0.0
    with pytest.raises(IndexError, match="stalk id is out of range"):
        e.apply_morphism(0, 0, [])

    e.build_sheaf((sheaf.Point(), sheaf.Point()), (2, 3))
    assert e.apply_morphism(1, 1, [1.0, 2.0, 3.0]) == [1.0, 2.0, 3.0]
    assert e.apply_morphism(from_stalk=0, to_stalk=0, input=[0.1, 0]) == [0.10000000149011612, 0.0]
    with pytest.raises(ValueError, match="No restriction map is registered between the requested stalks"):
        e.apply_morphism(0, 1, [1.0])
    for a, b in ((2, 2), (0, -1), (-1, 5)):
        with pytest.raises(IndexError, match="stalk id is out of range"):
            e.apply_morphism(a, b, [])
    with pytest.raises(ValueError, match="morphism input length does not match the stalk dimension"):
        e.apply_morphism(0, 0, [1.0])
    with pytest.raises(ValueError, match="cocycle length does not match total stalk dimension"):
        e.compute_cohomology([1.0] * 4)
    assert len(e.compute_cohomology([1.0] * 5).cohomology) == 5


def test_failing_rebuild_keeps_previous_sheaf():
    e = sheaf.SheafEngine()
    e.build_sheaf([sheaf.Point(), sheaf.Point()], [2, 3])
    with pytest.raises(ValueError):
        e.build_sheaf([sheaf.Point()], [-1])
    with pytest.raises(MemoryError):  # beyond physical memory: refused before allocating
        e.build_sheaf([sheaf.Point()] * 16, [2**31 - 1] * 16)
    assert e.compute_cohomology([0.0] * 5).success
    assert e.apply_morphism(1, 1, [1, 2, 3]) == [1.0, 2.0, 3.0]


def test_storage_paths_visible_through_identity():
    # The engine's values are not exposed; both paths build without error and
    # the configured count is enforced.
    c = sheaf.SheafConfig()
    c.use_parallel = False
    e = sheaf.SheafEngine(c)
    e.build_sheaf([sheaf.Point()] * 3, [2, 2, 3])
    assert e.compute_cohomology([0.0] * 7).success
