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
