"""kelvo_addons.npy against NumPy's own NPY files, byte for byte."""

import io

import numpy as np
import pytest

import kelvo_addons

npy = kelvo_addons.npy

DTYPES = ["<f4", "<f8", "<i4", "<i8", "<u4", "<u8"]
SHAPES = [(), (0,), (1,), (3,), (2, 3), (0, 5), (2, 3, 4)]


def numpy_bytes(array, version=None):
    buf = io.BytesIO()
    if version is None:
        np.save(buf, array)
    else:
        np.lib.format.write_array(buf, array, version=version)
    return buf.getvalue()


def sample(dtype, shape, order="C"):
    count = int(np.prod(shape))
    return np.asarray(np.arange(1, count + 1) * 3 - 7, dtype=dtype).reshape(shape, order=order)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
def test_writer_reproduces_numpy_save(dtype, shape):
    expected = numpy_bytes(sample(dtype, shape))
    loaded = npy.load_npy_from_memory(list(expected))
    assert npy.dtype_to_string(loaded.header.dtype) == dtype
    assert loaded.header.shape == list(shape)
    assert bytes(npy.save_npy_to_memory(loaded)) == expected


@pytest.mark.parametrize("shape", [(2, 3), (3, 4, 2)])
def test_fortran_order_files_are_reproduced_and_converted(shape):
    array = sample("<f8", shape, order="F")
    assert array.flags.f_contiguous and not array.flags.c_contiguous
    expected = numpy_bytes(array)
    loaded = npy.load_npy_from_memory(list(expected))
    assert loaded.header.fortran_order is True
    assert bytes(npy.save_npy_to_memory(loaded)) == expected
    converted = loaded.to_numpy()
    np.testing.assert_array_equal(converted, array)
    assert converted.flags.f_contiguous


@pytest.mark.parametrize("shape", [(), (0,), (1,), (3,), (2, 3), (0, 5), (2, 3, 4)])
def test_save_numpy_to_npy_writes_numpy_save_bytes(tmp_path, shape):
    array = sample("<f8", shape)
    path = tmp_path / "a.npy"
    npy.save_numpy_to_npy(str(path), array)
    assert path.read_bytes() == numpy_bytes(array)


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("order", ["C", "F"])
def test_numpy_files_of_every_version_are_read(tmp_path, version, order):
    array = sample("<f8", (3, 4, 2), order=order)
    data = numpy_bytes(array, version)
    assert data[6] == version[0]
    loaded = npy.load_npy_from_memory(list(data))
    np.testing.assert_array_equal(loaded.to_numpy(), array)
    path = tmp_path / "v.npy"
    path.write_bytes(data)
    np.testing.assert_array_equal(npy.load_npy_to_numpy(str(path)), array)
    np.testing.assert_array_equal(npy.load_npy(str(path)).to_numpy(), array)


def test_version_two_header_beyond_16_bits(tmp_path):
    # numpy writes 2.0 for any header that does not fit 1.0; pad one by hand.
    array = sample("<i8", (4,))
    data = numpy_bytes(array, (2, 0))
    header_len = int.from_bytes(data[8:12], "little")
    text = data[12 : 12 + header_len].rstrip(b"\n ")
    new_text = text + b" " * (70000 - len(text)) + b"\n"
    big = data[:8] + len(new_text).to_bytes(4, "little") + new_text + data[12 + header_len :]
    np.testing.assert_array_equal(np.lib.format.read_array(io.BytesIO(big), max_header_size=1 << 20), array)
    loaded = npy.load_npy_from_memory(list(big))
    assert loaded.header.shape == [4]
    assert loaded.data == array.tobytes()


def with_payload(dtype_value, shape, raw):
    """An NpyArray with the given header and payload (set through an image)."""
    array = npy.NpyArray()
    array.header.dtype = npy.NpyDataType(dtype_value)
    array.header.shape = list(shape)
    return npy.load_npy_from_memory(list(bytes(npy.save_npy_to_memory(array)) + raw))


# A header text beyond 128 bytes that numpy can still allocate: 25 extents.
LONG_SHAPE = (1,) * 23 + (2, 3)


@pytest.mark.parametrize("dtype_value", range(6))
@pytest.mark.parametrize("shape", SHAPES + [(1,) * 13 + (2, 3), LONG_SHAPE])
def test_numpy_reads_every_file_we_write(tmp_path, dtype_value, shape):
    size = npy.dtype_size(npy.NpyDataType(dtype_value))
    raw = bytes((i * 37 + 11) % 256 for i in range(int(np.prod(shape)) * size))
    array = with_payload(dtype_value, shape, raw)
    path = tmp_path / "w.npy"
    npy.save_npy(str(path), array)
    back = np.load(path)
    assert back.dtype == np.dtype(DTYPES[dtype_value])
    assert back.shape == tuple(shape)
    assert back.tobytes() == raw


def test_long_headers_follow_the_padding_rule():
    shape = LONG_SHAPE
    array = npy.NpyArray()
    array.header.shape = list(shape)
    image = bytes(npy.save_npy_to_memory(array))
    header_len = int.from_bytes(image[8:10], "little")
    total = 10 + header_len
    text = image[10:total]
    assert total % 64 == 0 and total > 128
    assert text.endswith(b"\n")
    stripped = text[:-1].rstrip(b" ")
    assert stripped == ("{'descr': '<f8', 'fortran_order': False, 'shape': %s, }" % (shape,)).encode()
    assert total - (10 + len(stripped) + 1) < 64
    header = np.lib.format.read_array_header_1_0(io.BytesIO(image[8:]))
    assert header == (shape, False, np.dtype("<f8"))
    assert np.load(io.BytesIO(image + bytes(48))).shape == shape


BIG = 1 << 32


def image(text, payload, version=(1, 0)):
    width = 2 if version[0] == 1 else 4
    return b"\x93NUMPY" + bytes(version) + len(text).to_bytes(width, "little") + text + b"\x01" * payload


def header(descr, shape):
    return ("{'descr': '%s', 'fortran_order': False, 'shape': %s, }\n" % (descr, shape)).encode()


MALFORMED = [
    ("nine bytes", image(header("<f8", "(2, 3)"), 48)[:9], RuntimeError, "NPY buffer too small for header"),
    ("bad magic", b"\x92" + image(header("<f8", "(2, 3)"), 48)[1:], RuntimeError, "Invalid NPY magic number"),
    ("version 4.0", image(header("<f8", "(2, 3)"), 48, (4, 0)), RuntimeError, "Unsupported NPY version: 4.0"),
    (
        "2.0 of 11 bytes",
        image(header("<f8", "(2, 3)"), 48, (2, 0))[:11],
        RuntimeError,
        "NPY buffer too small for header",
    ),
    ("H past the end", image(header("<f8", "(2, 3)"), 0)[:60], RuntimeError, "NPY header length exceeds buffer size"),
    ("no newline", image(b"{'descr': '<f8', }", 8), ValueError, "NPY header text has no newline"),
    ("(2, x)", image(header("<f8", "(2, x)"), 16), ValueError, "stoull"),
    # An extent beyond 64 bits is a malformed file, not an index: ValueError.
    ("21 digits", image(header("<f8", "(123456789012345678901,)"), 16), ValueError, "stoull"),
    (
        "2^32 x 2^32",
        image(header("<f8", "(%d, %d)" % (BIG, BIG)), 64),
        RuntimeError,
        "NPY data size exceeds buffer size",
    ),
    ("one byte short", image(header("<f8", "(2, 3)"), 47), RuntimeError, "NPY data size exceeds buffer size"),
    (">f8", image(header(">f8", "(2, 3)"), 48), RuntimeError, "Big-endian NPY files are not supported"),
    ("|u1", image(header("|u1", "(2, 3)"), 48), RuntimeError, "Unknown NPY dtype: |u1"),
]


@pytest.mark.parametrize("name,data,kind,message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_inputs(name, data, kind, message):
    with pytest.raises(kind) as info:
        npy.load_npy_from_memory(list(data))
    assert str(info.value) == message


def test_lenient_reading():
    assert npy.load_npy_from_memory(list(image(header("<f8", "(3)"), 24))).header.shape == [3]
    assert npy.load_npy_from_memory(list(image(header("<f8", "( 2 , 3 )"), 48))).header.shape == [2, 3]
    empty = npy.load_npy_from_memory(list(image(header("<f8", "(%d, %d, 0)" % (1 << 40, 1 << 40)), 0)))
    assert empty.header.shape == [1 << 40, 1 << 40, 0] and empty.data == b""
    with pytest.raises(RuntimeError, match="NPY data size exceeds buffer size"):
        npy.load_npy_from_memory(list(image(header("<f8", "(-1,)"), 64)))
    # A one-megabyte 2.0 header.
    text = b"{'descr': '<i4', " + b"x" * (1 << 20) + b" 'shape': (2, 3), }\n"
    loaded = npy.load_npy_from_memory(list(image(text, 24, (2, 0))))
    assert loaded.header.shape == [2, 3] and len(loaded.data) == 24
