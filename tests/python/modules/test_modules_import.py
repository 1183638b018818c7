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
    pytest.importorskip("_xxsubinterpreters")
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


def test_version_gate_is_in_every_module():
    # The gate itself is unit-tested in C++; here: every module carries the
    # exact message text, so a mismatching interpreter gets it.
    for name in MODULES:
        path = importlib.import_module(name).__file__
        with open(path, "rb") as fh:
            blob = fh.read()
        assert b"Python version mismatch: module was compiled for Python " in blob
        assert b", but the interpreter version is incompatible: " in blob
