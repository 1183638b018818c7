"""Builders shared by the tarsel_core tests, as fixtures: each returns a
function that makes a fresh options or configuration object with the given
fields set, but for `diagnostics_keys`, the diagnostics dict's keys in
their fixed order."""

import pytest

import tarsel_core as tc


def _build(cls, fields):
    obj = cls()
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


@pytest.fixture
def persistence_options():
    """persistence_options(**fields) -> tc.PersistenceOptions"""
    return lambda **fields: _build(tc.PersistenceOptions, fields)


@pytest.fixture
def ph5ph6_config():
    """ph5ph6_config(**fields) -> tc.PH5PH6Config"""
    return lambda **fields: _build(tc.PH5PH6Config, fields)


@pytest.fixture
def diagnostics_keys():
    """The keys of a result's "diagnostics" dict, in their fixed order."""
    return [
        "elapsed_ms",
        "operations",
        "pairs",
        "memory_bytes",
        "backend",
        "mode",
        "approximation_applied",
        "approximation_tolerance",
    ]
