import importlib
import itertools
import subprocess
import sys

import pytest

MODULES = ["tarsel_core", "kelvo_mapper", "kelvo_addons"]


@pytest.mark.parametrize("order", list(itertools.permutations(MODULES)))
def test_modules_import_in_every_order(order):
    # Each order in a fresh interpreter: the modules share one pybind11
    # registry, so a type registered by two modules would fail here.
    code = "import " + ", ".join(order) + "; print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("name", MODULES)
def test_reimport_returns_cached_module(name):
    mod = importlib.import_module(name)
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is mod


@pytest.mark.parametrize("name", MODULES)
def test_subinterpreters_are_refused(name):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = (
        "import _xxsubinterpreters as interpreters\n"
        "interp = interpreters.create()\n"
        "try:\n"
        f"    interpreters.run_string(interp, 'import {name}')\n"
        "    print('imported')\n"
        "except Exception as exc:\n"
        "    print(exc)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert f"module {name} does not support loading in subinterpreters" in out.stdout


def test_addons_submodules_in_order_with_docstrings():
    import kelvo_addons

    assert kelvo_addons.__doc__ == "Kelvo extras: NPY I/O, thread affinity, SIMD NN operations"
    expected = [
        ("npy", "NPY file format I/O (loadNpy / saveNpy)"),
        ("threading", "CPU topology detection and thread-pinning utilities"),
        ("simd_nn", "SIMD-accelerated neural network primitives"),
        ("batching", "Micro-batch processing utilities"),
        ("cache", "Feature caching with LRU eviction"),
        ("filtration", "SIMD-accelerated filtration operations"),
        ("anomaly", "Topological anomaly and drift detection"),
        ("error", "Error handling: circuit breaker, retry, observability"),
        ("memory", "Low-level memory management: pools, allocators, tracking"),
        ("spectral", "Spectral analysis: Laplacian, Dirac, persistent Laplacian"),
        ("sheaf", "Sheaf theory: engine, hardware detection, parallel/morphism ops"),
        ("compression", "Compression: PCA, quantize, config"),
        ("algorithms", "Distance metrics, KNN, persistence vectorization"),
        ("serialization", "Schema versioning, serialization formats, PH5/PH6 artifact support"),
    ]
    submodules = [k for k, v in vars(kelvo_addons).items() if type(v) is type(kelvo_addons)]
    assert submodules == [name for name, _ in expected]
    for name, doc in expected:
        sub = getattr(kelvo_addons, name)
        assert sub.__doc__ == doc
        assert sys.modules[f"kelvo_addons.{name}"] is sub
    sheaf = kelvo_addons.sheaf
    children = [k for k, v in vars(sheaf).items() if type(v) is type(kelvo_addons)]
    assert children == ["parallel", "gpu", "morphism"]
    morphism = importlib.import_module("kelvo_addons.sheaf.morphism")
    assert morphism is sheaf.morphism
    assert morphism.__doc__ == "Morphism operations and optimization"
    assert getattr(morphism, "__file__", None) == getattr(kelvo_addons, "__file__", None)


def test_version_gate_is_in_every_module():
    # The gate itself is unit-tested in C++; here: every module carries the
    # exact message text, so a mismatching interpreter gets it.
    for name in MODULES:
        path = importlib.import_module(name).__file__
        with open(path, "rb") as fh:
            blob = fh.read()
        assert b"Python version mismatch: module was compiled for Python " in blob
        assert b", but the interpreter version is incompatible: " in blob
