"""Enumerations and configuration classes of kelvo_mapper: classic enum
behaviour, assignment rules, precision separation, copying into computers."""

import pickle

import numpy as np
import pytest

import kelvo_mapper as km

# (enum class name, members in registration order with their values)
ENUMS = [
    ("DistanceMetricDistanceMatrixComputer", [("EUCLIDEAN", 0), ("MANHATTAN", 1), ("COSINE", 2), ("CHEBYSHEV", 3)]),
    ("KNNAlgorithmKNNComputer", [("BRUTE_FORCE", 0)]),
    ("KNNMetricKNNComputer", [("EUCLIDEAN", 0), ("MANHATTAN", 1), ("COSINE", 2)]),
]
ENUM_CASES = [(base + p, members) for base, members in ENUMS for p in "FD"]


@pytest.mark.parametrize("name,members", ENUM_CASES)
def test_enum_members_and_text_forms(name, members):
    cls = getattr(km, name)
    assert list(cls.__members__) == [m for m, _ in members]
    assert cls.__doc__.startswith("Members:")
    for member, value in members:
        e = getattr(cls, member)
        assert (e.value, int(e), e.__index__(), e.name) == (value, value, value, member)
        assert str(e) == f"{name}.{member}"
        assert repr(e) == f"<{name}.{member}: {value}>"
        assert cls(value) == e and hash(e) == hash(value)
        assert cls.__members__[member] == e


@pytest.mark.parametrize("name,members", ENUM_CASES)
def test_enum_equality_is_strict(name, members):
    cls = getattr(km, name)
    twin = getattr(km, name[:-1] + ("D" if name.endswith("F") else "F"))
    first = getattr(cls, members[0][0])
    assert first != 0 and not (first == 0)
    assert first != getattr(twin, members[0][0])
    assert first != "EUCLIDEAN" and first != None  # noqa: E711
    assert first == cls(members[0][1]) and not (first != cls(members[0][1]))
    with pytest.raises(TypeError):
        first < first  # noqa: B015
    with pytest.raises(TypeError):
        first + 1  # noqa: B018


@pytest.mark.parametrize("name,members", ENUM_CASES)
def test_enum_unnamed_values_range_and_pickling(name, members):
    cls = getattr(km, name)
    odd = cls(7)
    assert odd.value == 7 and odd.name == "???"
    assert all(odd != getattr(cls, m) for m, _ in members)
    assert cls(255).value == 255
    for bad in (256, -1, 1.0, "1", None):
        with pytest.raises(TypeError):
            cls(bad)
    for e in [getattr(cls, m) for m, _ in members] + [odd]:
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is cls and back == e and back.value == e.value
        assert e.__getstate__() == e.value


DIST_DEFAULTS = {"use_simd": True, "use_openmp": True, "block_size": 64}
KNN_DEFAULTS = {"k": 5, "use_openmp": True}


@pytest.mark.parametrize("p", "FD")
def test_configuration_defaults(p):
    dc = getattr(km, "DistanceConfigDistanceMatrixComputer" + p)()
    metric = getattr(km, "DistanceMetricDistanceMatrixComputer" + p)
    assert dc.metric == metric.EUCLIDEAN and type(dc.metric) is metric
    assert {k: getattr(dc, k) for k in DIST_DEFAULTS} == DIST_DEFAULTS
    kc = getattr(km, "KNNConfigKNNComputer" + p)()
    assert kc.algorithm == getattr(km, "KNNAlgorithmKNNComputer" + p).BRUTE_FORCE
    assert kc.metric == getattr(km, "KNNMetricKNNComputer" + p).EUCLIDEAN
    assert {k: getattr(kc, k) for k in KNN_DEFAULTS} == KNN_DEFAULTS
    # The four internal fields of the neighbour configuration are not exposed.
    for hidden in ("reserved1", "reserved2", "reserved3", "reserved4"):
        assert not hasattr(kc, hidden)


def _config_enum_fields():
    for p, q in (("F", "D"), ("D", "F")):
        yield (
            "DistanceConfigDistanceMatrixComputer" + p,
            "metric",
            "DistanceMetricDistanceMatrixComputer" + p,
            "DistanceMetricDistanceMatrixComputer" + q,
        )
        yield ("KNNConfigKNNComputer" + p, "metric", "KNNMetricKNNComputer" + p, "KNNMetricKNNComputer" + q)
        yield ("KNNConfigKNNComputer" + p, "algorithm", "KNNAlgorithmKNNComputer" + p, "KNNAlgorithmKNNComputer" + q)


@pytest.mark.parametrize("config_name,field,enum_name,twin_name", list(_config_enum_fields()))
def test_enum_fields_accept_only_their_own_enum(config_name, field, enum_name, twin_name):
    cfg = getattr(km, config_name)()
    enum, twin = getattr(km, enum_name), getattr(km, twin_name)
    before = getattr(cfg, field)
    for bad in (0, 1, None, "EUCLIDEAN", twin(0)):
        with pytest.raises(TypeError):
            setattr(cfg, field, bad)
        assert getattr(cfg, field) == before
    setattr(cfg, field, enum(1))
    assert getattr(cfg, field).value == 1
    setattr(cfg, field, enum(7))  # unnamed values are stored unchanged
    got = getattr(cfg, field)
    assert got.value == 7 and got.name == "???" and type(got) is enum
    # Reads are new instances: a value read earlier does not follow later writes.
    setattr(cfg, field, enum(0))
    assert got.value == 7


@pytest.mark.parametrize(
    "config_name,field",
    [
        ("DistanceConfigDistanceMatrixComputerF", "block_size"),
        ("DistanceConfigDistanceMatrixComputerD", "block_size"),
        ("KNNConfigKNNComputerF", "k"),
        ("KNNConfigKNNComputerD", "k"),
    ],
)
def test_count_fields_take_unsigned_64_bit_ints(config_name, field):
    cfg = getattr(km, config_name)()
    for good in (0, 1, 2**64 - 1, np.uint64(9)):
        setattr(cfg, field, good)
        assert getattr(cfg, field) == int(good)
    for bad in (-1, 2**64, 1.5, "3", None):
        with pytest.raises(TypeError):
            setattr(cfg, field, bad)
    assert getattr(cfg, field) == 9


def test_bool_fields_and_unknown_attributes():
    cfg = km.DistanceConfigDistanceMatrixComputerF()
    cfg.use_simd = False
    cfg.use_openmp = np.bool_(False)
    assert cfg.use_simd is False and cfg.use_openmp is False
    with pytest.raises(AttributeError):
        cfg.no_such_field = 1


@pytest.mark.parametrize(
    "computer,config",
    [
        ("DistanceMatrixComputerF", "DistanceConfigDistanceMatrixComputerD"),
        ("DistanceMatrixComputerD", "DistanceConfigDistanceMatrixComputerF"),
        ("KNNComputerF", "KNNConfigKNNComputerD"),
        ("KNNComputerD", "KNNConfigKNNComputerF"),
        ("KNNComputerF", "DistanceConfigDistanceMatrixComputerF"),
    ],
)
def test_computers_refuse_other_configurations(computer, config):
    with pytest.raises(TypeError):
        getattr(km, computer)(getattr(km, config)())
    with pytest.raises(TypeError):
        getattr(km, computer)(None)
    with pytest.raises(TypeError):
        getattr(km, computer)(config=5)


def test_objects_of_one_precision_are_refused_by_the_other():
    with pytest.raises(TypeError):
        km.DistanceMatrixComputerD.compute(km.DistanceMatrixComputerF(), np.zeros((2, 2)), 2, 2)
    with pytest.raises(TypeError):
        km.KNNComputerF.compute(km.KNNComputerD(), np.zeros((2, 2)), 2, 2)


@pytest.mark.parametrize("p", "FD")
def test_configuration_is_copied_into_the_computer(p):
    pts = np.random.default_rng(1).normal(size=(9, 3))
    dcfg = getattr(km, "DistanceConfigDistanceMatrixComputer" + p)()
    dm = getattr(km, "DistanceMatrixComputer" + p)(dcfg)
    before = dm.compute(pts, 9, 3)
    dcfg.metric = getattr(km, "DistanceMetricDistanceMatrixComputer" + p).MANHATTAN
    dcfg.use_simd = False
    dcfg.block_size = 2
    assert np.array_equal(dm.compute(pts, 9, 3), before)
    assert not np.array_equal(getattr(km, "DistanceMatrixComputer" + p)(dcfg).compute(pts, 9, 3), before)

    kcfg = getattr(km, "KNNConfigKNNComputer" + p)()
    knn = getattr(km, "KNNComputer" + p)(config=kcfg)
    kcfg.k = 1
    kcfg.metric = getattr(km, "KNNMetricKNNComputer" + p).COSINE
    res = knn.compute(pts, 9, 3)
    assert res.k == 5
    d, i = res.to_numpy()
    ref_d, ref_i = getattr(km, "KNNComputer" + p)().compute(pts, 9, 3).to_numpy()
    assert np.array_equal(d, ref_d) and np.array_equal(i, ref_i)


@pytest.mark.parametrize("p", "FD")
def test_default_configuration_argument_is_never_changed(p):
    # A computer made without a configuration behaves like one made from a
    # fresh default configuration, also after other computers were made.
    pts = np.random.default_rng(2).normal(size=(6, 2))
    cfg = getattr(km, "KNNConfigKNNComputer" + p)()
    cfg.k = 1
    getattr(km, "KNNComputer" + p)(cfg)
    assert getattr(km, "KNNComputer" + p)().compute(pts, 6, 2).k == 5
    plain = getattr(km, "DistanceMatrixComputer" + p)().compute(pts, 6, 2)
    fresh = getattr(km, "DistanceMatrixComputer" + p)(
        getattr(km, "DistanceConfigDistanceMatrixComputer" + p)()
    ).compute(pts, 6, 2)
    assert np.array_equal(plain, fresh)
