"""DiagramConv1DF / DiagramConv1DD of kelvo_mapper.

The forward results are checked against a NumPy model that rebuilds the
layer's initial weights from the size hash (MT19937 raw words, 53-bit canonical
doubles) and convolves with the same order of operations.
"""

import numpy as np
import pytest

import kelvo_mapper as km

PRECISIONS = [
    pytest.param(km.DiagramConv1DF, km.DiagramConvConfigDiagramConv1DF, np.float32, id="F"),
    pytest.param(km.DiagramConv1DD, km.DiagramConvConfigDiagramConv1DD, np.float64, id="D"),
]


def make_config(config_cls, in_ch=1, out_ch=1, kernel=5, stride=1, gate=True):
    c = config_cls()
    c.in_channels, c.out_channels, c.kernel_size = in_ch, out_ch, kernel
    c.stride, c.use_persistence_weighting = stride, gate
    return c


def mt19937_words(seed, count):
    # RandomState seeds MT19937 with the standard initialisation; a full-range
    # uint32 draw returns the raw tempered words.
    return np.random.RandomState(seed).randint(0, 2**32, size=count, dtype=np.uint32)


def test_reference_generator_is_standard_mt19937():
    # The 10000th output of MT19937 with the default seed 5489.
    assert mt19937_words(5489, 10000)[-1] == 4123659995


def initial_weights(in_ch, out_ch, kernel, dtype):
    seed = ((out_ch * 19349663) ^ (in_ch * 73856093) ^ (kernel * 83492791)) & 0xFFFFFFFF
    n = 2 * in_ch * out_ch * kernel
    words = mt19937_words(seed, 2 * n).astype(np.float64)
    u = (words[0::2] + words[1::2] * 2.0**32) / 2.0**64
    v = np.minimum(u, np.nextafter(1.0, 0.0)) * 2.0 - 1.0
    q = 2.0 / ((2.0 * in_ch) * kernel)
    if dtype == np.float32:
        return v.astype(np.float32) * np.sqrt(np.float32(q))
    return v * np.sqrt(q)


def reference_forward(diagram, features, batch, n, in_ch, out_ch, kernel, gate, dtype):
    """(conv + bias 0) * gate, summed over input channels then taps like the layer."""
    w = initial_weights(in_ch, out_ch, kernel, dtype)[: out_ch * in_ch * kernel].reshape(out_ch, in_ch, kernel)
    x = np.asarray(features, dtype=dtype).reshape(batch, in_ch, n)
    h = kernel // 2
    xp = np.zeros((batch, in_ch, n + kernel - 1), dtype=dtype)
    xp[:, :, h : h + n] = x
    acc = np.zeros((batch, out_ch, n), dtype=dtype)
    for i in range(in_ch):
        for j in range(kernel):
            acc = acc + w[None, :, i, j, None] * xp[:, None, i, j : j + n]
    acc = acc + dtype(0)
    if gate:
        d = np.asarray(diagram, dtype=dtype).reshape(batch, n, 3)
        pers = d[:, :, 1] - d[:, :, 0]
        g = np.where(pers > 0, np.log1p(np.maximum(pers, 0)), dtype(1)).astype(dtype)
        acc = acc * g[:, None, :]
    return acc.reshape(batch, out_ch * n)


def random_batch(rng, batch, n, in_ch, dtype):
    birth = rng.uniform(0, 2, size=(batch, n))
    death = birth + rng.uniform(-0.5, 2, size=(batch, n))
    diagram = np.stack([birth, death, np.zeros_like(birth)], axis=-1).astype(dtype)
    features = rng.normal(size=(batch, in_ch, n)).astype(dtype)
    return diagram, features


@pytest.mark.parametrize("layer_cls,config_cls,dtype", PRECISIONS)
def test_config_defaults_and_properties(layer_cls, config_cls, dtype):
    c = config_cls()
    assert (c.in_channels, c.out_channels, c.kernel_size, c.stride, c.use_persistence_weighting) == (1, 1, 5, 1, True)
    c.in_channels = 0  # stored unvalidated
    assert c.in_channels == 0
    with pytest.raises(ValueError, match="^DiagramConv1D::DiagramConv1D: channels and kernel_size must be positive$"):
        layer_cls(c)
    for bad in (2**31, -(2**31) - 1, 1.5, "3"):
        with pytest.raises(TypeError):
            c.kernel_size = bad
        assert c.kernel_size == 5
    c.kernel_size = 2**31 - 1
    assert c.kernel_size == 2**31 - 1


def test_precisions_are_distinct_classes():
    assert km.DiagramConvConfigDiagramConv1DF is not km.DiagramConvConfigDiagramConv1DD
    with pytest.raises(TypeError):
        km.DiagramConv1DD(km.DiagramConvConfigDiagramConv1DF())
    with pytest.raises(TypeError):
        km.DiagramConv1DF(km.DiagramConvConfigDiagramConv1DD())
    with pytest.raises(RuntimeError, match="^$"):
        km.DiagramConv1DF(None)
    assert not hasattr(km.DiagramConv1DF(), "weights")


@pytest.mark.parametrize("layer_cls,config_cls,dtype", PRECISIONS)
@pytest.mark.parametrize(
    "batch,n,in_ch,out_ch,kernel",
    [(2, 4, 1, 3, 5), (1, 9, 2, 1, 4), (3, 1, 3, 2, 5), (2, 17, 4, 5, 1), (1, 40, 8, 16, 5)],
)
@pytest.mark.parametrize("gate", [True, False])
def test_forward_matches_numpy_model(layer_cls, config_cls, dtype, batch, n, in_ch, out_ch, kernel, gate):
    rng = np.random.default_rng(batch * 1000 + n)
    diagram, features = random_batch(rng, batch, n, in_ch, dtype)
    layer = layer_cls(make_config(config_cls, in_ch, out_ch, kernel, gate=gate))
    out = layer.forward(diagram, features, batch, n)
    assert out.dtype == dtype and out.shape == (batch, out_ch * n) and out.flags.c_contiguous
    ref = reference_forward(diagram, features, batch, n, in_ch, out_ch, kernel, gate, dtype)
    if gate:
        np.testing.assert_allclose(out, ref, rtol=1e-6 if dtype == np.float32 else 1e-14, atol=0)
    else:
        np.testing.assert_array_equal(out, ref)


@pytest.mark.parametrize("layer_cls,config_cls,dtype", PRECISIONS)
def test_forward_layout_and_conversion(layer_cls, config_cls, dtype):
    rng = np.random.default_rng(5)
    diagram, features = random_batch(rng, 2, 4, 1, dtype)
    layer = layer_cls(make_config(config_cls, 1, 3, 5))
    flat = layer.forward(diagram.reshape(-1), features.reshape(-1), 2, 4)
    assert flat.shape == (2, 12)
    np.testing.assert_array_equal(flat, layer.forward(diagram, features, 2, 4))
    # Row b holds output channels 0, 1, 2 of item b, four values each: item 1
    # alone gives row 1.
    alone = layer.forward(diagram[1], features[1], 1, 4)
    np.testing.assert_array_equal(alone[0], flat[1])
    # Other dtypes, Fortran order, strided views and lists are converted.
    np.testing.assert_array_equal(layer.forward(diagram.astype(np.float64), features.tolist(), 2, 4), flat)
    strided = np.zeros((2, 8, 3), dtype=dtype)
    strided[:, ::2] = diagram
    np.testing.assert_array_equal(layer.forward(strided[:, ::2], np.asfortranarray(features), 2, 4), flat)
    # One item and one output channel: shape (1, n_pairs); no pairs: (batch, 0).
    one = layer_cls(make_config(config_cls, 1, 1, 3))
    assert one.forward(diagram[0], features[0], 1, 4).shape == (1, 4)
    empty = one.forward(np.zeros(0, dtype), np.zeros(0, dtype), 3, 0)
    assert empty.shape == (3, 0) and empty.dtype == dtype
    # Row counts no array can have, even without columns (NumPy's own limit).
    size = np.dtype(dtype).itemsize
    for batch in (2**64 - 1, 2**63 // size):
        with pytest.raises(ValueError) as info:
            one.forward(np.zeros(0, dtype), np.zeros(0, dtype), batch, 0)
        assert str(info.value) == (
            f"batch_size: the result of shape ({batch}, 0) with {size}-byte elements "
            "exceeds the largest possible array"
        )
        with pytest.raises(ValueError):
            np.empty((min(batch, 2**63 - 1), 0), dtype)
    assert one.forward(np.zeros(0, dtype), np.zeros(0, dtype), 2**63 // size - 1, 0).shape == (2**63 // size - 1, 0)


def test_float64_input_to_float_layer_is_rounded_first():
    rng = np.random.default_rng(9)
    diagram, features = random_batch(rng, 2, 6, 2, np.float64)
    layer = km.DiagramConv1DF(make_config(km.DiagramConvConfigDiagramConv1DF, 2, 2, 3))
    out = layer.forward(diagram, features, 2, 6)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, layer.forward(diagram.astype(np.float32), features.astype(np.float32), 2, 6))


@pytest.mark.parametrize("layer_cls,config_cls,dtype", PRECISIONS)
def test_default_layer_and_config_copy(layer_cls, config_cls, dtype):
    rng = np.random.default_rng(1)
    diagram, features = random_batch(rng, 2, 7, 1, dtype)
    config = config_cls()
    a, b = layer_cls(), layer_cls(config)
    config.kernel_size, config.use_persistence_weighting = 3, False
    out = a.forward(diagram, features, 2, 7)
    np.testing.assert_array_equal(out, b.forward(diagram, features, 2, 7))
    np.testing.assert_allclose(
        out,
        reference_forward(diagram, features, 2, 7, 1, 1, 5, True, dtype),
        rtol=1e-6 if dtype == np.float32 else 1e-14,
    )


NAN = float("nan")
INF = float("inf")


def forward_error_cases(dtype):
    good_d = np.ones((2, 4, 3), dtype)
    good_f = np.ones(8, dtype)
    nan_d = good_d.copy()
    nan_d[1, 3, 2] = NAN
    inf_d = good_d.copy()
    inf_d[0, 0, 1] = -INF
    nan_f = good_f.copy()
    nan_f[5] = NAN
    big = np.float32(2.0**62) if dtype == np.float32 else 2.0**510
    return [
        # label, diagram, features, batch, n_pairs, exception, message
        ("batch 0 whatever the arrays", nan_d, np.zeros(3), 0, 4, ValueError, "batch_size must be positive"),
        ("shape overflow at times 3", good_d, good_f, 2**62, 2, ValueError, "diagram shape overflows size_t"),
        ("shape overflow at batch times pairs", good_d, good_f, 2**63, 2, ValueError, "diagram shape overflows size_t"),
        (
            "23 diagram values",
            good_d.reshape(-1)[:23],
            good_f,
            2,
            4,
            ValueError,
            "diagram size does not match expected layout",
        ),
        (
            "25 diagram values",
            np.ones(25, dtype),
            good_f,
            2,
            4,
            ValueError,
            "diagram size does not match expected layout",
        ),
        ("NaN in the diagram", nan_d, good_f, 2, 4, ValueError, "diagram must contain only finite values"),
        ("infinity in the diagram", inf_d, nan_f, 2, 4, ValueError, "diagram must contain only finite values"),
        (
            "NaN feature, before the library's size test",
            good_d,
            nan_f[:7],
            2,
            4,
            ValueError,
            "features must contain only finite values",
        ),
        ("NaN feature", good_d, nan_f, 2, 4, ValueError, "features must contain only finite values"),
        (
            "feature count, from the library",
            good_d,
            good_f[:7],
            2,
            4,
            ValueError,
            "DiagramConv1D::forward: feature size mismatch; expected 8, got 7",
        ),
        (
            "unsafe magnitude, from the library",
            good_d,
            np.full(8, big, dtype),
            2,
            4,
            ValueError,
            "DiagramConv1D::forward: features contains non-finite or unsafe values",
        ),
        (
            "unsafe diagram value, from the library",
            np.full((2, 4, 3), big, dtype),
            good_f,
            2,
            4,
            ValueError,
            "DiagramConv1D::forward: diagram contains non-finite or unsafe values",
        ),
        ("ragged list", [[1, 2], [3]], good_f, 2, 4, TypeError, None),
        ("negative count", good_d, good_f, -2, 4, TypeError, None),
        ("float count", good_d, good_f, 2.0, 4, TypeError, None),
    ]


@pytest.mark.parametrize("layer_cls,config_cls,dtype", PRECISIONS)
def test_forward_errors_in_order(layer_cls, config_cls, dtype):
    layer = layer_cls()
    for label, d, f, batch, n, exc, message in forward_error_cases(dtype):
        with pytest.raises(exc) as info:
            layer.forward(d, f, batch, n)
        if message is not None:
            assert str(info.value) == message, label
