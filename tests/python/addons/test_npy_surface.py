"""kelvo_addons.npy: enum, records, reprs, docstrings and conversions."""

import gc
import struct

import numpy as np
import pytest

import kelvo_addons

npy = kelvo_addons.npy

ONLY_FLOAT64 = "Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes"


def f64_image(shape, values, fortran=False):
    array = npy.NpyArray()
    array.header.shape = list(shape)
    array.header.fortran_order = fortran
    return list(bytes(npy.save_npy_to_memory(array)) + struct.pack("<%dd" % len(values), *values))


def test_enum_values_exported_and_any_byte_accepted():
    names = ["FLOAT32", "FLOAT64", "INT32", "INT64", "UINT32", "UINT64"]
    assert list(npy.NpyDataType.__members__) == names
    for value, name in enumerate(names):
        member = getattr(npy.NpyDataType, name)
        assert getattr(npy, name) is member
        assert int(member) == value and npy.NpyDataType(value) == member
        assert member != value
    odd = npy.NpyDataType(9)
    assert npy.dtype_to_string(odd) == "<f8" and npy.dtype_size(odd) == 8
    npy.NpyDataType(255)
    with pytest.raises(TypeError):
        npy.NpyDataType(256)


def test_dtype_functions():
    assert npy.dtype_from_string("<f4") == npy.FLOAT32
    assert npy.dtype_size(npy.UINT32) == 4 and npy.dtype_size(npy.INT64) == 8
    assert npy.dtype_to_string(npy.UINT64) == "<u8"
    with pytest.raises(RuntimeError, match="^Big-endian NPY files are not supported$"):
        npy.dtype_from_string(">f4")
    with pytest.raises(RuntimeError) as info:
        npy.dtype_from_string("|u1")
    assert str(info.value) == "Unknown NPY dtype: |u1"


def test_header_properties_and_repr():
    header = npy.NpyHeader()
    assert repr(header) == "NpyHeader(dtype=<f8, shape=(), fortran_order=False)"
    header.shape.append(3)
    assert header.shape == []
    header.shape = [2, 3]
    assert header.shape == [2, 3]
    assert repr(header) == "NpyHeader(dtype=<f8, shape=(2, 3), fortran_order=False)"
    header.dtype = npy.INT32
    header.shape = [5]
    header.fortran_order = True
    assert repr(header) == "NpyHeader(dtype=<i4, shape=(5), fortran_order=True)"
    with pytest.raises(TypeError):
        header.shape = [-1]
    with pytest.raises(AttributeError):
        header.other = 1


def test_array_header_is_a_live_view_and_data_a_copy():
    array = npy.load_npy_from_memory(f64_image((2, 3), [1, 2, 3, 4, 5, 6]))
    assert repr(array) == "NpyArray(shape=48 bytes)"
    assert repr(npy.NpyArray()) == "NpyArray(shape=0 bytes)"
    array.header.dtype = npy.INT32
    assert array.header.dtype == npy.INT32
    with pytest.raises(RuntimeError) as info:
        array.to_numpy()
    assert str(info.value) == ONLY_FLOAT64
    assert array.data == struct.pack("<6d", 1, 2, 3, 4, 5, 6)
    assert isinstance(array.data, bytes) and array.data is not array.data
    with pytest.raises(AttributeError):
        array.header = npy.NpyHeader()
    with pytest.raises(AttributeError):
        array.data = b""


def test_header_view_keeps_its_array_alive():
    header = npy.load_npy_from_memory(f64_image((4,), [1, 2, 3, 4])).header
    gc.collect()
    assert header.shape == [4]
    header.shape = [2, 2]
    assert repr(header) == "NpyHeader(dtype=<f8, shape=(2, 2), fortran_order=False)"


def test_to_numpy_orders_and_checks_the_payload():
    c = npy.load_npy_from_memory(f64_image((2, 3), [1, 2, 3, 4, 5, 6])).to_numpy()
    np.testing.assert_array_equal(c, [[1, 2, 3], [4, 5, 6]])
    f = npy.load_npy_from_memory(f64_image((2, 3), [1, 2, 3, 4, 5, 6], fortran=True)).to_numpy()
    np.testing.assert_array_equal(f, [[1, 3, 5], [2, 4, 6]])
    assert f.flags.writeable and c.flags.writeable
    scalar = npy.load_npy_from_memory(f64_image((), [2.5])).to_numpy()
    assert scalar.shape == () and scalar[()] == 2.5
    # A payload that does not match its shape is refused, never read past.
    with pytest.raises(ValueError, match="^NPY payload size does not match shape$"):
        _shape_changed().to_numpy()
    with pytest.raises(ValueError, match="^NPY payload size does not match shape$"):
        npy.NpyArray().to_numpy()
    huge = npy.load_npy_from_memory(f64_image((3,), [1, 2, 3]))
    huge.header.shape = [1 << 62, 1 << 62]
    with pytest.raises(ValueError, match="^NPY payload size does not match shape$"):
        huge.to_numpy()


def _shape_changed():
    array = npy.load_npy_from_memory(f64_image((3,), [1, 2, 3]))
    array.header.shape = [4]
    return array


def test_memory_functions_take_lists_of_ints_only():
    data = f64_image((2,), [1.5, -2.0])
    array = npy.load_npy_from_memory(data)
    assert npy.save_npy_to_memory(array) == data
    assert all(isinstance(b, int) for b in npy.save_npy_to_memory(array))
    assert npy.load_npy_from_memory(tuple(data)).data == array.data
    with pytest.raises(TypeError):
        npy.load_npy_from_memory(bytes(data))
    with pytest.raises(TypeError):
        npy.load_npy_from_memory(data[:-1] + [256])
    with pytest.raises(RuntimeError, match="^NPY buffer too small for header$"):
        npy.load_npy_from_memory([1, 2, 3])
    with pytest.raises(RuntimeError, match="^Invalid NPY magic number$"):
        npy.load_npy_from_memory([0] * 10)
    with pytest.raises(TypeError):
        npy.save_npy_to_memory(None)


DOCS = {
    "load_npy": ("load_npy(path: str) -> kelvo_addons.npy.NpyArray", "Load a .npy file from disk, returns an NpyArray"),
    "save_npy": (
        "save_npy(path: str, array: kelvo_addons.npy.NpyArray) -> None",
        "Save an NpyArray to a .npy file on disk",
    ),
    "load_npy_from_memory": (
        "load_npy_from_memory(buffer: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex])"
        " -> kelvo_addons.npy.NpyArray",
        "Load an NpyArray from raw bytes in memory",
    ),
    "save_npy_to_memory": (
        "save_npy_to_memory(array: kelvo_addons.npy.NpyArray) -> list[int]",
        "Save an NpyArray to raw bytes in memory",
    ),
    "load_npy_to_numpy": (
        "load_npy_to_numpy(path: str) -> numpy.typing.NDArray[numpy.float64]",
        "Load a .npy file and convert to a numpy ndarray (Float64 only)",
    ),
    "save_numpy_to_npy": (
        "save_numpy_to_npy(path: str, array: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None",
        "Save a numpy ndarray to a .npy file",
    ),
    "dtype_to_string": (
        "dtype_to_string(dtype: kelvo_addons.npy.NpyDataType) -> str",
        "Convert an NpyDataType to its NPY format string (e.g. '<f8')",
    ),
    "dtype_from_string": (
        "dtype_from_string(s: str) -> kelvo_addons.npy.NpyDataType",
        "Parse an NPY format string to an NpyDataType",
    ),
    "dtype_size": ("dtype_size(dtype: kelvo_addons.npy.NpyDataType) -> int", "Return the byte size of an NpyDataType"),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_function_signatures_and_docstrings(name):
    signature, doc = DOCS[name]
    assert getattr(npy, name).__doc__ == signature + "\n\n" + doc + "\n"


def test_to_numpy_docstring():
    assert npy.NpyArray.to_numpy.__doc__ == (
        "to_numpy(self: kelvo_addons.npy.NpyArray) -> numpy.typing.NDArray[numpy.float64]\n\n"
        "Convert a Float64 NPY array to a numpy ndarray\n"
    )
