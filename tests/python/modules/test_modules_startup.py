"""Exported symbols of the three extension modules and their kernel tables."""

import ctypes
import importlib
import shutil
import subprocess

import pytest

MODULES = ["tarsel_core", "kelvo_mapper", "kelvo_addons"]
SLOT_COUNT = 81


def _defined_dynamic_symbols(path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed, cannot read the dynamic symbol table")
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
    return symbols


@pytest.mark.parametrize("name", MODULES)
def test_only_entry_point_and_c_functions_of_kelvo_are_exported(name):
    module = importlib.import_module(name)
    symbols = _defined_dynamic_symbols(module.__file__)
    assert symbols.get(f"PyInit_{name}") == "T"
    assert symbols.get("kelvo_simd_assign_scalar") == "T"  # unmangled C symbol
    # The thread gate's process-wide state: unique symbols ("u"), which the
    # loader binds to one copy for all three modules.
    gate = {s: t for s, t in symbols.items() if s.startswith("_ZN5kelvo4core10gate_state13ProcessGateV1")}
    assert sorted(gate.values()) == ["u", "u"], gate
    leaked = sorted(s for s in symbols if (s.startswith("_ZN5kelvo") or s.startswith("_ZNK5kelvo")) and s not in gate)
    assert leaked == [], f"C++ symbols of kelvo exported by {name}: {leaked}"


def _table_of(name):
    module = importlib.import_module(name)
    lib = ctypes.CDLL(module.__file__)  # the already loaded module, same handle
    fill = lib.kelvo_simd_assign_scalar
    fill.argtypes = [ctypes.c_void_p]
    fill.restype = None
    table = (ctypes.c_void_p * SLOT_COUNT)()
    fill(ctypes.addressof(table))
    return list(table)


@pytest.mark.parametrize("name", MODULES)
def test_assign_scalar_fills_all_81_slots_of_a_caller_table(name):
    first = _table_of(name)
    assert all(first), "every slot must hold a kernel"
    assert _table_of(name) == first


def test_each_module_has_its_own_kernels():
    tables = [set(_table_of(name)) for name in MODULES]
    for i in range(len(tables)):
        for j in range(i + 1, len(tables)):
            assert not tables[i] & tables[j]
