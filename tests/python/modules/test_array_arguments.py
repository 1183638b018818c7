"""None where an array is expected is no array: every array argument of the
modules refuses it with TypeError (NumPy alone would turn None into an array
holding NaN and the call would go on with that as data).  A conversion that
runs out of memory is no mismatch: its MemoryError reaches the caller."""

import importlib
import inspect
import re

import numpy as np
import pytest

import kelvo_addons
import kelvo_mapper

MODULES = ("kelvo_addons", "kelvo_mapper", "tarsel_core")
# tarsel_core takes its point clouds as plain objects and converts them itself.
POINTS_PARAM = ("points", "object")
SIGNATURE = re.compile(r"^\w+\((.*)\) -> ")
INCOMPATIBLE = "incompatible function arguments"


def split_params(text):
    params, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            params.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        params.append(cur.strip())
    return [(p.partition(":")[0].strip(), p.partition(":")[2].split("=")[0].strip()) for p in params]


def sample(tp):
    """A value of the declared type that matches it, or None when unknown."""
    if "ArrayLike" in tp:
        return np.ones((4, 2))
    if tp.startswith("typing.SupportsInt"):
        return 2
    if tp.startswith("typing.SupportsFloat"):
        return 0.5
    return {"bool": False, "str": "x"}.get(tp)


def takes_array(name, tp):
    return "ArrayLike" in tp or (name, tp) == POINTS_PARAM


def array_callables(with_points=False):
    """(name, callable, parameters without self) for every function and method
    whose signature takes a NumPy array-like (and, with `with_points`, the
    point clouds of tarsel_core)."""
    out, seen = [], set()

    def walk(module, prefix):
        for name in sorted(dir(module)):
            obj = getattr(module, name)
            if name.startswith("__") or id(obj) in seen:
                continue
            seen.add(id(obj))
            if inspect.ismodule(obj):
                walk(obj, prefix + name + ".")
                continue
            members = [(name, obj, None)]
            if isinstance(obj, type):
                members = [(f"{name}.{m}", f, obj) for m, f in vars(obj).items() if callable(f) and m != "__init__"]
            for qual, fn, owner in members:
                first = (getattr(fn, "__doc__", None) or "").split("\n")[0]
                match = SIGNATURE.match(first)
                params = split_params(match.group(1)) if match else []
                if any("ArrayLike" in tp or (with_points and (n, tp) == POINTS_PARAM) for n, tp in params):
                    if owner is not None:
                        params = params[1:]
                        fn = getattr(owner(), fn.__name__)
                    out.append((prefix + qual, fn, params))

    for module in MODULES:
        walk(importlib.import_module(module), module + ".")
    return out


def test_none_for_any_array_argument_is_a_type_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # save_numpy_to_npy writes its sample file here
    callables = array_callables()
    checked = []
    for name, fn, params in callables:
        args = [sample(tp) for _, tp in params]
        if any(a is None for a in args):
            continue
        for i, (_, tp) in enumerate(params):
            if "ArrayLike" not in tp:
                continue
            # With an array the arguments match (whatever the call then says)...
            try:
                fn(*args)
            except TypeError as e:
                assert INCOMPATIBLE not in str(e), (name, str(e))
            except Exception:  # noqa: BLE001 - checks of the values are not at issue here
                pass
            # ... with None in the array's place they do not.
            with pytest.raises(TypeError, match=INCOMPATIBLE):
                fn(*args[:i], None, *args[i + 1 :])
            checked.append(f"{name}#{i}")
    # Every function of the list is among them.
    for name in (
        "kelvo_addons.npy.save_numpy_to_npy#1",
        "kelvo_addons.simd_nn.relu#0",
        "kelvo_addons.algorithms.knn_f32#0",
        "kelvo_addons.filtration.batch_filter_values#0",
        "kelvo_mapper.pairwise_distances#0",
        "kelvo_mapper.DistanceMatrixComputerF.compute_pairwise#2",
        "kelvo_mapper.DiagramConv1DD.forward#1",
    ):
        assert name in checked, sorted(checked)


def test_none_is_not_saved_as_data(tmp_path):
    path = tmp_path / "n.npy"
    with pytest.raises(TypeError):
        kelvo_addons.npy.save_numpy_to_npy(str(path), None)
    assert not path.exists()
    with pytest.raises(TypeError):
        kelvo_addons.simd_nn.relu(None)
    with pytest.raises(TypeError):
        kelvo_mapper.pairwise_distances(None, 1, 1)
    # Other objects NumPy turns into arrays are still taken.
    np.testing.assert_array_equal(kelvo_addons.simd_nn.relu([1.0, -2.0]), [1.0, 0.0])
    kelvo_addons.npy.save_numpy_to_npy(str(path), 2.5)
    assert np.load(path) == 2.5


def new_record(tp):
    """A default-constructed object of a bound record type named module.Class,
    or None."""
    module, _, cls = tp.rpartition(".")
    if module not in MODULES or not cls.isidentifier():
        return None
    try:
        return getattr(importlib.import_module(module), cls)()
    except Exception:  # noqa: BLE001 - not constructible without arguments
        return None


def overcommits_always():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


class LazyArray:
    """An array-like that materialises its values only when asked (as lazily
    evaluated arrays do) and runs out of memory doing so."""

    def __array__(self, dtype=None, copy=None):
        raise MemoryError("materialising the lazy array")


def zero_stride_view():
    # 2^40 x 2 elements over a single float: converting it means copying
    # 16 TiB (8 TiB as float32), which no machine here can allocate.
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**40, 2), strides=(0, 0))


MEMORY_FIXTURES = {
    "lazy array-like": LazyArray,
    # Where the system promises any amount of memory, NumPy's 16 TiB copy
    # would really be written: only the lazy array-like runs there.
    "zero-stride view": None if overcommits_always() else zero_stride_view,
}


@pytest.mark.parametrize("fixture", sorted(MEMORY_FIXTURES))
def test_memory_error_of_any_array_conversion_reaches_the_caller(fixture, tmp_path, monkeypatch):
    make = MEMORY_FIXTURES[fixture]
    if make is None:
        pytest.skip("vm.overcommit_memory is 1: a 16 TiB copy would be attempted for real")
    monkeypatch.chdir(tmp_path)  # save_numpy_to_npy's path argument names a file here
    bad = make()
    checked = []
    for name, fn, params in array_callables(with_points=True):
        args = [sample(tp) if sample(tp) is not None else new_record(tp) for _, tp in params]
        for i, (pname, tp) in enumerate(params):
            if not takes_array(pname, tp):
                continue
            if (pname, tp) == POINTS_PARAM:
                args[i] = np.ones((4, 2))
            if any(a is None for j, a in enumerate(args) if j != i):
                continue
            with pytest.raises(MemoryError):
                fn(*args[:i], bad, *args[i + 1 :])
            checked.append(f"{name}#{i}")
    for name in (
        "kelvo_addons.simd_nn.relu#0",
        "kelvo_addons.algorithms.knn_f64#0",
        "kelvo_addons.algorithms.pairwise_distances_f64#0",
        "kelvo_addons.filtration.batch_filter_values#0",
        "kelvo_addons.filtration.sort_pairs_by_birth#0",
        "kelvo_addons.algorithms.compute_landscape_f64#0",
        "kelvo_addons.npy.save_numpy_to_npy#1",
        "kelvo_mapper.pairwise_distances#0",
        "kelvo_mapper.KNNComputerD.compute_query#2",
        "tarsel_core.compute_persistence#0",
        "tarsel_core.PH5PH6Engine.run_stability_test#0",
    ):
        assert name in checked, sorted(checked)
    assert not list(tmp_path.iterdir())
