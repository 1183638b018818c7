"""kelvo_addons.serialization: SerializationManager, round trips and schema
migration.  Fresh-state cases run in a new interpreter."""

import os
import struct
import subprocess
import sys
import textwrap
import uuid

import pytest

from kelvo_addons import serialization as s

V = s.SchemaVersion
M = s.SerializationManager


def ctx(fmt=None, version=(1, 0, 0)):
    return s.SerializationContext(s.FLATBUFFERS if fmt is None else fmt, V(*version))


def register(lo=(1, 0, 0), hi=(1, 0, 0)):
    name = "py." + uuid.uuid4().hex[:8]
    m = s.SchemaMetadata()
    m.schema_name = name
    m.min_compatible_version, m.max_compatible_version = V(*lo), V(*hi)
    M.instance().register_schema(m)
    return name


def fb_frame(payload, version=(1, 0, 0)):
    word = (version[0] << 24) | (version[1] << 16) | (version[2] << 8)
    return b"1LBF" + struct.pack("<II", word, len(payload)) + payload


def run_fresh(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_fresh_manager_and_ownership_transfer():
    run_fresh("""
        from kelvo_addons import serialization as s
        m = s.SerializationManager.instance()
        assert sorted(int(f) for f in m.get_supported_formats()) == [0, 3]
        assert not m.is_format_supported(s.ARROW)
        r = m.negotiate_version("x", s.SchemaVersion(), s.ARROW)
        assert not r.success and r.error_message == "Unsupported serialization format"
        a = s.ArrowSerializer()
        assert m.register_serializer(a) is None
        assert m.is_format_supported(s.ARROW)
        for call in (lambda: a.get_format(), lambda: a.serialize(b"x", s.SerializationContext()),
                     lambda: m.register_serializer(a)):
            try:
                call()
            except ValueError:
                pass
            else:
                raise AssertionError("no ValueError")
        for bad in (1, None, "arrow", s.SchemaVersion()):
            try:
                m.register_serializer(bad)
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")
        assert m.unregister_serializer(s.JSON) is None
        m.unregister_serializer(s.FLATBUFFERS)
        md = s.SchemaMetadata(); md.schema_name = "n"; m.register_schema(md)
        try:
            m.serialize("n", b"x", s.SerializationContext())
        except RuntimeError as e:
            assert str(e) == "Serialization failed: Unsupported serialization format", e
        else:
            raise AssertionError("no RuntimeError")
        f = s.FlatBuffersSerializer()
        m.register_serializer(serializer=f)
        assert m.serialize("n", b"x", s.SerializationContext()) == b"1LBF" + bytes([0, 0, 0, 1, 1, 0, 0, 0]) + b"x"
        print("ok")
    """)


def test_manager_has_no_constructor():
    with pytest.raises(TypeError):
        M()
    assert M.instance() is not None
    assert M.instance().get_schema_metadata("py.never").schema_name == "default"


def test_unregistered_and_range():
    m = M.instance()
    with pytest.raises(RuntimeError, match="^Serialization failed: Schema not found: py.never$"):
        m.serialize("py.never", b"x", ctx())
    with pytest.raises(RuntimeError, match="^Deserialization failed: Schema not found or incompatible: py.never$"):
        m.deserialize("py.never", fb_frame(b"x"), ctx())
    with pytest.raises(RuntimeError, match="^Round-trip test failed: 1281$"):
        s.test_round_trip_compatibility("py.never", b"x", V(), s.FLATBUFFERS)
    with pytest.raises(RuntimeError, match="^Serialization failed: Unsupported serialization format$"):
        m.serialize("py.never", b"x", ctx(s.JSON))

    name = register(hi=(1, 2, 0))
    assert m.serialize(name, b"abc", ctx(version=(1, 2, 0))) == fb_frame(b"abc", (1, 2, 0))
    with pytest.raises(RuntimeError, match=f"^Serialization failed: Schema version not compatible: {name}$"):
        m.serialize(name, b"abc", ctx(version=(1, 3, 0)))
    frame = m.serialize(name, b"abc", ctx())
    assert m.deserialize(name, frame, ctx()) == b"abc"
    assert s.test_round_trip_compatibility(name, b"abc", V(), s.FLATBUFFERS) is True
    assert s.test_round_trip_compatibility(name, b"", V(), s.BINARY) is True
    assert m.serialize(name, b"abc", ctx(s.BINARY)) == b"abc"
    r = m.negotiate_version(name, V(1, 1, 0), s.FLATBUFFERS)
    assert r.success and r.negotiated_version.to_string() == "1.1.0"
    with pytest.raises(TypeError):
        m.serialize(name, bytearray(b"x"), ctx())
    with pytest.raises(TypeError):
        m.serialize(name, b"x", None)
    with pytest.raises(TypeError):
        m.is_format_supported(None)


def test_migrate_schema():
    assert s.migrate_schema(b"abc", V(1, 0, 0), V(1, 9, 3), "n") == b"abc"
    with pytest.raises(
        RuntimeError, match="^Schema migration failed: Schema migration across major versions " "is unsupported for n$"
    ):
        s.migrate_schema(b"abc", V(1, 0, 0), V(2, 0, 0), "n")


def test_save_and_load(tmp_path):
    m = M.instance()
    name = register()
    path = str(tmp_path / "f.bin")
    assert m.save_to_file(path, name, b"hello", s.FLATBUFFERS) is True
    assert open(path, "rb").read() == fb_frame(b"hello")
    assert m.load_from_file(path, name, s.FLATBUFFERS) == b"hello"

    # Overwriting a longer file leaves exactly the new frame.
    big = str(tmp_path / "big.bin")
    open(big, "wb").write(b"z" * 1000)
    m.save_to_file(big, name, b"a", s.FLATBUFFERS)
    assert open(big, "rb").read() == fb_frame(b"a")

    # A schema whose range excludes 1.0.0 fails before the file is touched.
    other = register(lo=(2, 0, 0), hi=(2, 1, 0))
    with pytest.raises(RuntimeError, match=f"^Save to file failed: Schema version not compatible: {other}$"):
        m.save_to_file(big, other, b"data", s.FLATBUFFERS)
    assert open(big, "rb").read() == fb_frame(b"a")
    missing_target = str(tmp_path / "untouched.bin")
    with pytest.raises(RuntimeError):
        m.save_to_file(missing_target, other, b"data", s.FLATBUFFERS)
    assert not os.path.exists(missing_target)

    # A zero-length frame is refused and the old file stays.
    with pytest.raises(RuntimeError) as info:
        m.save_to_file(big, name, b"", s.BINARY)
    assert str(info.value) == f"mmap write failed for: {big} (Invalid argument)"
    assert open(big, "rb").read() == fb_frame(b"a")
    assert sorted(os.listdir(tmp_path)) == ["big.bin", "f.bin"]  # no temporary file left behind


def test_file_failures(tmp_path):
    m = M.instance()
    name = register()
    nodir = str(tmp_path / "no" / "such" / "f.bin")
    with pytest.raises(RuntimeError) as info:
        m.save_to_file(nodir, name, b"x", s.FLATBUFFERS)
    assert str(info.value).startswith(f"Cannot create file for mmap write: {nodir} (")
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as info:
        m.load_from_file(missing, name, s.FLATBUFFERS)
    assert str(info.value) == f"Cannot open file for mmap read: {missing} (No such file or directory)"
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError) as info:
        m.load_from_file(str(empty), name, s.FLATBUFFERS)
    assert str(info.value) == f"Load from file failed: Cannot read file: {empty}"
    with pytest.raises(RuntimeError, match="^Cannot open file for mmap read: "):
        m.load_from_file(str(tmp_path), name, s.FLATBUFFERS)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="^Cannot open file for mmap read: "):
        m.load_from_file(fifo, name, s.FLATBUFFERS)  # fails at once instead of blocking
    garbage = tmp_path / "garbage.bin"
    garbage.write_bytes(b"not a frame at all")
    with pytest.raises(RuntimeError, match="^Load from file failed: Invalid FlatBuffers magic number$"):
        m.load_from_file(str(garbage), name, s.FLATBUFFERS)
