"""The exported distance and neighbour functions are visible C symbols of the
modules that carry the distance code, and callable from native code."""

import ctypes
import importlib
import shutil
import subprocess

import numpy as np
import pytest

SYMBOLS = [
    "kelvo_pairwise_distances_f32",
    "kelvo_pairwise_distances_f64",
    "kelvo_knn_f32",
    "kelvo_knn_f64",
]


def _module_path(name):
    try:
        mod = importlib.import_module(name)
    except ImportError as exc:  # pragma: no cover - module not built
        pytest.skip(f"{name} not importable: {exc}")
    return mod.__file__


@pytest.mark.parametrize("module", ["kelvo_mapper", "kelvo_addons"])
def test_symbols_are_exported(module):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    path = _module_path(module)
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if " T " in line}
    for sym in SYMBOLS:
        assert sym in defined, f"{sym} not exported by {module}"


def test_functions_are_callable_through_ctypes():
    lib = ctypes.CDLL(_module_path("kelvo_mapper"))
    size_t = ctypes.c_size_t
    pts = np.array([[0.0], [1.0], [3.0]], dtype=np.float64)
    out = np.full(9 + 4, -7.0)  # four canary values after the matrix
    f = lib.kelvo_pairwise_distances_f64
    f.restype = None
    f.argtypes = [ctypes.c_void_p, size_t, size_t, ctypes.c_void_p]
    f(pts.ctypes.data, 3, 1, out.ctypes.data)
    assert out[:9].tolist() == [0, 1, 3, 1, 0, 2, 3, 2, 0]
    assert (out[9:] == -7.0).all()

    g = lib.kelvo_knn_f32
    g.restype = None
    g.argtypes = [ctypes.c_void_p, size_t, size_t, size_t, ctypes.c_void_p, ctypes.c_void_p]
    p32 = np.array([[0.0], [1.0], [3.0]], dtype=np.float32)
    dist = np.full(3 + 2, -7.0, dtype=np.float32)
    idx = np.full(3 + 2, 99, dtype=np.uint64)
    g(p32.ctypes.data, 3, 1, 1, dist.ctypes.data, idx.ctypes.data)
    assert dist[:3].tolist() == [1.0, 1.0, 2.0]
    assert idx[:3].tolist() == [1, 0, 1]
    assert (dist[3:] == -7.0).all() and (idx[3:] == 99).all()
