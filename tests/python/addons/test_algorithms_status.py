"""The exported status functions of kelvo_addons, called from native code
through ctypes: the status table with canary-filled outputs, an allocation
failure inside the parallel neighbour search, and the symbol checks (exported
by kelvo_addons only, never called through an interposable symbol)."""

import ctypes
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

addons = pytest.importorskip("kelvo_addons")

STATUS_SYMBOLS = [
    "kelvo_pairwise_distances_f32_status",
    "kelvo_pairwise_distances_f64_status",
    "kelvo_knn_f32_status",
    "kelvo_knn_f64_status",
]
CANARY = -7.25
CANARY_INDEX = 0xDEADBEEF
SIZE_T = ctypes.c_size_t
PTR = ctypes.c_void_p


def status_functions():
    lib = ctypes.CDLL(addons.__file__)
    funcs = {}
    for bits in ("f32", "f64"):
        f = getattr(lib, f"kelvo_pairwise_distances_{bits}_status")
        f.restype, f.argtypes = ctypes.c_int, [PTR, SIZE_T, SIZE_T, PTR]
        g = getattr(lib, f"kelvo_knn_{bits}_status")
        g.restype, g.argtypes = ctypes.c_int, [PTR, SIZE_T, SIZE_T, SIZE_T, PTR, PTR]
        funcs[bits] = (f, g)
    return funcs


def ptr(a):
    return None if a is None else a.ctypes.data


DTYPES = {"f32": np.float32, "f64": np.float64}
# Beyond the safe distance range of each type for dim = 1.
TOO_LARGE = {"f32": 1e10, "f64": 1e160}


def pairwise_case(bits, points, n, dim, out_count, null_out=False):
    f, _ = status_functions()[bits]
    out = np.full(out_count + 8, CANARY, DTYPES[bits])
    status = f(ptr(points), n, dim, None if null_out else ptr(out))
    return status, out


def knn_case(bits, points, n, dim, k, out_count, null_out=False):
    _, g = status_functions()[bits]
    dist = np.full(out_count + 8, CANARY, DTYPES[bits])
    idx = np.full(out_count + 8, CANARY_INDEX, np.uint64)
    status = g(ptr(points), n, dim, k, None if null_out else ptr(dist), None if null_out else ptr(idx))
    return status, dist, idx


@pytest.mark.parametrize("bits", ["f32", "f64"])
def test_status_table(bits):
    dt = DTYPES[bits]
    pts = np.array([[0.0], [1.0], [3.0]], dt)
    nan_pts = np.array([[0.0], [np.nan], [3.0]], dt)
    big_pts = np.array([[0.0], [TOO_LARGE[bits]], [3.0]], dt)

    # (description, status, outputs written, canaries intact afterwards)
    status, out = pairwise_case(bits, None, 0, 3, 0, null_out=True)
    assert status == 0
    status, out = pairwise_case(bits, pts, 3, 1, 9)
    assert status == 0 and out[:9].tolist() == [0, 1, 3, 1, 0, 2, 3, 2, 0]
    assert (out[9:] == CANARY).all()
    for bad in (nan_pts, big_pts):
        status, out = pairwise_case(bits, bad, 3, 1, 9)
        assert status == 1 and (out == CANARY).all()
    status, out = pairwise_case(bits, pts, 3, 1, 9, null_out=True)
    assert status == 1
    status, out = pairwise_case(bits, None, 2**32 + 1, 0, 0)  # n * n overflows
    assert status == 1 and (out == CANARY).all()
    status, out = pairwise_case(bits, pts, 3, 2**62, 9)  # n * dim * element size overflows
    assert status == 1 and (out == CANARY).all()

    status, d, i = knn_case(bits, None, 0, 2, 3, 0, null_out=True)
    assert status == 0
    status, d, i = knn_case(bits, pts, 3, 1, 0, 0)
    assert status == 0 and (d == CANARY).all() and (i == CANARY_INDEX).all()
    status, d, i = knn_case(bits, pts, 1, 1, 5, 0, null_out=True)  # n = 1: k_eff = 0
    assert status == 0
    status, d, i = knn_case(bits, pts, 3, 1, 10, 6)  # k >= n: rows of n - 1
    assert status == 0
    assert d[:6].tolist() == [1, 3, 1, 2, 2, 3] and i[:6].tolist() == [1, 2, 0, 2, 1, 0]
    assert (d[6:] == CANARY).all() and (i[6:] == CANARY_INDEX).all()
    for bad in (nan_pts, big_pts):
        status, d, i = knn_case(bits, bad, 3, 1, 1, 3)
        assert status == 1 and (d == CANARY).all() and (i == CANARY_INDEX).all()
    status, d, i = knn_case(bits, pts, 3, 1, 1, 3, null_out=True)
    assert status == 1
    status, d, i = knn_case(bits, None, 2**63, 0, 2**63, 0)  # n * k_eff overflows
    assert status == 1 and (d == CANARY).all()


@pytest.mark.parametrize("bits", ["f32", "f64"])
def test_impossible_allocation_is_status_2(bits):
    status, out = pairwise_case(bits, None, 2**29, 0, 0)  # 2^58 values: allocation fails on purpose
    assert status == 2 and (out == CANARY).all()


# (n, dim, k): the tiled search (128 rows of k entries per thread, 9 MB) and
# the symmetric one (a tile and a chunk of 512 packed candidates per thread,
# 5 MB): each thread alone needs more than the room left.
@pytest.mark.parametrize("n,dim,k", [(3000, 2, 2999), (2000, 1024, 10)])
def test_allocation_failure_inside_parallel_search_is_status_2(n, dim, k):
    """Under a small address-space limit the per-thread memory of the
    neighbour search cannot be allocated; the call reports 2, leaves the
    caller's buffers (which the search writes directly) untouched, and the
    process neither aborts nor loses its OpenMP team."""
    code = textwrap.dedent(f"""
        import ctypes, resource, numpy as np, kelvo_addons
        lib = ctypes.CDLL(kelvo_addons.__file__)
        g = lib.kelvo_knn_f64_status
        g.restype = ctypes.c_int
        g.argtypes = [ctypes.c_void_p] + [ctypes.c_size_t] * 3 + [ctypes.c_void_p] * 2
        rng = np.random.default_rng(0)
        def run(n, k):
            pts = rng.random((n, 2))
            d = np.zeros(n * min(k, n - 1)); i = np.zeros(n * min(k, n - 1), np.uint64)
            return g(pts.ctypes.data, n, 2, k, d.ctypes.data, i.ctypes.data)
        assert run(200, 100) == 0            # starts the thread team
        n, dim, k = {n}, {dim}, {k}
        pts = rng.random((n, dim))
        d = np.zeros(n * k); i = np.zeros(n * k, np.uint64)
        vm = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        # Room for the per-point norms and bounds, not for every thread's memory.
        limit = vm + (1 << 20)
        saved = resource.getrlimit(resource.RLIMIT_AS)
        if saved[1] != resource.RLIM_INFINITY:
            limit = min(limit, saved[1])
        resource.setrlimit(resource.RLIMIT_AS, (limit, saved[1]))
        try:
            status = g(pts.ctypes.data, n, dim, k, d.ctypes.data, i.ctypes.data)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, saved)  # the runner's own limits, hard one included
        assert (d == 0).all() and (i == 0).all()
        print(status)
        assert run(200, 100) == 0
    """)
    # The limit counts reserved address space, so the room must not grow
    # during the call: a team of two never releases a worker (libgomp ends
    # the workers a smaller team leaves out, and frees their stacks), and a
    # single malloc arena keeps the workers from growing into the space
    # reserved for arenas of their own.
    env = dict(os.environ, OMP_NUM_THREADS="2", MALLOC_ARENA_MAX="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == "2"


def _module_path(name):
    try:
        return importlib.import_module(name).__file__
    except ImportError as exc:  # pragma: no cover - module not built
        pytest.skip(f"{name} not importable: {exc}")


def _defined_dynamic_symbols(path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def test_status_symbols_only_in_kelvo_addons():
    assert set(STATUS_SYMBOLS) <= _defined_dynamic_symbols(_module_path("kelvo_addons"))
    for other in ("kelvo_mapper", "tarsel_core"):
        assert not set(STATUS_SYMBOLS) & _defined_dynamic_symbols(_module_path(other))


def test_status_functions_do_not_call_interposable_symbols():
    """A call through the exported C names would resolve to whichever module
    was loaded globally first; kelvo_addons has no relocation against them."""
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not available")
    out = subprocess.run(
        [readelf, "-rW", _module_path("kelvo_addons")], capture_output=True, text=True, check=True
    ).stdout
    wrapped = ("kelvo_pairwise_distances_f32", "kelvo_pairwise_distances_f64", "kelvo_knn_f32", "kelvo_knn_f64")
    relocated = [line for line in out.splitlines() if any(w in line for w in wrapped)]
    assert relocated == []
