"""kelvo_addons.npy files: round trips, failures that leave old files intact,
and special files that must not block."""

import errno
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelvo_addons

npy = kelvo_addons.npy

ONLY_FLOAT64 = "Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes"


def run_child(code, timeout=20):
    """Runs `code` in a fresh interpreter; it prints OK when its checks hold."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    return result.stdout.strip() + result.stderr.strip()


@pytest.mark.parametrize(
    "array",
    [
        np.arange(5.0),
        np.arange(12.0).reshape(3, 4) / 7,
        np.array(2.5),
        np.zeros((0, 3)),
        np.arange(24.0).reshape(2, 3, 4)[:, ::2, ::-1],
    ],
)
def test_numpy_round_trip(tmp_path, array):
    path = str(tmp_path / "a.npy")
    npy.save_numpy_to_npy(path, array)
    back = npy.load_npy_to_numpy(path)
    assert back.shape == array.shape
    np.testing.assert_array_equal(back, array)
    np.testing.assert_array_equal(np.load(path), array)
    assert os.listdir(tmp_path) == ["a.npy"]


def test_nested_list_and_other_dtypes_are_converted(tmp_path):
    path = str(tmp_path / "l.npy")
    npy.save_numpy_to_npy(path, [[1, 2], [3, 4]])
    loaded = npy.load_npy(path)
    assert repr(loaded.header) == "NpyHeader(dtype=<f8, shape=(2, 2), fortran_order=False)"
    np.testing.assert_array_equal(loaded.to_numpy(), [[1.0, 2.0], [3.0, 4.0]])
    npy.save_numpy_to_npy(path, np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)))
    np.testing.assert_array_equal(np.load(path), np.arange(6.0).reshape(2, 3))
    with pytest.raises(TypeError):
        npy.save_numpy_to_npy(path, object())


def test_paths_as_str_and_bytes(tmp_path):
    path = tmp_path / "ünïcode.npy"
    npy.save_numpy_to_npy(str(path), np.ones(3))
    np.testing.assert_array_equal(npy.load_npy_to_numpy(os.fsencode(str(path))), np.ones(3))
    saved = npy.load_npy(str(path))
    npy.save_npy(os.fsencode(str(tmp_path / "b.npy")), saved)
    assert (tmp_path / "b.npy").read_bytes() == path.read_bytes()
    with pytest.raises(TypeError):
        npy.load_npy(3)


NOT_REGULAR = "not a regular file"


def because(prefix, path, reason):
    return f"{prefix}{path} ({reason})"


def test_open_failures_name_the_path_and_the_reason(tmp_path):
    missing = str(tmp_path / "missing.npy")
    reading = "Cannot open file for reading: "
    for load in (npy.load_npy, npy.load_npy_to_numpy):
        for path, reason in (
            (missing, os.strerror(errno.ENOENT)),
            (str(tmp_path), NOT_REGULAR),
            ("/dev/null", NOT_REGULAR),
        ):
            with pytest.raises(RuntimeError) as info:
                load(path)
            assert str(info.value) == because(reading, path, reason)
    writing = "Cannot open file for writing: "
    target = str(tmp_path / "no" / "dir.npy")
    for save, path, reason in (
        (lambda p: npy.save_numpy_to_npy(p, np.ones(2)), target, os.strerror(errno.ENOENT)),
        (lambda p: npy.save_npy(p, npy.NpyArray()), str(tmp_path), os.strerror(errno.EISDIR)),
    ):
        with pytest.raises(RuntimeError) as info:
            save(path)
        assert str(info.value) == because(writing, path, reason)
    assert os.listdir(tmp_path) == []


def test_load_npy_to_numpy_checks_the_type_after_parsing(tmp_path):
    path = tmp_path / "i.npy"
    np.save(path, np.arange(6, dtype="<i4"))
    with pytest.raises(RuntimeError) as info:
        npy.load_npy_to_numpy(str(path))
    assert str(info.value) == ONLY_FLOAT64
    path.write_bytes(path.read_bytes()[:-1])
    with pytest.raises(RuntimeError) as info:
        npy.load_npy_to_numpy(str(path))
    assert str(info.value) == (
        f"NPY data size exceeds buffer size: {path}: the file holds 151 bytes; "
        "its 128-byte header announces 24 payload bytes, 23 follow it"
    )
    np.save(path, np.arange(4.0).reshape(2, 2).T)
    assert npy.load_npy(str(path)).header.fortran_order
    np.testing.assert_array_equal(npy.load_npy_to_numpy(str(path)), [[0, 2], [1, 3]])


def numpy_save_bytes(array, version=None):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array, version=version)
    return buf.getvalue()


# numpy.save of a 2 x 3 float64 array: a 128-byte header (10 bytes, then 118
# of text), 48 payload bytes; version 2.0 puts the same text behind 12 bytes.
WHOLE = numpy_save_bytes(np.arange(6.0).reshape(2, 3))
WHOLE_V2 = numpy_save_bytes(np.arange(6.0).reshape(2, 3), version=(2, 0))
TOO_SMALL = "NPY buffer too small for header"
PAST_END = "NPY header length exceeds buffer size"
EXCEEDS = "NPY data size exceeds buffer size"

# name, the file's bytes, the error of the same bytes in memory, what the
# file's error adds after its path.
SHORT_FILES = [
    ("empty", b"", TOO_SMALL, "the file is empty (0 bytes), so it holds no NPY header"),
    ("magic only", WHOLE[:6], TOO_SMALL, "the file holds 6 bytes, fewer than the 10 that begin every NPY header"),
    (
        "2.0 of 11 bytes",
        WHOLE_V2[:11],
        TOO_SMALL,
        "the file holds 11 bytes, fewer than the 12 that begin a version 2.0 header",
    ),
    (
        "header cut",
        WHOLE[:60],
        PAST_END,
        "the file holds 60 bytes; its first 10 announce 118 bytes of header text, 50 follow them",
    ),
    (
        "one byte short",
        WHOLE[:-1],
        EXCEEDS,
        "the file holds 175 bytes; its 128-byte header announces 48 payload bytes, 47 follow it",
    ),
    (
        "2.0 header only",
        WHOLE_V2[:128],
        EXCEEDS,
        "the file holds 128 bytes; its 128-byte header announces 48 payload bytes, 0 follow it",
    ),
]


@pytest.mark.parametrize("name,data,text,detail", SHORT_FILES, ids=[c[0] for c in SHORT_FILES])
def test_short_files_name_the_path_and_the_size(tmp_path, name, data, text, detail):
    assert len(WHOLE) == 176 and len(WHOLE_V2) == 176
    path = tmp_path / f"{name}.npy"
    path.write_bytes(data)
    for load in (npy.load_npy, npy.load_npy_to_numpy):
        with pytest.raises(RuntimeError) as info:
            load(str(path))
        assert str(info.value) == f"{text}: {path}: {detail}"
    # The same bytes in memory keep the bare text.
    with pytest.raises(RuntimeError) as info:
        npy.load_npy_from_memory(list(data))
    assert str(info.value) == text


def test_short_file_errors_keep_a_bytes_path_readable(tmp_path):
    path = os.fsencode(str(tmp_path)) + b"/\xff.npy"
    with open(path, "wb"):
        pass
    with pytest.raises(RuntimeError) as info:
        npy.load_npy(path)
    assert (
        str(info.value) == f"{TOO_SMALL}: {tmp_path}/\\xff.npy: the file is empty (0 bytes), so it holds no NPY header"
    )


def test_replacing_keeps_permissions_and_symlinks(tmp_path):
    real = tmp_path / "real.npy"
    link = tmp_path / "link.npy"
    npy.save_numpy_to_npy(str(real), np.ones(2))
    os.chmod(real, 0o600)
    os.symlink(real, link)
    npy.save_numpy_to_npy(str(link), np.arange(3.0))
    assert os.path.islink(link)
    np.testing.assert_array_equal(np.load(real), np.arange(3.0))
    assert os.stat(real).st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["link.npy", "real.npy"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_fifo_and_directory_fail_at_once(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    out = run_child(
        f"""
        import time, numpy as np, kelvo_addons
        npy = kelvo_addons.npy
        start = time.monotonic()
        messages = []
        for call in (lambda: npy.load_npy({fifo!r}), lambda: npy.load_npy_to_numpy({fifo!r}),
                     lambda: npy.save_numpy_to_npy({fifo!r}, np.ones(2)),
                     lambda: npy.load_npy({str(tmp_path)!r})):
            try:
                call()
            except RuntimeError as e:
                messages.append(str(e))
        assert messages == ["Cannot open file for reading: " + {fifo!r} + " (not a regular file)"] * 2 + [
            "Cannot open file for writing: " + {fifo!r} + " (" + {os.strerror(errno.ENXIO)!r} + ")",
            "Cannot open file for reading: " + {str(tmp_path)!r} + " (not a regular file)"], messages
        assert time.monotonic() - start < 1.0
        print("OK")
    """,
        timeout=20,
    )
    assert out == "OK"
    assert os.listdir(tmp_path) == ["fifo"]


def test_failed_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "a.npy"
    np.save(path, np.arange(4.0))
    old = path.read_bytes()
    out = run_child(f"""
        import resource, signal, numpy as np, kelvo_addons
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            kelvo_addons.npy.save_numpy_to_npy({str(path)!r}, np.ones(100000))
        except RuntimeError as e:
            assert str(e) == {f"Failed to write file: {path} ({os.strerror(errno.EFBIG)})"!r}, str(e)
            print("OK")
    """)
    assert out == "OK"
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["a.npy"]
