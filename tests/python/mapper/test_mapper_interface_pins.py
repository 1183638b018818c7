"""Interface decisions of kelvo_mapper that a change must not move silently:
module attributes and docstrings, the registration order and the module
cache.  A failure here is an interface change, not a computing bug."""

import importlib
import sys

import kelvo_mapper as km

DISTANCE_NAMES = [
    "DistanceMetricDistanceMatrixComputer{p}",
    "DistanceConfigDistanceMatrixComputer{p}",
    "DistanceMatrixComputer{p}",
]
KNN_NAMES = [
    "KNNAlgorithmKNNComputer{p}",
    "KNNMetricKNNComputer{p}",
    "KNNConfigKNNComputer{p}",
    "KNNResultKNNComputer{p}",
    "KNNComputer{p}",
]


def _names(templates):
    return [t.format(p=p) for p in "FD" for t in templates]


def test_module_attributes():
    assert km.__doc__ == "Kelvo Algorithms: High-performance C++ implementations"
    assert km.__version__ == "0.1.0" and isinstance(km.__version__, str)
    for flag in ("HAS_OPENMP", "HAS_SIMD", "HAS_CUDA"):
        assert getattr(km, flag) is False
    assert km.pairwise_distances.__doc__.rstrip().endswith("Compute pairwise distance matrix (convenience function)")
    assert km.knn.__doc__.rstrip().endswith("Compute k-nearest neighbors (convenience function)")


def test_registration_order():
    # Distance sets (F, D), then kNN sets (F, D), then the functions and flags;
    # Mapper and diagram-layer names, registered in between, are ignored here.
    expected = (
        _names(DISTANCE_NAMES) + _names(KNN_NAMES) + ["pairwise_distances", "knn", "HAS_OPENMP", "HAS_SIMD", "HAS_CUDA"]
    )
    order = [name for name in vars(km) if name in expected]
    assert order == expected
    # Enum members stay inside their classes.
    for member in ("EUCLIDEAN", "MANHATTAN", "COSINE", "CHEBYSHEV", "BRUTE_FORCE"):
        assert not hasattr(km, member)


def test_reimport_returns_same_module_and_classes():
    classes = {name: getattr(km, name) for name in _names(DISTANCE_NAMES + KNN_NAMES)}
    del sys.modules["kelvo_mapper"]
    try:
        again = importlib.import_module("kelvo_mapper")
    finally:
        sys.modules["kelvo_mapper"] = km
    assert again is km
    for name, cls in classes.items():
        assert getattr(again, name) is cls
