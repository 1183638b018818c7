"""kelvo_addons.npy files: round trips, failures that leave old files intact,
and special files that must not block."""

import errno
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
    with pytest.raises(RuntimeError, match="^NPY data size exceeds buffer size$"):
        npy.load_npy_to_numpy(str(path))
    np.save(path, np.arange(4.0).reshape(2, 2).T)
    assert npy.load_npy(str(path)).header.fortran_order
    np.testing.assert_array_equal(npy.load_npy_to_numpy(str(path)), [[0, 2], [1, 3]])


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
