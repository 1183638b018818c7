"""Interface decisions of kelvo_addons that a change must not move silently:
the submodules, their order and docstrings.  A failure here is an interface
change, not a computing bug."""

import importlib
import sys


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
