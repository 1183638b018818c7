"""Every function of kelvo_addons that takes a path refuses one holding a NUL
byte the way Python's own open does, before it touches any file: the system
calls would stop at the NUL and write or read another file."""

import os

import numpy as np
import pytest

import kelvo_addons
from kelvo_addons import npy
from kelvo_addons import serialization as s

OLD = np.arange(3.0)


def path_calls(cut):
    manager = s.SerializationManager.instance()
    return [
        ("save_numpy_to_npy", lambda: npy.save_numpy_to_npy(cut, np.ones(2))),
        ("save_npy", lambda: npy.save_npy(cut, npy.NpyArray())),
        ("load_npy", lambda: npy.load_npy(cut)),
        ("load_npy_to_numpy", lambda: npy.load_npy_to_numpy(cut)),
        ("SerializationManager.save_to_file", lambda: manager.save_to_file(cut, "nul.path", b"data", s.FLATBUFFERS)),
        ("SerializationManager.load_from_file", lambda: manager.load_from_file(cut, "nul.path", s.FLATBUFFERS)),
    ]


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_nul_in_a_path_is_refused_like_open_does(tmp_path, as_bytes):
    good = tmp_path / "good.npy"
    cut = str(good) + "\x00.bak"
    with pytest.raises(ValueError) as python_says:
        open(cut, "wb")
    if as_bytes:
        cut = os.fsencode(cut)
    for name, call in path_calls(cut):
        np.save(good, OLD)
        before = good.read_bytes()
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == str(python_says.value) == "embedded null byte", name
        assert good.read_bytes() == before, name
        assert os.listdir(tmp_path) == ["good.npy"], name


def test_every_path_argument_is_covered():
    # The functions above are all the module's functions with a path argument.
    found = set()
    for sub in ("npy", "serialization"):
        module = getattr(kelvo_addons, sub)
        for name, obj in vars(module).items():
            members = [(f"{name}.{m}", f) for m, f in vars(obj).items() if callable(f)] if isinstance(obj, type) else []
            for qual, fn in [(name, obj)] + members:
                if "path:" in (getattr(fn, "__doc__", "") or "").split("\n")[0]:
                    found.add(qual)
    assert found == {name for name, _ in path_calls("x")}
