"""kelvo_addons.serialization: VersionNegotiationResult and VersionNegotiator."""

import pytest

from kelvo_addons import serialization as s

V = s.SchemaVersion


def schema(name, version, lo, hi):
    m = s.SchemaMetadata()
    m.schema_name, m.version = name, V(*version)
    m.min_compatible_version, m.max_compatible_version = V(*lo), V(*hi)
    return m


def test_result_records():
    r = s.VersionNegotiationResult()
    assert (
        r.success,
        r.negotiated_version.to_string(),
        r.error_message,
        r.requires_conversion,
        r.conversion_strategy,
    ) == (False, "1.0.0", "", False, "")
    assert repr(r) == "VersionNegotiationResult(error: )"
    ok = s.VersionNegotiationResult.success_result(V(1, 2, 0))
    assert repr(ok) == "VersionNegotiationResult(success, v1.2.0)"
    assert not ok.requires_conversion and ok.conversion_strategy == ""
    err = s.VersionNegotiationResult.error_result("boom")
    assert repr(err) == "VersionNegotiationResult(error: boom)" and err.negotiated_version.to_string() == "1.0.0"
    err.success = True
    assert repr(err) == "VersionNegotiationResult(success, v1.0.0)"
    assert s.VersionNegotiationResult.success_result(V(), None).requires_conversion is False
    assert s.VersionNegotiationResult.success_result(V(), 2, "x").requires_conversion is True
    with pytest.raises(TypeError):
        s.VersionNegotiationResult.success_result(V(), "yes")
    with pytest.raises(TypeError):
        s.VersionNegotiationResult.success_result(None)


SIMPLE = [  # schema 1.5.0, range 1.2.0..1.5.0
    ((1, 3, 0), True, (1, 3, 0), False, ""),
    ((1, 1, 0), True, (1, 5, 0), True, "use_latest_compatible"),
    ((1, 5, 3), True, (1, 5, 0), True, "use_latest_compatible"),
    ((1, 7, 0), False, (1, 0, 0), False, ""),
    ((2, 0, 0), False, (1, 0, 0), False, ""),
]


@pytest.mark.parametrize("requested,success,version,conversion,strategy", SIMPLE)
def test_negotiate_simple(requested, success, version, conversion, strategy):
    n = s.VersionNegotiator()
    n.register_schema(schema("t", (1, 5, 0), (1, 2, 0), (1, 5, 0)))
    r = n.negotiate_version_simple("t", V(*requested))
    assert r.success == success
    assert (r.negotiated_version.major, r.negotiated_version.minor, r.negotiated_version.patch) == version
    assert r.requires_conversion == conversion and r.conversion_strategy == strategy
    if not success:
        assert r.error_message == f"Requested version {V(*requested).to_string()} is not compatible with schema t"
    assert n.negotiate_version_simple("nope", V()).error_message == "Schema not found: nope"


LIST = [  # schema 1.5.0, range 1.2.0..1.5.0, requested, list
    ((1, 3, 0), [(1, 2, 0), (1, 3, 0)], "ok", (1, 3, 0)),
    ((1, 1, 0), [(1, 1, 0), (1, 3, 0)], "Requested version 1.1.0 is not compatible with schema t", None),
    ((1, 3, 0), [], "No compatible version found for schema t", None),
    ((1, 3, 0), [(1, 1, 0), (2, 3, 0)], "No compatible version found for schema t", None),
    ((1, 3, 0), [(1, 5, 0), (1, 4, 1), (1, 4, 0)], "upgrade", (1, 4, 0)),
]


@pytest.mark.parametrize("requested,listed,outcome,version", LIST)
def test_negotiate_list(requested, listed, outcome, version):
    n = s.VersionNegotiator()
    n.register_schema(schema("t", (1, 5, 0), (1, 2, 0), (1, 5, 0)))
    for container in (list, tuple, lambda xs: (x for x in xs)):
        r = n.negotiate_version("t", V(*requested), container([V(*x) for x in listed]))
        if outcome in ("ok", "upgrade"):
            assert r.success
            assert r.negotiated_version.to_string() == V(*version).to_string()
            assert r.requires_conversion == (outcome == "upgrade")
            assert r.conversion_strategy == ("upgrade_minor_version" if outcome == "upgrade" else "")
        else:
            assert not r.success and r.error_message == outcome


def test_registry():
    n = s.VersionNegotiator()
    first = schema("dup", (1, 0, 0), (1, 0, 0), (1, 9, 0))
    n.register_schema(metadata=first)
    second = schema("dup", (1, 0, 0), (1, 0, 0), (1, 9, 0))
    second.description = "second"
    n.register_schema(second)
    second.description = "changed"
    assert n.get_registered_schemas() == ["dup"]
    assert n.get_schema_metadata("dup").description == "second"
    assert n.get_schema_metadata("missing").schema_name == "default"
    assert n.are_versions_compatible("dup", V(1, 1, 0), V(1, 8, 0))
    assert not n.are_versions_compatible("dup", V(1, 1, 0), V(1, 9, 1))
    assert n.are_versions_compatible("missing", V(1, 4, 0), V(1, 2, 0))
    assert not n.are_versions_compatible("missing", V(1, 2, 0), V(1, 4, 0))

    n.register_schema(schema("c", (1, 3, 2), (1, 0, 1), (1, 3, 5)))
    assert [v.to_string() for v in n.get_supported_versions("c")] == ["1.0.0", "1.1.0", "1.2.0", "1.3.0"]
    n.register_schema(schema("c", (1, 3, 2), (0, 9, 0), (1, 3, 0)))
    assert n.get_supported_versions("c") == []
    n.register_schema(schema("w", (1, 0, 0), (1, 0, 0), (1, 1000, 0)))
    assert len(n.get_supported_versions("w")) == 1001
    n.register_schema(schema("w", (1, 0, 0), (1, 0, 0), (1, 1001, 0)))
    assert n.get_supported_versions("w") == []
    n.unregister_schema("missing")
    n.unregister_schema("dup")
    assert not n.is_version_supported("dup", V())
    with pytest.raises(TypeError):
        n.negotiate_version("t", V(), [V(), "1.0.0"])
    with pytest.raises(TypeError):
        n.is_version_supported("t", "1.0.0")
    with pytest.raises(TypeError):
        n.register_schema(None)
