"""The NumPy conversions of kelvo_addons.npy against numpy.load itself.

load_npy_to_numpy and NpyArray.to_numpy give an array only where numpy.load
gives the same array for the same bytes; where numpy.load refuses a file they
raise ValueError naming the fault.  The reader behind load_npy and
load_npy_from_memory stays lenient.
"""

import errno
import io
import os
import random
import warnings

import numpy as np
import pytest

import kelvo_addons

npy = kelvo_addons.npy

PAYLOAD = np.arange(1.0, 7.0).tobytes()  # six doubles


def image(text, payload=PAYLOAD, version=(1, 0)):
    if isinstance(text, str):
        text = text.encode("latin-1")
    width = 2 if version[0] == 1 else 4
    return b"\x93NUMPY" + bytes(version) + len(text).to_bytes(width, "little") + text + payload


def header(descr="'<f8'", order="False", shape="(2, 3)"):
    return "{'descr': %s, 'fortran_order': %s, 'shape': %s, }\n" % (descr, order, shape)


def numpy_load(data):
    """numpy.load's answer: the array, or None when it refuses the bytes."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.load(io.BytesIO(data))
        except Exception:  # numpy refuses with ValueError, TypeError, SyntaxError...
            return None


def ours(data, tmp_path):
    """Our conversions of the bytes, each an array or the exception raised:
    (load_npy_to_numpy, [load_npy(...).to_numpy(), load_npy_from_memory(...).to_numpy()])."""
    path = tmp_path / "x.npy"
    path.write_bytes(data)

    def attempt(convert):
        try:
            return convert()
        except Exception as e:  # noqa: BLE001 - the kind is checked by the caller
            return e

    strict = attempt(lambda: npy.load_npy_to_numpy(str(path)))
    lenient = [
        attempt(lambda: npy.load_npy(str(path)).to_numpy()),
        attempt(lambda: npy.load_npy_from_memory(list(data)).to_numpy()),
    ]
    return strict, lenient


def assert_same_array(got, want):
    assert isinstance(got, np.ndarray), repr(got)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.flags.f_contiguous == want.flags.f_contiguous
    assert got.flags.c_contiguous == want.flags.c_contiguous
    np.testing.assert_array_equal(got, want)


def assert_lenient_route_sound(results, want):
    """Through the lenient reader: NumPy's array, or a refusal (the reader's
    own errors included), never another array."""
    for got in results:
        if isinstance(got, np.ndarray):
            assert want is not None
            assert_same_array(got, want)
        else:
            assert isinstance(got, (ValueError, RuntimeError)), repr(got)


# (name, bytes, a text the ValueError holds) -- numpy.load refuses every one.
NUMPY_REFUSES = [
    ("no shape entry", image("{'descr': '<f8', 'fortran_order': False, }\n", PAYLOAD[:8]), "lacks the key 'shape'"),
    ("shape a list", image(header(shape="[2, 3]")), "'shape' is not a tuple of integers: [2, 3]"),
    ("shape an int", image(header(shape="6")), "'shape' is not a tuple of integers: 6"),
    ("shape (6)", image(header(shape="(6)")), "'shape' is not a tuple of integers: 6"),
    ("float extent", image(header(shape="(2., 3)")), "'shape' is not a tuple of integers: (2., 3)"),
    ("bool extent", image(header(shape="(True, 6)")), "'shape' is not a tuple of integers"),
    ("order 'yes'", image(header(order="'yes'")), "'fortran_order' is not True or False: 'yes'"),
    ("order 0", image(header(order="0")), "'fortran_order' is not True or False: 0"),
    ("garbled key", image(header().replace("'shape'", "'shapf'")), "key other than"),
    ("extra key", image(header().replace("}", "'x': 1}")), "key other than"),
    ("negative extent", image(header(shape="(-1,)")), "negative extent"),
    ("not a dict", image("[('descr', '<f8')]\n"), "is not a dictionary"),
    ("trailing comma", image(header().rstrip("\n") + ",\n"), "is not a Python literal"),
    ("unclosed", image(header().replace("}", "")), "is not a Python literal"),
    ("NUL after", image(header().rstrip("\n") + "\x00"), "is not a Python literal"),
    ("vertical tab", image(header().rstrip("\n") + "\x0b\n"), "is not a Python literal"),
    ("text on the next line", image(header() + " x"), "is not a Python literal"),
    ("leading zero", image(header(shape="(02, 3)")), "'shape' is not a tuple of integers: (02, 3)"),
    ("too big", image(header(shape="(0, 1152921504606846976)"), b""), "too big for an array"),
    ("65 dimensions", image(header(shape="(" + "1, " * 65 + ")"), PAYLOAD[:8]), "more than 64 extents"),
    ("latin-1 in descr", image(header(descr="'<f\xe98'")), "'<f\\xe98'"),
]


@pytest.mark.parametrize("name,data,fault", NUMPY_REFUSES, ids=[c[0] for c in NUMPY_REFUSES])
def test_files_numpy_refuses_are_refused(tmp_path, name, data, fault):
    assert numpy_load(data) is None
    strict, lenient = ours(data, tmp_path)
    assert isinstance(strict, ValueError), repr(strict)
    assert fault in str(strict), str(strict)
    assert_lenient_route_sound(lenient, None)
    # Where the lenient reader takes the file, to_numpy names the same fault.
    try:
        loaded = npy.load_npy_from_memory(list(data))
    except (ValueError, RuntimeError):
        return
    with pytest.raises(ValueError) as info:
        loaded.to_numpy()
    assert str(info.value) == str(strict)


# Files numpy.load reads, spelled in ways numpy.save never writes.
NUMPY_READS = [
    ("canonical", image(header())),
    ("no newline", image(header().rstrip("\n"))),
    ("keys reordered, double quotes", image('{"shape": (2, 3), "fortran_order": False, "descr": "<f8"}')),
    ("whitespace and line breaks", image("\t{'descr':'<f8',\n'fortran_order' :False ,\r\n 'shape':(\f2,3\n)}\r\n\f")),
    ("parenthesised values", image(header(descr="('<f8')", order="(False)", shape="((2), 3,)"))),
    ("signs and bases", image(header(shape="(+0x2, 0b11)"))),
    ("fortran order", image(header(order="True"))),
    ("scalar", image(header(shape="()"), PAYLOAD[:8])),
    ("empty", image(header(shape="(0, 5)"), b"")),
    ("largest empty", image(header(shape="(0, 1152921504606846975)"), b"")),
    ("version 2.0", image(header(), version=(2, 0))),
    ("version 3.0", image(header(), version=(3, 0))),
    ("64 dimensions", image(header(shape="(" + "1, " * 62 + "2, 3)"))),
]


@pytest.mark.parametrize("name,data", NUMPY_READS, ids=[c[0] for c in NUMPY_READS])
def test_files_numpy_reads_give_numpys_array(tmp_path, name, data):
    want = numpy_load(data)
    assert want is not None
    strict, lenient = ours(data, tmp_path)
    assert_same_array(strict, want)
    assert_lenient_route_sound(lenient, want)


# numpy.load reads these too; the conversions refuse them on purpose.
DELIBERATE = [
    # NumPy takes the last of two values.
    ("duplicate key", image(header().replace("}", "'shape': (6,)}")), "gives the key 'shape' twice"),
    # Types outside the six supported ones.
    (
        "structured dtype",
        image(header(descr="[('a', '<i4'), ('b', '<f8')]", shape="(2,)"), bytes(24)),
        "'descr' is not one of the supported types",
    ),
    ("big-endian", image(header(descr="'>f8'")), "big-endian"),
    # NumPy ignores bytes after the payload.
    (
        "bytes after the payload",
        image(header(), PAYLOAD + b"\0" * 8),
        "NPY payload size does not match shape: the header needs 48 bytes, the image holds 56",
    ),
    ("comment", image(header().rstrip("\n") + " # note\n"), "is not a Python literal"),
    ("string escape", image(header(descr="'\\x3cf8'")), "string escapes are not supported"),
    ("string prefix", image(header(descr="u'<f8'")), "is not a Python literal"),
    ("other dtype spelling", image(header(descr="'float64'")), "'descr' is not one of the supported types"),
]


@pytest.mark.parametrize("name,data,fault", DELIBERATE, ids=[c[0] for c in DELIBERATE])
def test_files_refused_on_purpose(tmp_path, name, data, fault):
    assert numpy_load(data) is not None
    strict, lenient = ours(data, tmp_path)
    assert isinstance(strict, ValueError), repr(strict)
    assert fault in str(strict), str(strict)
    for got in lenient:
        assert isinstance(got, (ValueError, RuntimeError)), repr(got)


def test_mutated_headers_never_load_where_numpy_refuses(tmp_path):
    """One- and two-character mutations of a valid header: every array we
    give is the one numpy.load gives; every refusal is a ValueError or the
    reader's RuntimeError, never another exception."""
    rng = random.Random(36)
    base = header(shape="(2, 3)").encode()
    alphabet = b"()[]{},:'\" \n\t-+.0123456789xTrueFalsedescrfortran_ordershape<>f8i4u\x00\xe9"
    path = tmp_path / "m.npy"
    numpy_loaded = refused = 0
    for _ in range(3000):
        text = bytearray(base)
        for _ in range(rng.choice((1, 2))):
            pos = rng.randrange(len(text))
            op = rng.randrange(3)
            if op == 0:
                text[pos] = rng.choice(alphabet)
            elif op == 1:
                del text[pos]
            else:
                text.insert(pos, rng.choice(alphabet))
        data = image(bytes(text))
        want = numpy_load(data)
        path.write_bytes(data)
        attempts = (lambda: npy.load_npy_to_numpy(str(path)), lambda: npy.load_npy_from_memory(list(data)).to_numpy())
        for attempt in attempts:
            try:
                got = attempt()
            except (ValueError, RuntimeError):
                refused += 1
                continue
            assert want is not None, bytes(text)
            assert_same_array(got, want)
        numpy_loaded += want is not None
    # The mutations reach both sides of the rule.
    assert numpy_loaded > 100 and refused > 1000


def test_parse_failures_are_value_errors_with_printable_text(tmp_path):
    # An extent beyond 64 bits: the lenient reader's "stoull" is no IndexError.
    data = image(header(shape="(123456789012345678901,)"))
    with pytest.raises(ValueError, match="^stoull$"):
        npy.load_npy_from_memory(list(data))
    with pytest.raises(ValueError, match="extent beyond any array"):
        (tmp_path / "a.npy").write_bytes(data)
        npy.load_npy_to_numpy(str(tmp_path / "a.npy"))
    # Bytes that are no UTF-8 come back escaped as Python's backslashreplace
    # decoding writes them, not as UnicodeDecodeError.
    raw = b"<f\xff\xc3"
    with pytest.raises(RuntimeError) as info:
        npy.load_npy_from_memory(list(image(b"{'descr': '" + raw + b"', 'fortran_order': False, 'shape': (), }\n")))
    assert str(info.value) == "Unknown NPY dtype: " + raw.decode("utf-8", "backslashreplace")
    with pytest.raises(RuntimeError) as info:
        npy.dtype_from_string(b"\xe9t\xe9")
    assert str(info.value) == "Unknown NPY dtype: \\xe9t\\xe9"
    missing = str(tmp_path).encode() + b"/\xff.npy"
    with pytest.raises(RuntimeError) as info:
        npy.load_npy(missing)
    assert str(info.value) == (
        "Cannot open file for reading: "
        + missing.decode("utf-8", "backslashreplace")
        + f" ({os.strerror(errno.ENOENT)})"
    )


def test_lenient_reader_is_unchanged_and_its_array_remembers_the_refusal():
    loaded = npy.load_npy_from_memory(list(image(header(shape="(6)"))))
    assert loaded.header.shape == [6] and len(loaded.data) == 48
    with pytest.raises(ValueError, match="'shape' is not a tuple of integers: 6"):
        loaded.to_numpy()
    # Writing it out gives the header numpy.save writes, which converts.
    again = npy.load_npy_from_memory(npy.save_npy_to_memory(loaded))
    np.testing.assert_array_equal(again.to_numpy(), np.arange(1.0, 7.0))
    # An array built in Python has no file to be refused for.
    built = npy.NpyArray()
    built.header.shape = [0]
    assert built.to_numpy().shape == (0,)


def test_payload_size_rules(tmp_path):
    path = tmp_path / "p.npy"
    path.write_bytes(image(header(), PAYLOAD[:-1]))
    with pytest.raises(RuntimeError, match="^NPY data size exceeds buffer size: .*, 47 follow it$"):
        npy.load_npy_to_numpy(str(path))
    path.write_bytes(image(header(), PAYLOAD + b"\0"))
    with pytest.raises(ValueError, match="the header needs 48 bytes, the image holds 49"):
        npy.load_npy_to_numpy(str(path))
    loaded = npy.load_npy(str(path))
    assert len(loaded.data) == 48
    with pytest.raises(ValueError, match="the header needs 48 bytes, the image holds 49"):
        loaded.to_numpy()


def test_shapes_no_array_can_have_are_value_errors():
    array = npy.NpyArray()
    array.header.shape = [0, 1 << 62]
    with pytest.raises(ValueError) as info:
        array.to_numpy()
    assert str(info.value) == (
        "header.shape: the result of shape (0, 4611686018427387904) with 8-byte elements "
        "exceeds the largest possible array"
    )
    # NumPy draws the same line.
    with pytest.raises(ValueError):
        np.empty((0, 1 << 62))
    array.header.shape = [0, (1 << 60) - 1]
    assert array.to_numpy().shape == (0, (1 << 60) - 1)
