"""kelvo_addons.serialization: FlatBuffersSerializer and ArrowSerializer."""

import random
import struct

import pytest

from kelvo_addons import serialization as s

V = s.SchemaVersion
FB_MAGIC = b"1LBF"
ARROW_MAGIC = b"\xff\xffARROW0"


def ctx(major=1, minor=0, patch=0):
    return s.SerializationContext(s.FLATBUFFERS, V(major, minor, patch))


def fb_frame(payload, version=(1, 0, 0)):
    word = (version[0] << 24) | (version[1] << 16) | (version[2] << 8)
    return FB_MAGIC + struct.pack("<II", word, len(payload)) + payload


def arrow_frame(payload, version=(1, 0, 0)):
    word = (version[0] << 24) | (version[1] << 16) | (version[2] << 8)
    return ARROW_MAGIC + struct.pack("<I", word) + payload


CLASSES = [
    (s.FlatBuffersSerializer, fb_frame, "FlatBuffers", "FlatBuffers", s.FLATBUFFERS),
    (s.ArrowSerializer, arrow_frame, "Arrow", "Apache Arrow", s.ARROW),
]


@pytest.mark.parametrize("cls,frame,label,name,fmt", CLASSES)
def test_frames(cls, frame, label, name, fmt):
    ser = cls()
    assert ser.get_format_name() == name and ser.get_format() == fmt
    for version in [(1, 2, 3), (1, 0, 0)]:
        for payload in [b"", b"abc"]:
            out = ser.serialize(payload, ctx(*version))
            assert out == frame(payload, version)
    assert (
        cls().serialize(b"abc", ctx(1, 2, 3)).hex(" ")
        == {
            "FlatBuffers": "31 4c 42 46 00 03 02 01 03 00 00 00 61 62 63",
            "Arrow": "ff ff 41 52 52 4f 57 30 00 03 02 01 61 62 63",
        }[label]
    )
    rng = random.Random(5)
    for n in [0, 1, 13, 4096]:
        data = bytes(rng.getrandbits(8) for _ in range(n))
        assert ser.deserialize(ser.serialize(data, ctx()), ctx()) == data


@pytest.mark.parametrize("cls,frame,label,name,fmt", CLASSES)
def test_deserialize_failures(cls, frame, label, name, fmt):
    ser = cls()
    pre = f"{label} deserialization failed: "
    other = arrow_frame(b"abc") if cls is s.FlatBuffersSerializer else fb_frame(b"abc")
    cases = [
        (b"short", ctx(), f"Invalid {label} data: too small: 5 bytes, shorter than a frame header (12 bytes)"),
        (b"x" * 11, ctx(), f"Invalid {label} data: too small: 11 bytes, shorter than a frame header (12 bytes)"),
        (other, ctx(), f"Invalid {label} magic number"),
        (frame(b"abc"), ctx(1, 2, 0), "Schema version mismatch: expected 1.2.0, got 1.0.0"),
        (frame(b"abc", (1, 2, 3)), ctx(2, 0, 0), "Schema version mismatch: expected 2.0.0, got 1.2.3"),
    ]
    if cls is s.FlatBuffersSerializer:
        cases.append(
            (
                FB_MAGIC + struct.pack("<II", 1 << 24, 10) + b"12345",
                ctx(),
                "Invalid FlatBuffers data: size mismatch: the header announces 10 payload bytes, 5 follow it "
                "(a truncated frame)",
            )
        )
    for data, context, message in cases:
        with pytest.raises(RuntimeError) as info:
            ser.deserialize(data, context)
        assert str(info.value) == pre + message
    assert ser.deserialize(frame(b"abc"), ctx(1, 0, 7)) == b"abc"
    assert ser.deserialize(frame(b"abc", (1, 5, 0)), ctx(1, 2, 7)) == b"abc"
    with pytest.raises(
        RuntimeError,
        match=f"^{label} serialization failed: Invalid {label} data: " r"version 1\.0\.256 does not fit the frame$",
    ):
        ser.serialize(b"x", ctx(1, 0, 256))


def test_trailing_bytes():
    assert s.FlatBuffersSerializer().deserialize(fb_frame(b"abc") + b"de", ctx()) == b"abc"
    assert s.FlatBuffersSerializer().deserialize(FB_MAGIC + struct.pack("<II", 1 << 24, 3) + b"abcde", ctx()) == b"abc"
    assert s.ArrowSerializer().deserialize(arrow_frame(b"abc") + b"de", ctx()) == b"abcde"


@pytest.mark.parametrize("cls,frame,label,name,fmt", CLASSES)
def test_every_prefix_and_byte_change(cls, frame, label, name, fmt):
    ser = cls()
    valid = ser.serialize(b"payload", ctx(1, 2, 3))
    candidates = [valid[:n] for n in range(len(valid) + 1)]
    for i in range(len(valid)):
        for value in range(256):
            candidates.append(valid[:i] + bytes([value]) + valid[i + 1 :])
    for data in candidates:
        try:
            out = ser.deserialize(data, ctx(1, 0, 0))
        except RuntimeError as e:
            assert str(e).startswith(f"{label} deserialization failed: ")
        else:
            assert isinstance(out, bytes) and len(out) <= len(data)


def test_argument_types_and_context_isolation():
    ser = s.FlatBuffersSerializer()
    c = ctx()
    for bad in [(bytearray(b"x"), c), (memoryview(b"x"), c), ("x", c), (b"x", None), (None, c)]:
        with pytest.raises(TypeError):
            ser.serialize(*bad)
        with pytest.raises(TypeError):
            ser.deserialize(*bad)
    out = ser.serialize(data=b"x", context=c)
    c.schema_version.minor = 7
    assert out == fb_frame(b"x") and c.format == s.FLATBUFFERS

    class Sub(bytes):
        pass

    assert ser.serialize(Sub(b"x"), ctx()) == fb_frame(b"x")
