"""kelvo_addons.serialization: SerializationManager, round trips and schema
migration.  Fresh-state cases run in a new interpreter."""

import errno
import os
import struct
import subprocess
import sys
import textwrap
import uuid

import numpy as np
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
            assert str(e) == ("Serialization failed: Unsupported serialization format: no serializer is registered "
                              "for FLATBUFFERS; register one first: "
                              "SerializationManager.instance().register_serializer(FlatBuffersSerializer())"), e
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
    with pytest.raises(RuntimeError, match="^Serialization failed: Unsupported serialization format: .* JSON"):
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


def test_save_into_a_missing_directory(tmp_path):
    m = M.instance()
    name = register()
    nodir = str(tmp_path / "no" / "such" / "f.bin")
    with pytest.raises(RuntimeError) as info:
        m.save_to_file(nodir, name, b"x", s.FLATBUFFERS)
    assert str(info.value).startswith(f"Cannot create file for mmap write: {nodir} (")


HEADER = len(fb_frame(b""))  # magic, version word, payload length


def _write(content):
    return lambda path: path.write_bytes(content)


# (case, how the path is made, the error text after the path's failure).
# Frame faults come back as the load's result ("Load from file failed: ");
# a file that cannot be opened or mapped raises the mapping's error with the
# system's reason.
LOAD_FAILURES = [
    (
        "empty",
        _write(b""),
        "Load from file failed: Cannot read file: {p}: the file is empty (0 bytes), so it holds no frame",
    ),
    (
        "shorter than a header",
        _write(b"1LBF\x00"),
        "Load from file failed: Invalid FlatBuffers data: too small: 5 bytes, shorter than a frame header "
        f"({HEADER} bytes)",
    ),
    (
        "truncated frame",
        _write(fb_frame(b"0123456789")[: HEADER + 4]),
        "Load from file failed: Invalid FlatBuffers data: size mismatch: the header announces 10 payload bytes, "
        "4 follow it (a truncated frame)",
    ),
    ("not a frame", _write(b"not a frame at all"), "Load from file failed: Invalid FlatBuffers magic number"),
    ("missing", lambda path: None, "Cannot open file for mmap read: {p} (" + os.strerror(errno.ENOENT) + ")"),
    ("directory", lambda path: path.mkdir(), "Cannot open file for mmap read: {p} (not a regular file)"),
    # A FIFO fails at once instead of blocking the open.
    ("fifo", lambda path: os.mkfifo(path), "Cannot open file for mmap read: {p} (not a regular file)"),
    (
        "unreadable",
        lambda path: (path.write_bytes(fb_frame(b"x")), path.chmod(0)),
        "Cannot open file for mmap read: {p} (" + os.strerror(errno.EACCES) + ")",
    ),
]


@pytest.mark.parametrize("make, text", [case[1:] for case in LOAD_FAILURES], ids=[case[0] for case in LOAD_FAILURES])
def test_load_failures_give_their_reason(tmp_path, make, text):
    path = tmp_path / "f.bin"
    make(path)
    if text.endswith(f"({os.strerror(errno.EACCES)})") and os.access(path, os.R_OK):
        pytest.skip("this user reads files without read permission (root)")
    with pytest.raises(RuntimeError) as info:
        M.instance().load_from_file(str(path), register(), s.FLATBUFFERS)
    assert str(info.value) == text.format(p=path)


@pytest.mark.parametrize("fmt", ["JSON", "PROTOBUF"])
def test_unsupported_format_names_the_format(tmp_path, fmt):
    m, name = M.instance(), register()
    frame = tmp_path / "frame.bin"
    frame.write_bytes(fb_frame(b"x"))
    target = tmp_path / "new.bin"
    calls = [
        ("Load from file failed: ", lambda: m.load_from_file(str(frame), name, getattr(s, fmt))),
        ("Save to file failed: ", lambda: m.save_to_file(str(target), name, b"x", getattr(s, fmt))),
        ("Serialization failed: ", lambda: m.serialize(name, b"x", ctx(getattr(s, fmt)))),
        ("Deserialization failed: ", lambda: m.deserialize(name, fb_frame(b"x"), ctx(getattr(s, fmt)))),
    ]
    for prefix, call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == (
            f"{prefix}Unsupported serialization format: no serializer is registered for {fmt}; "
            f"the library ships none for {fmt}; C++ code can register its own (registerSerializer)"
        )
    assert not target.exists()


def test_unsupported_format_says_how_to_register_one(tmp_path):
    # ARROW has no serializer in a fresh process; following the advice of the
    # failed load makes both the load and the save work.
    frame, saved = tmp_path / "arrow.bin", tmp_path / "saved.bin"
    frame.write_bytes(b"\xff\xffARROW0" + struct.pack("<I", 1 << 24) + b"payload")
    run_fresh(f"""
        from kelvo_addons import serialization as s
        m = s.SerializationManager.instance()
        md = s.SchemaMetadata(); md.schema_name = "n"; m.register_schema(md)
        texts = []
        for call in (lambda: m.load_from_file({str(frame)!r}, "n", s.ARROW),
                     lambda: m.save_to_file({str(saved)!r}, "n", b"data", s.ARROW)):
            try:
                call()
            except RuntimeError as e:
                texts.append(str(e))
            else:
                raise AssertionError("no RuntimeError")
        tail = ("Unsupported serialization format: no serializer is registered for ARROW; register one first: "
                "SerializationManager.instance().register_serializer(ArrowSerializer())")
        assert texts == ["Load from file failed: " + tail, "Save to file failed: " + tail], texts
        exec(texts[0].split("register one first: ", 1)[1], vars(s))
        assert m.load_from_file({str(frame)!r}, "n", s.ARROW) == b"payload"
        assert m.save_to_file({str(saved)!r}, "n", b"data", s.ARROW) is True
        m.unregister_serializer(s.BINARY)
        try:
            m.serialize("n", b"x", s.SerializationContext(s.BINARY, s.SchemaVersion()))
        except RuntimeError as e:
            assert str(e).startswith("Serialization failed: Unsupported serialization format: no serializer is "
                                     "registered for BINARY; the built-in pass-through was unregistered"), e
        else:
            raise AssertionError("no RuntimeError")
        print("ok")
    """)
    assert saved.read_bytes() == b"\xff\xffARROW0" + struct.pack("<I", 1 << 24) + b"data"


# ----------------------------------------------------------- payload arguments


# Every function that takes a payload to frame: (its class, its name, a call
# with the payload `d`, a registered schema `n` and a file path `f`).
PAYLOAD_FUNCTIONS = [
    (M, "serialize", lambda d, n, f: M.instance().serialize(n, d, ctx())),
    (M, "save_to_file", lambda d, n, f: M.instance().save_to_file(f, n, d, s.FLATBUFFERS)),
    (s, "test_round_trip_compatibility", lambda d, n, f: s.test_round_trip_compatibility(n, d, V(), s.FLATBUFFERS)),
    (s.FlatBuffersSerializer, "serialize", lambda d, n, f: s.FlatBuffersSerializer().serialize(d, ctx())),
    (s.ArrowSerializer, "serialize", lambda d, n, f: s.ArrowSerializer().serialize(d, ctx())),
    (s.PH5PH6SchemaSerializer, "serialize", lambda d, n, f: s.PH5PH6SchemaSerializer().serialize(d, ctx())),
    (
        s.PH5PH6SchemaSerializer,
        "serialize_ph5_artifact",
        lambda d, n, f: s.PH5PH6SchemaSerializer().serialize_ph5_artifact(d, s.PH5PH6ArtifactMetadata(), ctx()),
    ),
    (
        s.PH5PH6SchemaSerializer,
        "serialize_ph6_artifact",
        lambda d, n, f: s.PH5PH6SchemaSerializer().serialize_ph6_artifact(d, s.PH5PH6ArtifactMetadata(), ctx()),
    ),
]
PAYLOAD_IDS = [f"{owner.__name__.rsplit('.', 1)[-1]}.{name}" for owner, name, _ in PAYLOAD_FUNCTIONS]


@pytest.mark.parametrize("owner, function, call", PAYLOAD_FUNCTIONS, ids=PAYLOAD_IDS)
@pytest.mark.parametrize(
    "data, type_name, advice",
    [
        (np.full((50, 2), 123456.75), "numpy.ndarray", "pass arr.tobytes()"),
        (np.arange(3, dtype=np.uint8)[::2], "numpy.ndarray", "pass arr.tobytes()"),
        (bytearray(b"data"), "bytearray", "pass bytes(data)"),
        (memoryview(b"data"), "memoryview", "pass bytes(data)"),
    ],
    ids=["array", "strided array", "bytearray", "memoryview"],
)
def test_payload_other_than_bytes_says_how_to_convert(tmp_path, owner, function, call, data, type_name, advice):
    name, target = register(), tmp_path / "never.bin"
    with pytest.raises(TypeError) as info:
        call(data, name, str(target))
    text = str(info.value)
    assert text.startswith(f"{function}(): data must be bytes, not {type_name}; {advice}"), text
    assert "123456" not in text and "incompatible function arguments" not in text  # the data is not printed
    assert not target.exists()
    # The advice works: the converted data goes through.
    converted = data.tobytes() if isinstance(data, np.ndarray) else bytes(data)
    assert call(converted, name, str(target))


def test_saved_array_bytes_load_back_as_the_array(tmp_path):
    m, name = M.instance(), register()
    arr = np.linspace(0.0, 1.0, 12).reshape(6, 2)
    path = str(tmp_path / "a.bin")
    assert m.save_to_file(path, name, arr.tobytes(), s.FLATBUFFERS) is True
    back = np.frombuffer(m.load_from_file(path, name, s.FLATBUFFERS), dtype=arr.dtype).reshape(arr.shape)
    assert np.array_equal(back, arr)


@pytest.mark.parametrize("owner, function, call", PAYLOAD_FUNCTIONS, ids=PAYLOAD_IDS)
def test_payload_signature_still_says_bytes(owner, function, call):
    signature, blank, doc, *_ = getattr(owner, function).__doc__.split("\n")
    assert signature.startswith(f"{function}(") and "data: bytes" in signature, signature
    assert blank == "" and doc  # one signature, then the docstring
