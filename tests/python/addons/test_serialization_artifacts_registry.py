"""kelvo_addons.serialization: PH5PH6SchemaRegistry, PH5PH6SchemaMigrator and
the artifact serializer inside the process-wide manager."""

import struct
import subprocess
import sys
import textwrap

import pytest

from kelvo_addons import serialization as s

V = s.SchemaVersion
M = s.PH5PH6SchemaMigrator
DEFAULT_TEXT = "PH5PH6Artifact{version=1.1.0,type=,variant=,highdim=false,max_dim=5}"
HEX_MESSAGE = "High-dimensional migration requires context option highdim_extension_payload_hex"


def ctx(major=1, minor=0, patch=0, fmt=None, **options):
    c = s.SerializationContext(s.FLATBUFFERS if fmt is None else fmt, V(major, minor, patch))
    c.options = options
    return c


def u16s(text):
    raw = text.encode()
    return struct.pack("<H", len(raw)) + raw


# ------------------------------------------------------------------ registry


def test_registry_built_in_types_and_copies():
    r = s.PH5PH6SchemaRegistry()
    assert sorted(r.get_registered_artifact_types()) == ["CompactSummary", "PH5", "PH6"]
    ph6 = r.get_artifact_metadata("PH6")
    assert (ph6.algorithm_variant, ph6.max_supported_dimension) == ("hierarchical", 6)
    assert ph6.extension_fields == ["highdim_betti_top8", "highdim_lifetime_stats", "dimension_complexity"]
    cs = r.get_artifact_metadata("CompactSummary")
    assert (cs.algorithm_variant, cs.max_supported_dimension, cs.has_highdim_extension) == ("default_value", 8, True)
    assert cs.extension_fields[-1] == "budget_utilization"
    assert r.get_artifact_metadata("PH5").extension_fields == ["highdim_betti_top8", "highdim_lifetime_stats"]
    assert r.get_artifact_metadata("unknown").to_string() == DEFAULT_TEXT
    ph6.algorithm_variant = "edited"
    assert r.get_artifact_metadata("PH6").algorithm_variant == "hierarchical"


@pytest.mark.parametrize(
    "name,version,success,negotiated,conversion,text",
    [
        ("PH5", (1, 0, 0), True, "1.1.0", True, "Upgrade recommended"),
        ("PH5", (1, 1, 0), True, "1.1.0", False, "Version compatible"),
        ("PH5", (1, 7, 3), True, "1.7.3", False, "Version compatible"),
        ("PH5", (2, 0, 0), False, None, None, "Requested major version 2.0.0 is newer than supported 1.1.0"),
        ("PH5", (0, 5, 0), False, None, None, "Requested major version 0.5.0 is below minimum compatible 1.0.0"),
        ("PH7", (1, 0, 0), False, None, None, "Unknown artifact type: PH7"),
        ("CompactSummary", (1, 9, 9), True, "1.9.9", False, "Version compatible"),
    ],
)
def test_registry_negotiation(name, version, success, negotiated, conversion, text):
    r = s.PH5PH6SchemaRegistry()
    res = r.negotiate_version(name, V(*version))
    assert res.success is success
    assert r.is_artifact_supported(name, V(*version)) is success
    if success:
        assert (res.negotiated_version.to_string(), res.requires_conversion, res.conversion_strategy) == (
            negotiated,
            conversion,
            text,
        )
    else:
        assert res.error_message == text


def test_registry_register_unregister_and_factories():
    r = s.PH5PH6SchemaRegistry()
    r.unregister_artifact_type("PH5")
    assert sorted(r.get_registered_artifact_types()) == ["CompactSummary", "PH6"]
    assert r.get_artifact_metadata("PH5").to_string() == DEFAULT_TEXT
    assert r.negotiate_version("PH5", V(1, 0, 0)).error_message == "Unknown artifact type: PH5"
    r.unregister_artifact_type("PH5")
    r.unregister_artifact_type("never registered")
    m = s.PH5PH6ArtifactMetadata()
    m.artifact_type = "Y"
    m.schema_version = V(2, 0, 0)
    m.min_compatible_version = V(2, 0, 0)
    r.register_artifact_type("X", m)
    m.artifact_type = "changed"
    assert "X" in r.get_registered_artifact_types() and "Y" not in r.get_registered_artifact_types()
    assert r.get_artifact_metadata("X").artifact_type == "Y"
    assert r.negotiate_version("X", V(2, 4, 0)).success
    r.register_artifact_type("X", s.PH5PH6ArtifactMetadata())
    assert r.negotiate_version("X", V(2, 0, 0)).error_message == (
        "Requested major version 2.0.0 is newer than supported 1.1.0"
    )
    a, b = r.create_serializer(), r.create_serializer()
    assert a is not b and isinstance(a, s.PH5PH6SchemaSerializer)
    c = r.create_compatible_serializer()
    assert type(c) is s.PH5PH6SchemaSerializer
    assert c.deserialize(c.serialize(b"abc", ctx()), ctx()) == b"abc"
    assert s.PH5PH6SchemaRegistry().get_registered_artifact_types() != r.get_registered_artifact_types()
    with pytest.raises(TypeError):
        r.register_artifact_type("Z", None)


def test_serializer_moves_into_the_manager():
    code = """
        from kelvo_addons import serialization as s
        m = s.SerializationManager.instance()
        meta = s.SchemaMetadata(); meta.schema_name = "demo"
        m.register_schema(meta)
        ctx = s.SerializationContext(s.FLATBUFFERS, s.SchemaVersion(1, 0, 0))
        assert m.serialize("demo", b"abc", ctx)[:4] == b"1LBF"
        ser = s.PH5PH6SchemaSerializer()
        m.register_serializer(ser)
        out = m.serialize("demo", b"abc", ctx)
        assert out[:5] == b"25HP\\x80" and out[-3:] == b"abc" and len(out) == 136, out
        assert m.deserialize("demo", out, ctx) == b"abc"
        for call in (lambda: ser.serialize(b"abc", ctx), lambda: m.register_serializer(ser)):
            try:
                call()
            except ValueError:
                pass
            else:
                raise AssertionError("no ValueError")
        fresh = s.PH5PH6SchemaRegistry().create_compatible_serializer()
        m.register_serializer(fresh)
        print("ok")
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


# ------------------------------------------------------------------ migrator


def test_migrator_output_bytes():
    data, meta = M.migrate_to_extended(b"15HPabc", ctx())
    header = struct.pack("<6I", 1, 1, 0, 1, 0, 0) + u16s("migrated") + u16s("legacy") + bytes([0, 5, 0, 0])
    assert len(header) == 46
    assert data == b"25HP\x80" + header + bytes(82) + b"abc"
    assert (meta.artifact_type, meta.algorithm_variant) == ("migrated", "legacy")
    assert M.validate_extended_data(data, meta) is True
    assert M.migrate_to_extended(b"15HPabc", ctx(1, 4, 2))[1].min_compatible_version.to_string() == "1.4.2"
    assert len(M.migrate_to_extended(b"15HP", ctx())[0]) == 133
    with pytest.raises(TypeError):
        M()


@pytest.mark.parametrize(
    "data,context,message",
    [
        (b"25HPabc", ctx(), "Invalid legacy data format"),
        (b"15H", ctx(), "Invalid legacy data format"),
        (b"15HPabc", ctx(2, 0, 0), "Unsupported PH5/PH6 source schema version: 2.0.0"),
        (b"15HPabc", ctx(fmt=s.ARROW), "PH5/PH6 migration requires FLATBUFFERS serialization context"),
        (
            b"15HPabc",
            ctx(artifact_type="t" * 100),
            "Migration failed: PH5/PH6 migration metadata does not fit the extended header",
        ),
    ],
)
def test_migrator_failures(data, context, message):
    with pytest.raises(RuntimeError) as info:
        M.migrate_to_extended(data, context)
    assert str(info.value) == "Migration failed: " + message


def test_migrator_options(capfd):
    data, meta = M.migrate_to_extended(b"15HPabc", ctx(artifact_type="t" * 90))
    assert len(meta.serialize_metadata()) == 128 and data[5:133] == bytes(meta.serialize_metadata())
    for value, dim, err in [("300", 255, ""), ("-1", 255, ""), ("7x", 7, ""), ("abc", 5, "error: stoul\n")]:
        _, meta = M.migrate_to_extended(b"15HPabc", ctx(max_supported_dimension=value))
        assert meta.max_supported_dimension == dim
        assert capfd.readouterr().err == err


@pytest.mark.parametrize(
    "flag,hex_text,appended",
    [
        (True, "0a0B", b"\x0a\x0b"),
        (True, "", b""),
        (True, "abc", None),
        (True, "zz", None),
        (True, None, None),
        (False, "zz", b""),
    ],
)
def test_migrate_with_extension(flag, hex_text, appended):
    meta = s.PH5PH6ArtifactMetadata()
    meta.artifact_type = "PH6"
    meta.has_highdim_extension = flag
    meta.max_supported_dimension = 6
    options = {} if hex_text is None else {"highdim_extension_payload_hex": hex_text}
    if appended is None:
        with pytest.raises(RuntimeError) as info:
            M.migrate_with_extension(b"15HPabc", meta, ctx(**options))
        assert str(info.value) == "Migration failed: " + HEX_MESSAGE
        return
    data, out = M.migrate_with_extension(b"15HPabc", meta, ctx(1, 3, 0, **options))
    assert data[133:] == b"abc" + appended
    assert out.min_compatible_version.to_string() == "1.3.0" and out.artifact_type == "PH6"
    assert M.validate_extended_data(data, out)
    assert meta.min_compatible_version.to_string() == "1.0.0"


def test_extension_migration_exception_text():
    meta = s.PH5PH6ArtifactMetadata()
    meta.artifact_type = "t" * 100
    with pytest.raises(RuntimeError) as info:
        M.migrate_with_extension(b"15HP", meta, ctx())
    assert str(info.value) == (
        "Migration failed: Extension migration failed: PH5/PH6 migration metadata does not fit the extended header"
    )


def test_validate_data_and_extended_data():
    assert M.validate_data(b"15HP") is True
    assert M.validate_data(b"15H") is False
    assert M.validate_data(b"25HPxyz") is False
    with pytest.raises(TypeError):
        M.validate_data(bytearray(b"15HP"))
    anything = s.PH5PH6ArtifactMetadata()
    for h, present, expected in [
        (31, 31, False),
        (32, 0, False),
        (32, 32, True),
        (128, 127, False),
        (128, 128, True),
        (129, 129, False),
    ]:
        assert M.validate_extended_data(b"25HP" + bytes([h]) + bytes(present), anything) is expected, (h, present)
    assert M.validate_extended_data(b"25HP", anything) is False
    data, meta = M.migrate_to_extended(b"15HPabc", ctx())
    meta.algorithm_variant = "other"
    assert M.validate_extended_data(data, meta) is False
