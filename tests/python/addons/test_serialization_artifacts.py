"""kelvo_addons.serialization: PH5PH6ArtifactMetadata and PH5PH6SchemaSerializer."""

import gc
import struct

import pytest

from kelvo_addons import serialization as s

V = s.SchemaVersion
DEFAULT_TEXT = "PH5PH6Artifact{version=1.1.0,type=,variant=,highdim=false,max_dim=5}"


def ctx(major=1, minor=0, patch=0, fmt=None):
    return s.SerializationContext(s.FLATBUFFERS if fmt is None else fmt, V(major, minor, patch))


def u16s(text):
    raw = text.encode()
    return struct.pack("<H", len(raw)) + raw


def metadata_bytes(typ="", variant="", flag=0, dim=5, fields=(), version=(1, 1, 0), minimum=(1, 0, 0)):
    out = struct.pack("<6I", *version, *minimum) + u16s(typ) + u16s(variant) + bytes([flag, dim])
    out += struct.pack("<H", len(fields)) + b"".join(u16s(f) for f in fields)
    return out


def extended(header, payload=b"", h=128):
    return b"25HP" + bytes([h]) + header.ljust(h, b"\0") + payload


def meta(**fields):
    m = s.PH5PH6ArtifactMetadata()
    for key, value in fields.items():
        setattr(m, key, value)
    return m


# ------------------------------------------------------------------ metadata


def test_default_metadata_bytes_and_text():
    m = s.PH5PH6ArtifactMetadata()
    assert m.to_string() == DEFAULT_TEXT
    assert m.serialize_metadata() == [
        1,
        0,
        0,
        0,
        1,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        1,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        5,
        0,
        0,
    ]
    fields = (m.artifact_type, m.algorithm_variant, m.has_highdim_extension, m.max_supported_dimension)
    assert fields == ("", "", False, 5)
    assert m.extension_fields == [] and m.deprecated_fields == [] and m.new_fields == []
    assert (m.schema_version.to_string(), m.min_compatible_version.to_string()) == ("1.1.0", "1.0.0")
    p = meta(
        artifact_type="PH6", algorithm_variant="hierarchical", has_highdim_extension=True, max_supported_dimension=6
    )
    assert p.to_string() == "PH5PH6Artifact{version=1.1.0,type=PH6,variant=hierarchical,highdim=true,max_dim=6}"


def test_metadata_round_trip_and_partial_reads():
    src = meta(
        artifact_type="PH6",
        algorithm_variant="hierarchical",
        has_highdim_extension=True,
        max_supported_dimension=200,
        extension_fields=["a", "", "dimension_complexity"],
        schema_version=V(7, 300, 65536),
        min_compatible_version=V(1, 2, 3),
    )
    data = bytes(src.serialize_metadata())
    assert data == metadata_bytes(
        "PH6", "hierarchical", 1, 200, ("a", "", "dimension_complexity"), (7, 300, 65536), (1, 2, 3)
    )
    dst = meta(deprecated_fields=["d"], new_fields=["n"])
    assert dst.deserialize_metadata(data) is True
    assert dst.serialize_metadata() == list(data)
    assert (dst.deprecated_fields, dst.new_fields) == (["d"], ["n"])

    r = s.PH5PH6ArtifactMetadata()
    assert r.deserialize_metadata(b"") is False
    assert r.to_string() == DEFAULT_TEXT
    assert r.deserialize_metadata(data[:4]) is False
    assert r.schema_version.to_string() == "7.1.0"
    for n in range(len(data)):
        assert s.PH5PH6ArtifactMetadata().deserialize_metadata(data[:n]) is False, n
    # Header padding after the last field is ignored.
    assert s.PH5PH6ArtifactMetadata().deserialize_metadata(data + bytes(60)) is True


def test_metadata_argument_types_and_views():
    m = s.PH5PH6ArtifactMetadata()
    with pytest.raises(TypeError):
        m.deserialize_metadata(bytearray(32))
    with pytest.raises(TypeError):
        m.deserialize_metadata(None)
    version = m.schema_version
    version.major = 3
    assert m.to_string().startswith("PH5PH6Artifact{version=3.1.0,")
    fields = m.extension_fields
    fields.append("x")
    assert m.extension_fields == []
    m.extension_fields = ("a", "b")
    assert m.extension_fields == ["a", "b"]
    with pytest.raises(TypeError):
        m.extension_fields = "ab"
    for bad in (256, -1, 5.0):
        with pytest.raises(TypeError):
            m.max_supported_dimension = bad
    assert m.max_supported_dimension == 5
    # The version view keeps its metadata alive.
    view = s.PH5PH6ArtifactMetadata().min_compatible_version
    gc.collect()
    assert view.to_string() == "1.0.0"
    # Bytes that are not UTF-8 can be stored but not read as str.
    raw = bytearray(metadata_bytes("PH5"))
    raw[26] = 0xFF
    odd = s.PH5PH6ArtifactMetadata()
    assert odd.deserialize_metadata(bytes(raw)) is True
    with pytest.raises(UnicodeDecodeError):
        odd.artifact_type


def test_metadata_length_errors():
    m = meta(artifact_type="x" * 65535)
    assert len(m.serialize_metadata()) == 32 + 65535
    m.artifact_type = "x" * 65536
    with pytest.raises(ValueError, match="^PH5/PH6 metadata string exceeds uint16 length field$"):
        m.serialize_metadata()
    f = meta(extension_fields=[""] * 65536)
    with pytest.raises(ValueError, match="^PH5/PH6 metadata extension field count exceeds uint16$"):
        f.serialize_metadata()
    f.algorithm_variant = "v" * 65536
    with pytest.raises(ValueError, match="string exceeds"):
        f.serialize_metadata()


# ---------------------------------------------------------------- serializer


def test_ph5_artifact_bytes():
    ser = s.PH5PH6SchemaSerializer()
    out = ser.serialize_ph5_artifact(b"abc", s.PH5PH6ArtifactMetadata(), ctx())
    assert out == extended(metadata_bytes("PH5"), b"abc")
    assert len(out) == 136 and out[:5] == b"25HP\x80"
    assert ser.serialize_ph5_artifact(b"", s.PH5PH6ArtifactMetadata(), ctx()) == out[:133]
    assert ser.get_format_name() == "PH5PH6SchemaSerializer"
    a, b = ser.get_schema_version(), ser.get_schema_version()
    a.major = 9
    assert (b.to_string(), ser.get_schema_version().to_string()) == ("1.1.0", "1.1.0")
    assert ser.get_min_compatible_version().to_string() == "1.0.0"
    for version, expected in [((1, 0, 0), True), ((1, 9, 9), True), ((0, 9, 0), False), ((2, 0, 0), False)]:
        assert ser.is_version_compatible(V(*version)) is expected


def test_variant_lengths_and_error_line(capfd):
    ser = s.PH5PH6SchemaSerializer()
    out = ser.serialize_ph5_artifact(b"", meta(algorithm_variant="v" * 93), ctx())
    assert out == extended(metadata_bytes("PH5", "v" * 93)) and len(out) == 133
    with pytest.raises(RuntimeError, match="^PH5 artifact serialization failed: 1025$"):
        ser.serialize_ph5_artifact(b"", meta(algorithm_variant="v" * 94), ctx())
    assert capfd.readouterr().err == ""
    with pytest.raises(RuntimeError, match="^PH5 artifact serialization failed: 1025$"):
        ser.serialize_ph5_artifact(b"", meta(algorithm_variant="v" * 70000), ctx())
    assert capfd.readouterr().err == "error: PH5/PH6 metadata string exceeds uint16 length field\n"


@pytest.mark.parametrize("bad", [ctx(fmt=s.ARROW), ctx(2, 0, 0)], ids=["ARROW", "2.0.0"])
def test_context_gate(bad):
    ser = s.PH5PH6SchemaSerializer()
    good = ser.serialize(b"abc", ctx())
    m = meta(artifact_type="x")
    calls = [
        ("PH5PH6 serialization failed: ", lambda: ser.serialize(b"abc", bad)),
        ("PH5PH6 deserialization failed: ", lambda: ser.deserialize(good, bad)),
        ("PH5 artifact serialization failed: ", lambda: ser.serialize_ph5_artifact(b"abc", m, bad)),
        ("PH6 artifact serialization failed: ", lambda: ser.serialize_ph6_artifact(b"abc", m, bad)),
        ("CompactSummary serialization failed: ", lambda: ser.serialize_compact_summary(s.CompactSummary(), m, bad)),
        ("CompactSummary deserialization failed: ", lambda: ser.deserialize_compact_summary(good, bad)),
    ]
    for prefix, call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == prefix + "1025"


def test_typed_writers_work_on_a_copy():
    ser = s.PH5PH6SchemaSerializer()
    m = meta(has_highdim_extension=True, max_supported_dimension=3, artifact_type="mine")
    out = ser.serialize_ph6_artifact(b"", m, ctx())
    assert out == extended(metadata_bytes("PH6", "", 1, 6))
    with pytest.raises(RuntimeError, match="^PH5 artifact serialization failed: 1025$"):
        ser.serialize_ph5_artifact(b"", m, ctx())
    assert (m.artifact_type, m.max_supported_dimension, m.min_compatible_version.to_string()) == ("mine", 3, "1.0.0")
    later = ser.serialize_ph5_artifact(b"", meta(), ctx(1, 7, 3))
    assert later == extended(metadata_bytes("PH5", minimum=(1, 7, 3)))
    with pytest.raises(TypeError):
        ser.serialize_ph5_artifact(bytearray(b"abc"), m, ctx())
    with pytest.raises(TypeError):
        ser.serialize_ph5_artifact(b"abc", None, ctx())


def test_reader_table():
    ser = s.PH5PH6SchemaSerializer()
    ph5 = metadata_bytes("PH5")
    over_long = bytearray(ph5)
    over_long[29] = 10  # the variant claims 10 bytes, 9 remain in the 40-byte header
    cases = [
        (b"15HP", b""),
        (b"15HPabc", b"abc"),
        (b"25HP", None),
        (extended(ph5, b"abc", 31), None),
        (extended(metadata_bytes(), b"", 32), None),
        (extended(ph5, b"abc", 35), b"abc"),
        (extended(ph5, b"", 40), b""),
        (extended(ph5, b"abc", 128), b"abc"),
        (extended(ph5, b"abc", 129), None),
        (extended(bytes(over_long), bytes(20), 40), None),
    ]
    for data, payload in cases:
        if payload is None:
            with pytest.raises(RuntimeError, match="^PH5PH6 deserialization failed: 1025$"):
                ser.deserialize(data, ctx())
        else:
            assert ser.deserialize(data, ctx()) == payload, data[:6]
    for payload in [b"", b"abc", bytes(range(256)) * 3]:
        assert ser.deserialize(ser.serialize(payload, ctx()), ctx()) == payload


def test_context_options(capfd):
    ser = s.PH5PH6SchemaSerializer()
    for value, dim, err in [("300", 255, ""), ("-1", 255, ""), ("7x", 7, ""), ("abc", 5, "error: stoul\n")]:
        c = ctx()
        c.options = {"max_supported_dimension": value}
        out = ser.serialize(b"", c)
        assert out == extended(metadata_bytes("PH5PH6", "default", 0, dim)), value
        assert capfd.readouterr().err == err
    c = ctx()
    c.options = {
        "artifact_type": "PH7",
        "algorithm_variant": "v2",
        "has_highdim_extension": "yes",
        "extension_field": "f",
    }
    assert ser.serialize(b"x", c) == extended(metadata_bytes("PH7", "v2", 1, 5, ("f",)), b"x")


def summaries():
    empty = s.CompactSummary()
    one = s.CompactSummary()
    one.pairs = [(0.5, float("inf"), 1, float("inf"))]
    full = s.CompactSummary()
    full.pairs = [(0.25 * i, 0.25 * i + 1, i % 8, 1.0) for i in range(10)]
    full.betti_numbers = [1, 2, 3, 4, 65535]
    full.entries = [(-1.5 * i, 1000 + i) for i in range(10)]
    full.real_values = [1.0, 2.0, 3.0]
    full.u64_values = [5, 2**64 - 1]
    full.has_highdim_extension = True
    ext = full.highdim_extension
    ext.highdim_betti = list(range(8))
    ext.lifetime_stats = [[0.5 * d, 1, 2, -7] for d in range(8)]
    ext.aux_reals = [0, 1, 2, 3]
    return [(empty, 42), (one, 58), (full, 523)]


def test_compact_summary_artifacts():
    ser = s.PH5PH6SchemaSerializer()
    for summary, size in summaries():
        out = ser.serialize_compact_summary(summary, meta(algorithm_variant="b"), ctx())
        assert len(out) - 133 == size
        assert out[:133] == extended(metadata_bytes("PH6", "b", 0, 6))
        back, m = ser.deserialize_compact_summary(out, ctx())
        assert isinstance(back, s.CompactSummary) and isinstance(m, s.PH5PH6ArtifactMetadata)
        assert ser.serialize_compact_summary(back, meta(algorithm_variant="b"), ctx()) == out
        assert m.to_string() == "PH5PH6Artifact{version=1.1.0,type=PH6,variant=deserialized,highdim=false,max_dim=5}"
        assert m.extension_fields == [] and m.min_compatible_version.to_string() == "1.0.0"
        if size == 58:
            assert out[133:] == b"\x01" + struct.pack("<ffB3xf", 0.5, float("inf"), 1, float("inf")) + bytes(41)
            for n in range(len(out)):
                with pytest.raises(RuntimeError, match="^CompactSummary deserialization failed: 1025$"):
                    ser.deserialize_compact_summary(out[:n], ctx())
    legacy, m = ser.deserialize_compact_summary(b"15HP" + bytes(42), ctx())
    assert (m.artifact_type, m.schema_version.to_string()) == ("PH5PH6", "1.0.0")
    with pytest.raises(RuntimeError, match="^CompactSummary deserialization failed: 1025$"):
        ser.deserialize_compact_summary(b"15HP" + b"\x0b" + bytes(60), ctx())
