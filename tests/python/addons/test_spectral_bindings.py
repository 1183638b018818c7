"""kelvo_addons.spectral: the records, and the operators Python constructs empty."""

import pytest

from kelvo_addons import spectral


def test_registration_order_and_no_class_docstrings():
    names = [n for n in vars(spectral) if not n.startswith("_")]
    assert names == ["LaplacianConfig", "SpectralConfig", "Laplacian", "DiracOperator"]
    for cls in (spectral.LaplacianConfig, spectral.SpectralConfig, spectral.Laplacian, spectral.DiracOperator):
        assert cls.__doc__ in (None, "")
    lap = spectral.Laplacian()
    with pytest.raises(AttributeError):
        lap.extra = 1


def test_config_defaults_and_conversions():
    c = spectral.LaplacianConfig()
    assert (c.enable_gpu, c.threshold, c.prefer_tiled_kernels, c.max_gpu_memory_mb) == (False, 1000, True, 0)
    with pytest.raises(TypeError):
        c.threshold = -1
    with pytest.raises(TypeError):
        c.threshold = 1.5
    assert c.threshold == 1000
    s = spectral.SpectralConfig()
    assert (s.num_eigenpairs, s.convergence_tolerance, s.max_iterations, s.spectral_shift) == (50, 1e-8, 1000, 0.0)
    s.spectral_shift = 3
    assert s.spectral_shift == 3.0 and isinstance(s.spectral_shift, float)


def test_empty_laplacian_answers_dimension_out_of_range():
    lap = spectral.Laplacian()
    assert lap.size() == 0 and lap.max_dimension() == 0
    calls = [
        lambda: lap.get_laplacian(0),
        lambda: lap.get_up_laplacian(0),
        lambda: lap.get_down_laplacian(0),
        lambda: lap.get_hodge_laplacian(0),
        lambda: lap.eigenvalues(0),
        lambda: lap.eigenvectors(0, 3),
        lambda: lap.spectrum(-1),
        lambda: lap.compute_embedding(0),
        lambda: lap.compute_diffusion_map(),
        lambda: lap.heat_kernel(0, 0.5),
        lambda: lap.heat_flow([1.0, 2.0], 0, 0.5),
        lambda: lap.compute_spectral_gap(0),
        lambda: lap.compute_cheeger_constants(),
        lambda: lap.compute_morse_index(0),
        lambda: lap.eigenvalues(dimension=0, k=3),
    ]
    for call in calls:
        with pytest.raises(IndexError, match="^Dimension out of range$"):
            call()


@pytest.mark.parametrize(
    "call",
    [
        lambda lap: lap.eigenvalues(0, -1),
        lambda lap: lap.eigenvalues(0.5),
        lambda lap: lap.get_laplacian(2**31),
        lambda lap: lap.heat_flow("ab", 0, 1.0),
        lambda lap: lap.compute_embedding(0, target_dim=-2),
    ],
)
def test_conversion_errors_come_before_the_library(call):
    with pytest.raises(TypeError):
        call(spectral.Laplacian())


def test_empty_dirac_operator_returns_fresh_empty_results():
    d = spectral.DiracOperator()
    for name in ("get_dirac", "get_dirac_squared", "get_spinor_laplacian", "get_chirality_operator"):
        assert getattr(d, name)() == []
    assert d.eigenvalues() == [] and d.eigenvalues(k=5) == [] and d.eigenvectors() == []
    assert d.eigenvectors(5) == []
    assert d.compute_atiyah_singer_index() == 0
    assert d.compute_analytical_index() == [0] and d.compute_topological_index() == [0]
    first = d.eigenvalues()
    first.append(1.0)
    assert d.eigenvalues() == []
    with pytest.raises(TypeError):
        d.eigenvalues(-1)


def test_docstrings_and_argument_names():
    import re

    doc = spectral.Laplacian.heat_flow.__doc__
    assert re.match(r"heat_flow\(self: \S+, initial: .*, dimension: .*, t: .*\)", doc)
    assert "Compute the heat flow of an initial state" in doc
    assert re.search(r"target_dim: [^=]* = 2\)", spectral.Laplacian.compute_embedding.__doc__)
    assert re.search(r"k: [^=]* = 0\)", spectral.DiracOperator.eigenvalues.__doc__)
    assert "Create an empty Dirac operator" in spectral.DiracOperator.__init__.__doc__
    with pytest.raises(IndexError):
        spectral.Laplacian().compute_embedding(dimension=0, target_dim=3)
    with pytest.raises(IndexError):
        spectral.Laplacian().heat_flow(initial=[1.0], dimension=0, t=0.5)
