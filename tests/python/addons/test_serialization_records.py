"""kelvo_addons.serialization: schema versions, metadata, contexts, enums and
the module functions."""

import pickle

import pytest

from kelvo_addons import serialization as s

V = s.SchemaVersion


def test_registration_order_and_exports():
    names = [n for n in vars(s) if not n.startswith("_")]
    expected = [
        "SchemaVersion",
        "SchemaMetadata",
        "SerializationFormat",
        "SerializationContext",
        "SerializationErrorCode",
        "VersionNegotiationResult",
        "VersionNegotiator",
        "FlatBuffersSerializer",
        "ArrowSerializer",
        "SerializationManager",
        "serialization_format_to_string",
        "string_to_serialization_format",
        "is_schema_version_valid",
        "is_version_compatible",
        "test_round_trip_compatibility",
        "migrate_schema",
    ]
    assert [n for n in names if n in expected] == expected
    assert s.__doc__ == "Schema versioning, serialization formats, PH5/PH6 artifact support"
    assert s.ARROW is s.SerializationFormat.ARROW
    assert s.SCHEMA_NOT_FOUND == s.SerializationErrorCode.SCHEMA_NOT_FOUND
    assert s.SchemaVersion.__init__.__doc__.strip().endswith("Create a schema version (major.minor.patch)")


def test_version_construction_and_text():
    assert repr(V()) == "SchemaVersion(1.0.0)"
    assert V(2, 10, 3).to_string() == "2.10.3"
    assert V(patch=4).to_string() == "1.0.4"
    assert V(4294967295, 0, 0).major == 4294967295
    for bad in (-1, 2**32, 1.0, "1", None):
        with pytest.raises(TypeError):
            V(bad)
    v = V()
    with pytest.raises(TypeError):
        v.minor = -1
    with pytest.raises(TypeError):
        v.minor = 2**32


@pytest.mark.parametrize(
    "text,expected",
    [
        ("1.2.3", (1, 2, 3)),
        ("007.01.2", (7, 1, 2)),
        ("4294967295.0.0", (4294967295, 0, 0)),
        ("a1.2.3", (1, 0, 0)),
        ("1.2", (1, 0, 0)),
        ("1.2.3.4", (1, 0, 0)),
        ("-1.2.3", (1, 0, 0)),
        (" 1.2.3", (1, 0, 0)),
        ("1.2.3\n", (1, 0, 0)),
        ("4294967296.0.0", (1, 0, 0)),
        ("", (1, 0, 0)),
        ("\u0661.2.3", (1, 0, 0)),
        ("1" * (1 << 20), (1, 0, 0)),
    ],
)
def test_from_string(text, expected):
    v = V.from_string(version_str=text)
    assert (v.major, v.minor, v.patch) == expected


def test_version_comparisons_are_strict():
    assert V(1, 2, 3) < V(1, 10, 0)
    assert V(1, 2, 3) >= V(1, 2, 3) and V(1, 2, 3) <= V(1, 2, 3)
    assert V(1, 2, 3) != V(1, 2, 4) and V(1, 10, 0) > V(1, 2, 3)
    assert V(1, 4, 0).is_compatible_with(V(1, 2, 9))
    assert not V(1, 2, 9).is_compatible_with(V(1, 4, 0))
    assert not V(2, 0, 0).is_compatible_with(V(1, 0, 0))
    for op in ("__eq__", "__lt__", "__le__", "__ge__"):
        for other in ("1.0.0", 1, None):
            with pytest.raises(TypeError):
                getattr(V(), op)(other)
    with pytest.raises(TypeError):
        V() == "1.0.0"
    with pytest.raises(TypeError):
        {V()}
    assert V.__hash__ is None


def test_metadata_views_and_dicts():
    m = s.SchemaMetadata()
    assert m.to_string() == (
        "Schema: default\nVersion: 1.0.0\nMin Compatible: 1.0.0\n" "Max Compatible: 1.0.0\nDescription: \n"
    )
    assert m.is_version_compatible(V()) and not m.is_version_compatible(V(1, 0, 1))
    view = m.version
    view.major = 3
    assert m.version.to_string() == "3.0.0"
    del m
    assert view.to_string() == "3.0.0"  # the view keeps its owner alive

    m = s.SchemaMetadata()
    m.custom_fields["a"] = "b"
    assert m.custom_fields == {}
    m.custom_fields = {"k": "v"}
    assert m.custom_fields == {"k": "v"}
    assert m.custom_fields is not m.custom_fields
    mp = m.to_map()
    assert set(mp) == {
        "schema_name",
        "version",
        "min_compatible_version",
        "max_compatible_version",
        "description",
        "created_at",
    }
    assert int(mp["created_at"]) > 1_600_000_000
    with pytest.raises(TypeError):
        m.custom_fields = {"k": 1}
    with pytest.raises(TypeError):
        m.version = None
    other = V(1, 2, 0)
    m.max_compatible_version = other
    other.minor = 9
    assert m.max_compatible_version.minor == 2  # assignment copies
    assert not hasattr(m, "created_at")


def test_context_defaults_are_copied():
    c = s.SerializationContext()
    assert c.format == s.FLATBUFFERS and c.schema_version.to_string() == "1.0.0" and c.options == {}
    c.schema_version.major = 5
    assert s.SerializationContext().schema_version.major == 1  # the default object is not shared
    c2 = s.SerializationContext(version=V(2, 0, 0))
    assert c2.schema_version.major == 2 and c2.format == s.FLATBUFFERS
    c2.options = {"x": "y"}
    c2.options["z"] = "w"
    assert c2.options == {"x": "y"}
    for bad in ({"format": 1}, {"format": None}, {"version": "1.0.0"}, {"version": None}):
        with pytest.raises(TypeError):
            s.SerializationContext(**bad)


def test_enums_are_classic():
    F, E = s.SerializationFormat, s.SerializationErrorCode
    assert F.ARROW != 1 and int(F.ARROW) == 1 and F.ARROW.value == 1 and F.ARROW.name == "ARROW"
    assert F(1) == F.ARROW and F.FLATBUFFERS != E.SUCCESS
    assert [m for m in F.__members__] == ["FLATBUFFERS", "ARROW", "JSON", "BINARY", "PROTOBUF"]
    assert len({F.ARROW, F.ARROW, F.JSON}) == 2
    assert pickle.loads(pickle.dumps(F.BINARY)) == F.BINARY
    assert E.DESERIALIZATION_FAILED.value == 196609
    assert [int(v) for v in E.__members__.values()] == [
        0,
        0x10000,
        0x10001,
        0x10002,
        0x10003,
        0x20000,
        0x20001,
        0x20002,
        0x30001,
        0x40000,
    ]
    unknown = F(9)
    assert unknown not in list(F.__members__.values())
    assert s.serialization_format_to_string(unknown) == "Unknown"
    assert s.serialization_format_to_string(F.PROTOBUF) == "Protocol Buffers"
    with pytest.raises(TypeError):
        s.serialization_format_to_string(1)


def test_module_functions():
    t = s.string_to_serialization_format
    assert t("arrow") == s.ARROW and t("Arrow") == s.FLATBUFFERS and t("Json") == s.FLATBUFFERS
    assert t("") == s.FLATBUFFERS and t(format_str="binary") == s.BINARY
    assert not s.is_schema_version_valid(V(0, 5, 0)) and not s.is_schema_version_valid(V(1, 1001, 0))
    assert s.is_schema_version_valid(V(1, 1000, 1000))
    assert s.is_version_compatible(current=V(1, 3, 0), target=V(1, 3, 7))
    with pytest.raises(TypeError):
        s.is_version_compatible(V(), None)
