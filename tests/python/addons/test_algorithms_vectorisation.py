"""kelvo_addons.algorithms diagram vectorisation against NumPy references
written here, the worked examples, and the Python surface (defaults, shapes,
records, reprs, errors)."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

alg = pytest.importorskip("kelvo_addons").algorithms

INF = math.inf
NAN = math.nan


def fn(name, dtype):
    return getattr(alg, name + ("_f32" if dtype == np.float32 else "_f64"))


# ---------------------------------------------------------------- references


def betti_ref(diagram, dtype):
    """Events (value, delta) in the NaN-safe (value, delta) order, grouped with
    the chained 1e-10 tolerance; NaN events form the last group."""
    d = np.asarray(diagram, dtype=dtype).reshape(-1, 2)
    fmax = float(np.finfo(dtype).max)
    events = [(float(b), 1) for b in d[:, 0]]
    events += [(float(x), -1) for x in d[:, 1] if abs(float(x)) <= fmax]
    events.sort(key=lambda e: (math.isnan(e[0]), 0.0 if math.isnan(e[0]) else e[0], e[1]))
    points, count = [], 0
    for i, (value, delta) in enumerate(events):
        if i > 0:
            prev = events[i - 1][0]
            new_group = (math.isnan(value) and not math.isnan(prev)) or value > prev + 1e-10
            if new_group:
                points.append((prev, count))
        count += delta
    if events:
        points.append((events[-1][0], count))
    return points


def usable(d, dtype):
    fmax = np.finfo(dtype).max
    with np.errstate(invalid="ignore"):
        return (np.abs(d[:, 1]) <= fmax) & (d[:, 1] > d[:, 0])


def image_ref(diagram, resolution, sigma, dtype):
    d = np.asarray(diagram, dtype=dtype).reshape(-1, 2)
    ok = usable(d, dtype)
    img = np.zeros((resolution, resolution))
    if not ok.any():
        return img, (0.0, 0.0, 0.0, 0.0)
    b = d[ok, 0]
    p = d[ok, 1] - b  # in the element type
    bounds = (float(b.min()), float(b.max()), float(p.min()), float(p.max()))
    rb = bounds[1] - bounds[0]
    rp = bounds[3] - bounds[2]
    rb = 1.0 if rb <= 0 else rb
    rp = 1.0 if rp <= 0 else rp
    steps = resolution - 1
    v = (b.astype(np.float64) - bounds[0]) / rb * steps
    w = (p.astype(np.float64) - bounds[2]) / rp * steps
    t, dc = 3.0 * sigma, -1.0 / (2.0 * sigma * sigma)
    grid = np.arange(resolution, dtype=np.float64)

    def factors(pos):
        lo = np.maximum(0.0, np.trunc(pos - t))[:, None]
        hi = np.minimum(float(steps), np.trunc(pos + t))[:, None]
        inside = (grid[None, :] >= lo) & (grid[None, :] <= hi)
        return np.where(inside, np.exp(dc * (grid[None, :] - pos[:, None]) ** 2), 0.0)

    img = factors(w).T @ factors(v)  # [k, j] = sum over pairs of row(k) * column(j)
    return img, bounds


def sample_count(rng, resolution):
    with np.errstate(all="ignore"):
        q = np.trunc(np.float64(rng) / np.float64(resolution))
    if math.isnan(q) or q < 100 or q > 2147483647:
        return 100
    return int(q)


def landscape_ref(diagram, levels, resolution, dtype):
    """The full tent table, sorted per sample (the obvious construction)."""
    d = np.asarray(diagram, dtype=dtype).reshape(-1, 2)
    ok = usable(d, dtype)
    if not ok.any():
        return [[] for _ in range(levels)], 0.0, 1.0
    b = d[ok, 0].astype(np.float64)
    e = d[ok, 1].astype(np.float64)
    x_min, x_max = float(d[ok, 0].min()), float(d[ok, 1].max())
    rng = x_max - x_min
    rng = 1.0 if rng <= 0 else rng
    s = sample_count(rng, resolution)
    x = np.arange(s, dtype=np.float64) * (rng / (s - 1)) + x_min
    m = ((b + e) / 2.0)[:, None]
    xb = x[None, :]
    tents = np.where(
        (b[:, None] <= xb) & (xb <= m), xb - b[:, None], np.where((m < xb) & (xb <= e[:, None]), e[:, None] - xb, 0.0)
    )
    tents[~(tents > 0)] = 0.0
    ordered = -np.sort(-tents, axis=0)
    rows = np.zeros((levels, s))
    top = min(levels, ordered.shape[0])
    rows[:top] = ordered[:top]
    return rows.tolist(), x_min, x_max


def random_diagram(rng, dtype):
    """Up to 40 pairs on a coarse grid (ties), with infinite deaths and pairs
    whose death is at or below the birth."""
    n = int(rng.integers(0, 40))
    births = rng.integers(0, 24, n) / 8.0
    deaths = births + rng.integers(-3, 16, n) / 8.0
    deaths[rng.random(n) < 0.15] = INF
    return np.c_[births, deaths].astype(dtype)


def assert_same_curve(got, want):
    assert len(got) == len(want)
    for (gv, gc), (wv, wc) in zip(got, want):
        assert type(gv) is float and type(gc) is int
        assert (math.isnan(gv) and math.isnan(wv)) or gv == wv
        assert gc == wc


# ----------------------------------------------------------------- worked examples

BETTI_CASES = [
    ([], []),
    ([(0, 1)], [(0, 1), (1, 0)]),
    ([(0, INF)], [(0, 1)]),
    ([(0, NAN)], [(0, 1)]),
    ([(0, 1), (1, 2)], [(0, 1), (1, 1), (2, 0)]),
    ([(2, 1)], [(1, -1), (2, 0)]),
    ([(0, 1), (NAN, INF)], [(0, 1), (1, 0), (NAN, 1)]),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("pairs,want", BETTI_CASES)
def test_betti_worked_examples(dtype, pairs, want):
    assert_same_curve(fn("compute_betti_curve", dtype)(np.array(pairs, dtype=dtype).reshape(-1, 2)), want)


def test_betti_chained_tolerance_and_max_dim():
    d = np.array([(0, INF), (0.6e-10, INF), (1.2e-10, INF)])
    for max_dim in (0, 5, -1):
        assert alg.compute_betti_curve_f64(d, max_dim=max_dim) == [(1.2e-10, 3)]


def test_image_worked_examples():
    im = alg.compute_persistence_image_f64(np.array([[1.0, 3.0]]), 3, 1.0)
    j, k = np.meshgrid(np.arange(3), np.arange(3))
    np.testing.assert_allclose(np.array(im.image), np.exp(-(j**2 + k**2) / 2.0), rtol=1e-15)
    assert (im.birth_min, im.birth_max, im.persistence_min, im.persistence_max) == (1, 1, 2, 2)
    one = alg.compute_persistence_image_f64(np.array([[0, 1], [2, 5], [3, 3]]), 1, 0.5)
    assert one.image == [[2.0]]
    zero = alg.compute_persistence_image_f64(np.array([[0, 1], [2, 5]]), 0)
    assert zero.image == [] and zero.birth_max == 2.0 and zero.persistence_max == 3.0
    nan = np.array(alg.compute_persistence_image_f64(np.array([[0, 1], [1, 3]]), 4, 0.0).image)
    assert np.isnan(nan[0, 0]) and np.isnan(nan[3, 3])
    nan[0, 0] = nan[3, 3] = 0
    assert (nan == 0).all()


def test_landscape_worked_examples():
    land = alg.compute_landscape_f64(np.array([[0.0, 2.0]]), 2, 0.01)
    x = np.arange(200) * (2.0 / 199) + 0.0
    assert land.landscape_levels[0] == np.maximum(0, np.minimum(x, 2 - x)).tolist()
    assert land.landscape_levels[1] == [0.0] * 200
    nested = alg.compute_landscape_f64(np.array([[0, 4], [1, 3]]), 2)
    x = np.arange(400) * (4.0 / 399)
    assert nested.landscape_levels[0] == np.maximum(0, np.minimum(x, 4 - x)).tolist()
    assert nested.landscape_levels[1] == np.maximum(0, np.minimum(x - 1, 3 - x)).tolist()
    for r in (0.0, -1.0, NAN):
        assert len(alg.compute_landscape_f64(np.array([[0, 2]]), 1, r).landscape_levels[0]) == 100
    shifted = alg.compute_landscape_f64(np.array([[1, INF], [0, 2]]))
    assert (shifted.x_min, shifted.x_max) == (0.0, 2.0)


# ----------------------------------------------------------- NumPy references


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_betti_matches_reference(dtype):
    rng = np.random.default_rng(11)
    for _ in range(300):
        d = random_diagram(rng, dtype)
        if len(d) and rng.random() < 0.2:
            d[rng.integers(0, len(d)), 0] = NAN
        assert_same_curve(fn("compute_betti_curve", dtype)(d), betti_ref(d, dtype))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_image_matches_reference(dtype):
    rng = np.random.default_rng(12)
    for _ in range(300):
        d = random_diagram(rng, dtype)
        res = int(rng.choice([1, 2, 5, 16]))
        sigma = float(rng.choice([0.1, 0.5, 1.0, 2.5]))
        im = fn("compute_persistence_image", dtype)(d, res, sigma)
        want, bounds = image_ref(d, res, sigma, dtype)
        np.testing.assert_allclose(np.array(im.image).reshape(res, res), want, rtol=1e-12, atol=1e-300)
        assert (im.birth_min, im.birth_max, im.persistence_min, im.persistence_max) == bounds


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_landscape_matches_reference(dtype):
    rng = np.random.default_rng(13)
    for _ in range(300):
        d = random_diagram(rng, dtype)
        levels = int(rng.integers(0, 6))
        resolution = float(rng.choice([0.01, 0.02, 0.005]))
        land = fn("compute_landscape", dtype)(d, levels, resolution)
        rows, x_min, x_max = landscape_ref(d, levels, resolution, dtype)
        assert (land.x_min, land.x_max, land.num_levels) == (x_min, x_max, levels)
        assert land.landscape_levels == rows


def test_float_and_double_agree_on_float_representable_input():
    rng = np.random.default_rng(14)
    for _ in range(100):
        d = random_diagram(rng, np.float64)
        assert alg.compute_betti_curve_f32(d) == alg.compute_betti_curve_f64(d)
        a, b = alg.compute_landscape_f32(d, 3), alg.compute_landscape_f64(d, 3)
        assert a.landscape_levels == b.landscape_levels and (a.x_min, a.x_max) == (b.x_min, b.x_max)
        a, b = alg.compute_persistence_image_f32(d, 8, 1.0), alg.compute_persistence_image_f64(d, 8, 1.0)
        assert a.image == b.image


# ---------------------------------------------------------------- memory and size


def test_landscape_memory_stays_small_for_many_pairs():
    """10^5 pairs on 10^4 samples: a pairs x samples table would need 8 GB."""
    code = textwrap.dedent("""
        import resource, numpy as np, kelvo_addons
        rng = np.random.default_rng(0)
        b = rng.random(100_000)
        d = np.c_[b, b + rng.random(100_000) * 0.01]
        d[0] = (0.0, 1.0)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        land = kelvo_addons.algorithms.compute_landscape_f64(d, 5, 1e-4)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert len(land.landscape_levels[0]) >= 10_000, len(land.landscape_levels[0])
        print((after - before) * 1024)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.strip()) < 200 * 2**20


def test_impossible_outputs_raise_before_allocating():
    d = np.array([[0.0, 1.0]])
    with pytest.raises(MemoryError):
        alg.compute_persistence_image_f64(d, 2**31 - 1)
    with pytest.raises(MemoryError):
        alg.compute_landscape_f64(d, 2**31 - 1, 0.01)

    # Negative sizes name the argument.
    for call, text in (
        (lambda: alg.compute_persistence_image_f64(d, -1), "resolution must not be negative, got -1"),
        (
            lambda: alg.compute_persistence_image_f32(np.zeros((0, 2)), resolution=-7),
            "resolution must not be negative, got -7",
        ),
        (lambda: alg.compute_landscape_f32(np.zeros((0, 2)), -1), "num_levels must not be negative, got -1"),
        (lambda: alg.compute_landscape_f64(d, num_levels=-2), "num_levels must not be negative, got -2"),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


# ------------------------------------------------------------------ Python surface


def test_registration_order_and_docstrings():
    names = [n for n in vars(alg) if not n.startswith("__")]
    assert names == [
        "pairwise_distances_f32",
        "pairwise_distances_f64",
        "knn_f32",
        "knn_f64",
        "PersistenceLandscape",
        "PersistenceImage",
        "compute_landscape_f32",
        "compute_landscape_f64",
        "compute_persistence_image_f32",
        "compute_persistence_image_f64",
        "compute_betti_curve_f32",
        "compute_betti_curve_f64",
    ]
    assert alg.__doc__ == "Distance metrics, KNN, persistence vectorization"
    for bits, width in (("32", "float32"), ("64", "float64")):
        for stem, text in (
            ("compute_landscape", "persistence landscape"),
            ("compute_persistence_image", "persistence image"),
            ("compute_betti_curve", "Betti curve"),
        ):
            doc = getattr(alg, f"{stem}_f{bits}").__doc__
            assert f"Compute {text} from a {width} diagram (Nx2 array)" in doc


def test_defaults_and_keywords():
    d = np.array([[0.0, 1.0], [0.5, 2.0]])
    land = alg.compute_landscape_f64(d)
    assert land.num_levels == 5 and len(land.landscape_levels) == 5 and len(land.landscape_levels[0]) == 200
    assert alg.compute_landscape_f64(diagram=d, num_levels=2, resolution=0.5).num_levels == 2
    im = alg.compute_persistence_image_f64(d)
    assert (im.resolution, im.sigma) == (64, 0.1) and len(im.image) == 64
    assert alg.compute_betti_curve_f64(diagram=d, max_dim=3) == alg.compute_betti_curve_f64(d)


def test_empty_and_misshapen_diagrams():
    empty = np.zeros((0, 2))
    land = alg.compute_landscape_f64(empty, 4)
    assert (land.x_min, land.x_max, land.num_levels, land.landscape_levels) == (0.0, 1.0, 4, [[], [], [], []])
    assert alg.compute_persistence_image_f32(empty, 3).image == [[0.0] * 3] * 3
    assert alg.compute_betti_curve_f32(empty) == []
    for bad in (np.array([1.0, 2.0]), np.zeros((3, 3)), np.zeros((2, 2, 2))):
        for f in (alg.compute_landscape_f64, alg.compute_persistence_image_f32, alg.compute_betti_curve_f64):
            with pytest.raises(ValueError, match=r"^diagram must be shape \(N, 2\)$"):
                f(bad)
    with pytest.raises(TypeError):
        alg.compute_betti_curve_f64("not an array")
    with pytest.raises(TypeError):
        alg.compute_landscape_f64(np.zeros((1, 2)), 2.0)
    with pytest.raises(TypeError):
        alg.compute_persistence_image_f64(np.zeros((1, 2)), 2**31)
    # A float64 diagram or a nested list is cast for the float32 variant.
    assert alg.compute_betti_curve_f32([[0.1, 0.3]]) == [(float(np.float32(0.1)), 1), (float(np.float32(0.3)), 0)]


def test_records_copy_and_repr():
    land = alg.PersistenceLandscape()
    assert repr(land) == "PersistenceLandscape(levels=0, x=[0.000000, 0.000000])"
    assert (land.landscape_levels, land.x_min, land.x_max, land.num_levels) == ([], 0.0, 0.0, 0)
    land.num_levels, land.x_min, land.x_max = 3, 0.5, 2
    assert repr(land) == "PersistenceLandscape(levels=3, x=[0.500000, 2.000000])"
    land.landscape_levels = [[1.0, 2.0], [3.0]]
    got = land.landscape_levels
    got[0][0] = 99.0
    got.append([])
    assert land.landscape_levels == [[1.0, 2.0], [3.0]]
    with pytest.raises(TypeError):
        land.num_levels = 1.5
    with pytest.raises(TypeError):
        land.num_levels = 2**31
    land.num_levels = -4
    assert repr(land).startswith("PersistenceLandscape(levels=-4,")

    im = alg.PersistenceImage()
    assert repr(im) == "PersistenceImage(res=0, sigma=0.000000)"
    im.resolution, im.sigma = 64, 0.1
    assert repr(im) == "PersistenceImage(res=64, sigma=0.100000)"
    im.sigma = INF
    assert repr(im) == "PersistenceImage(res=64, sigma=inf)"
    im.image = [[1, 2], [3, 4]]
    im.image[0][0] = 7.0
    assert im.image == [[1.0, 2.0], [3.0, 4.0]]
    with pytest.raises(TypeError):
        im.resolution = 2.0
    im.birth_min = 3  # ints are accepted by float fields
    assert im.birth_min == 3.0 and type(im.birth_min) is float
