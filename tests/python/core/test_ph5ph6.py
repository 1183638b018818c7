"""PH5PH6Config, PH5PH6Metrics and PH5PH6Engine from Python."""

import math

import numpy as np
import pytest

import tarsel_core as tc

TOL_MSG = "PH5PH6Config numerical_tolerance must be finite and non-negative"
ITER_MSG = "PH5PH6Config max_iterations must be positive"
METHODS = [
    "compute_persistence_cohomology",
    "compute_persistence_compressed_witness",
    "compute_persistence_block_sparse",
    "compute_persistence_hybrid",
]


def cloud(seed=3, n=20, d=2):
    return np.random.default_rng(seed).uniform(0.0, 0.7, size=(n, d))


def test_config_defaults_and_plain_storage():
    c = tc.PH5PH6Config()
    assert (
        c.numerical_tolerance,
        c.max_iterations,
        c.validate_results,
        c.require_bitwise_reproducibility,
        c.enable_checksum_validation,
        c.computation_id,
    ) == (1e-12, 10000, True, False, True, "")
    c.numerical_tolerance = math.nan  # stored without a check
    c.max_iterations = 0
    c.numerical_tolerance = 3  # ints convert
    assert c.numerical_tolerance == 3.0 and c.max_iterations == 0
    c.max_iterations = 2**64 - 1
    assert c.max_iterations == 2**64 - 1
    c.computation_id = "run-7"
    assert c.computation_id == "run-7"


@pytest.mark.parametrize("value", [-1, 2**64, 1.5, "3"])
def test_config_max_iterations_type(value):
    with pytest.raises(TypeError):
        tc.PH5PH6Config().max_iterations = value


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"numerical_tolerance": math.nan}, TOL_MSG),
        ({"numerical_tolerance": -1.0}, TOL_MSG),
        ({"numerical_tolerance": math.inf}, TOL_MSG),
        ({"max_iterations": 0}, ITER_MSG),
        ({"numerical_tolerance": -1.0, "max_iterations": 0}, TOL_MSG),  # tolerance first
    ],
)
def test_construction_errors(fields, message, ph5ph6_config):
    with pytest.raises(ValueError) as info:
        tc.PH5PH6Engine(ph5ph6_config(**fields))
    assert str(info.value) == message


@pytest.mark.parametrize("arg", [None, 1.0, tc.PersistenceOptions()])
def test_construction_type_errors(arg):
    with pytest.raises(TypeError):
        tc.PH5PH6Engine(arg)


def test_fresh_engine_and_metrics_class(ph5ph6_config):
    e = tc.PH5PH6Engine()
    assert e.has_errors() is False
    assert e.get_last_error() == "No errors recorded"
    m = e.get_computation_metrics()
    assert (
        m.computation_time_ms,
        m.peak_memory_bytes,
        m.original_simplices,
        m.final_simplices,
        m.numerical_errors,
    ) == (0.0, 0, 0, 0, 0)
    assert (m.compression_ratio, m.quality_score) == (1.0, 1.0)
    assert m.passed_stability_checks is True and m.checksum_validation_passed is True
    with pytest.raises(TypeError):
        tc.PH5PH6Metrics()
    with pytest.raises(AttributeError):
        m.final_simplices = 3
    assert tc.PH5PH6Engine(config=tc.PH5PH6Config()).has_errors() is False
    # Only the generated signature line, with the default spelled out.
    assert tc.PH5PH6Engine.__init__.__doc__.strip() == (
        "__init__(self: tarsel_core.PH5PH6Engine, config: tarsel_core.PH5PH6Config = PH5PH6Config()) -> None"
    )
    assert tc.PH5PH6Engine(ph5ph6_config(numerical_tolerance=-0.0)).has_errors() is False


def test_two_points_by_hand():
    e = tc.PH5PH6Engine()
    out = e.compute_persistence_cohomology([[0.0, 0.0], [0.5, 0.0]], 1)
    assert out == [([0, 0], 0.5), ([0, 1], math.inf)]
    for index, value in out:
        assert type(index) is list and all(type(i) is int for i in index) and type(value) is float
    m = e.get_computation_metrics()
    assert m.final_simplices == 2
    assert m.original_simplices == 2  # the entry counts one operation per pair
    assert m.compression_ratio == 1.0
    assert m.peak_memory_bytes == 8 * (4 + 4 * 2)


def test_output_matches_compute_persistence():
    pts = cloud()
    e = tc.PH5PH6Engine()
    out = e.compute_persistence_cohomology(pts, 1)
    opts = tc.PersistenceOptions()
    opts.max_dim, opts.max_radius = 1, 1.0
    pairs = tc.compute_persistence(pts, opts)["pairs"]
    # Canonical order: dimension, birth, death.
    expected = sorted(pairs, key=lambda p: (p[2], p[0], p[1]))
    assert len(out) == len(expected)
    for i, ((dim, pos), value) in enumerate(out):
        b, d, k = expected[i]
        assert (dim, pos) == (k, i)
        assert value == (math.inf if math.isinf(d) else max(d - b, 0.0))
    assert any(dim == 1 for (dim, _), _ in out)


def test_methods_agree_and_runs_are_reproducible():
    pts = cloud(5, 25, 3)
    e = tc.PH5PH6Engine()
    results = [getattr(e, name)(points=pts, max_dimension=2) for name in METHODS]
    assert all(r == results[0] for r in results)
    first = e.get_computation_metrics()
    assert e.compute_persistence_hybrid(pts, 2) == results[0]
    # A metrics object is a snapshot: later runs do not change it.
    e.compute_persistence_hybrid([[0.0], [0.25]], 1)
    assert first.final_simplices == len(results[0])
    assert e.get_computation_metrics().final_simplices == 2


@pytest.mark.parametrize("name", METHODS)
def test_argument_checks_come_first(name):
    e = tc.PH5PH6Engine()
    method = getattr(e, name)
    with pytest.raises(ValueError, match="^max_dimension must be positive$"):
        method("not points", 0)
    for bad in (-1, 1.0, "1", 2**64):
        with pytest.raises(TypeError):
            method([[0.0]], bad)
    with pytest.raises(ValueError, match="^points cannot be empty$"):
        method(np.zeros((0, 3)), 1)
    with pytest.raises(ValueError, match="^points must be a 2D array$"):
        method([0.0, 1.0], 1)


def test_nan_points_leave_the_engine_untouched():
    e = tc.PH5PH6Engine()
    e.compute_persistence_cohomology([[0.0, 0.0], [0.3, 0.0]], 1)
    before = e.get_computation_metrics()
    with pytest.raises(ValueError, match="^points contain NaN or infinite values$"):
        e.compute_persistence_cohomology([[0.0, math.nan]], 1)
    after = e.get_computation_metrics()
    assert e.has_errors() is False and e.get_last_error() == "No errors recorded"
    assert after.final_simplices == before.final_simplices == 2
    assert after.computation_time_ms == before.computation_time_ms


def test_entry_failure_raises_and_is_recorded():
    # Finite, but beyond the range in which squared distances stay finite: the
    # entry point refuses the points and the engine reports its own text.
    e = tc.PH5PH6Engine()
    with pytest.raises(RuntimeError) as info:
        e.compute_persistence_cohomology([[1e200, 0.0], [0.0, 0.0]], 1)
    assert str(info.value) == "Canonical persistence engine failed"
    assert e.has_errors() is True
    assert e.get_last_error() == "Canonical persistence engine failed"
    assert e.run_stability_test([[1e200, 0.0]], 1) is False
    assert e.validate_deterministic_result([[1e200, 0.0]], 1) is False
    # The next successful run clears the list.
    e.compute_persistence_cohomology([[0.0]], 1)
    assert e.has_errors() is False


def test_stability_and_determinism_checks():
    pts = cloud(11, 18, 2)
    e = tc.PH5PH6Engine()
    assert e.run_stability_test(pts, 1) is True
    assert e.run_stability_test(points=pts, max_dimension=2, num_runs=1) is True
    assert e.validate_deterministic_result(points=pts, max_dimension=1) is True
    with pytest.raises(ValueError, match="^max_dimension must be positive$"):
        e.run_stability_test([[math.nan]], 0, num_runs=0)
    with pytest.raises(ValueError, match="^num_runs must be positive$"):
        e.run_stability_test([[math.nan]], 1, num_runs=0)
    with pytest.raises(ValueError, match="^max_dimension must be positive$"):
        e.validate_deterministic_result([[math.nan]], 0)
    for check in (
        lambda: e.run_stability_test([[math.nan]], 1),
        lambda: e.validate_deterministic_result([[0.0, math.inf]], 1),
    ):
        with pytest.raises(ValueError, match="^points contain NaN or infinite values$"):
            check()
    with pytest.raises(TypeError):
        e.run_stability_test(pts, 1, num_runs=-1)


def test_config_changes_after_construction_do_not_reach_the_engine(ph5ph6_config):
    c = ph5ph6_config(numerical_tolerance=1e-9)
    e = tc.PH5PH6Engine(c)
    c.numerical_tolerance = math.nan
    c.max_iterations = 0
    pts = cloud(2, 10, 2)
    assert e.validate_deterministic_result(pts, 1) is True
    # The shared default is untouched by engines built from it.
    assert tc.PH5PH6Config().numerical_tolerance == 1e-12
    assert tc.PH5PH6Engine().compute_persistence_cohomology(pts, 1) == e.compute_persistence_cohomology(pts, 1)
