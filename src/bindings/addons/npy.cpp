// kelvo_addons.npy: NPY files and in-memory NPY images, and conversions of
// float64 NPY arrays to and from NumPy arrays.
//
// Conversions copy no more than NumPy does: save_numpy_to_npy writes the
// header and then the NumPy buffer itself; load_npy_to_numpy parses the
// header first and reads the payload straight into the new array.
//
// The reader of load_npy and load_npy_from_memory is lenient; the
// conversions to NumPy arrays are not: load_npy_to_numpy and
// NpyArray.to_numpy give only arrays numpy.load gives for the same bytes and
// refuse everything else with ValueError (NpyHeaderRules::NumPy).  Paths
// holding a NUL byte are refused before any file is touched.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/arrays.hpp"
#include "bindings/common/containers.hpp"
#include "bindings/common/error_text.hpp"
#include "bindings/common/paths.hpp"
#include "serialization/files/npy.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

using kelvo::io::NpyArray;
using kelvo::io::NpyDataType;
using kelvo::io::NpyHeader;
using kelvo::io::NpyHeaderRules;
using kelvo::io::NpyLayout;

using C64Array = ArrayArgOf<double, py::array::c_style | py::array::forcecast>;

constexpr const char* kOnlyFloat64 =
    "Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes";

/// An NpyArray as Python holds it.  For one read from a file or from bytes,
/// `numpy_refusal` says why numpy.load would not give the array the lenient
/// reader gave (a header NumPy refuses or reads otherwise, bytes after the
/// payload); to_numpy refuses the array with that text.  Empty for arrays
/// NumPy reads alike and for arrays built in Python.
struct BoundNpyArray : NpyArray {
    std::string numpy_refusal;
};

/// Runs `f` and passes its errors on as Python should see them: the texts
/// made valid UTF-8 (they may quote a header's bytes or a bytes path), and
/// the out-of-range "stoull" of an extent beyond 64 bits as ValueError, not
/// IndexError: it is a malformed file, not an index.
template <class F>
auto withNpyErrors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::out_of_range& e) {
        throw std::invalid_argument(valid_utf8_text(e.what()));
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(valid_utf8_text(e.what()));
    } catch (const std::length_error& e) {
        throw std::length_error(valid_utf8_text(e.what()));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(valid_utf8_text(e.what()));
    }
}

/// The array read under lenient rules from the image `layout` describes,
/// its payload copied by `read(dst)`.
template <class Read>
BoundNpyArray boundArray(const NpyLayout& layout, Read&& read) {
    BoundNpyArray out;
    out.header = layout.header;
    out.data.resize(static_cast<std::size_t>(layout.data_size));
    if (!out.data.empty()) read(out.data.data());
    try {
        kelvo::io::requireNumPyReadsLayout(layout);
    } catch (const std::invalid_argument& e) {
        out.numpy_refusal = e.what();
    }
    return out;
}

BoundNpyArray loadNpy(const std::string& path) {
    checked_path(path);
    return withNpyErrors([&] {
        kelvo::io::NpyFileReader reader(path);
        return boundArray(reader.layout(), [&](std::uint8_t* dst) { reader.readData(dst); });
    });
}

BoundNpyArray loadNpyFromMemory(const std::vector<std::uint8_t>& bytes) {
    return withNpyErrors([&] {
        const NpyLayout layout = kelvo::io::parseNpyLayout(bytes.data(), bytes.size(), NpyHeaderRules::Lenient);
        return boundArray(layout, [&](std::uint8_t* dst) {
            std::memcpy(dst, bytes.data() + layout.data_offset, static_cast<std::size_t>(layout.data_size));
        });
    });
}

/// A new writeable float64 array of the header's shape: row-major strides,
/// or column-major ones when fortran_order is set.  NumPy owns the buffer.
/// A shape no array can have is refused first (require_array_fits).
py::array_t<double> newArrayFor(const NpyHeader& header) {
    require_array_fits(header.shape, sizeof(double), "header.shape");
    const std::size_t ndim = header.shape.size();
    std::vector<py::ssize_t> shape(ndim);
    std::vector<py::ssize_t> strides(ndim, static_cast<py::ssize_t>(sizeof(double)));
    bool empty = false;
    for (std::size_t i = 0; i < ndim; ++i) {
        shape[i] = static_cast<py::ssize_t>(header.shape[i]);
        empty = empty || shape[i] == 0;
    }
    // Strides of an empty array are never used; they stay 8.
    if (!empty && ndim > 0) {
        if (header.fortran_order) {
            for (std::size_t i = 1; i < ndim; ++i) strides[i] = strides[i - 1] * shape[i - 1];
        } else {
            for (std::size_t i = ndim - 1; i > 0; --i) strides[i - 1] = strides[i] * shape[i];
        }
    }
    return py::array_t<double>(shape, strides);
}

py::array_t<double> npyArrayToNumpy(const BoundNpyArray& array) {
    if (!array.numpy_refusal.empty()) throw std::invalid_argument(valid_utf8_text(array.numpy_refusal));
    if (array.header.dtype != NpyDataType::FLOAT64) throw std::runtime_error(kOnlyFloat64);
    std::uint64_t bytes = 0;
    if (!kelvo::io::npyPayloadSize(array.header, bytes) || bytes != array.data.size()) {
        throw std::invalid_argument("NPY payload size does not match shape");
    }
    py::array_t<double> out = newArrayFor(array.header);
    if (bytes > 0) std::memcpy(out.mutable_data(), array.data.data(), static_cast<std::size_t>(bytes));
    return out;
}

/// Reads the file under NumPy's rules: only what numpy.load reads, as it
/// reads it.
py::array_t<double> loadNpyToNumpy(const std::string& path) {
    checked_path(path);
    return withNpyErrors([&] {
        kelvo::io::NpyFileReader reader(path, NpyHeaderRules::NumPy);
        const NpyHeader& header = reader.layout().header;
        if (header.dtype != NpyDataType::FLOAT64) {
            // Raised only once the whole file was read and parsed.
            std::vector<std::uint8_t> scratch(static_cast<std::size_t>(reader.layout().data_size));
            reader.readData(scratch.data());
            throw std::runtime_error(kOnlyFloat64);
        }
        py::array_t<double> out = newArrayFor(header);
        if (reader.layout().data_size > 0) reader.readData(out.mutable_data());
        return out;
    });
}

void saveNumpyToNpy(const std::string& path, const C64Array& array) {
    checked_path(path);
    NpyHeader header;
    header.dtype = NpyDataType::FLOAT64;
    header.fortran_order = false;
    for (py::ssize_t i = 0; i < array.ndim(); ++i) header.shape.push_back(static_cast<std::uint64_t>(array.shape(i)));
    withNpyErrors(
        [&] { kelvo::io::saveNpyData(path, header, array.data(), static_cast<std::size_t>(array.nbytes())); });
}

void saveNpy(const std::string& path, const BoundNpyArray& array) {
    checked_path(path);
    withNpyErrors([&] { kelvo::io::saveNpy(path, array); });
}

std::string headerRepr(const NpyHeader& h) {
    std::string out = "NpyHeader(dtype=" + kelvo::io::npyDtypeToString(h.dtype) + ", shape=(";
    for (std::size_t i = 0; i < h.shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(h.shape[i]);
    }
    out += "), fortran_order=";
    out += h.fortran_order ? "True" : "False";
    out += ")";
    return out;
}

}  // namespace

void register_npy(py::module_& m) {
    py::enum_<NpyDataType>(m, "NpyDataType")
        .value("FLOAT32", NpyDataType::FLOAT32)
        .value("FLOAT64", NpyDataType::FLOAT64)
        .value("INT32", NpyDataType::INT32)
        .value("INT64", NpyDataType::INT64)
        .value("UINT32", NpyDataType::UINT32)
        .value("UINT64", NpyDataType::UINT64)
        .export_values();

    py::class_<NpyHeader>(m, "NpyHeader")
        .def(py::init<>())
        .def_readwrite("dtype", &NpyHeader::dtype)
        .def_readwrite("shape", &NpyHeader::shape)
        .def_readwrite("fortran_order", &NpyHeader::fortran_order)
        .def("__repr__", &headerRepr);

    py::class_<BoundNpyArray>(m, "NpyArray")
        .def(py::init<>())
        .def_property_readonly(
            "header", [](BoundNpyArray& a) -> NpyHeader& { return a.header; },
            py::return_value_policy::reference_internal)
        .def_property_readonly("data",
                               [](const BoundNpyArray& a) {
                                   return py::bytes(reinterpret_cast<const char*>(a.data.data()), a.data.size());
                               })
        .def("to_numpy", &npyArrayToNumpy, "Convert a Float64 NPY array to a numpy ndarray")
        .def("__repr__",
             [](const BoundNpyArray& a) { return "NpyArray(shape=" + std::to_string(a.data.size()) + " bytes)"; });

    m.def("load_npy", &loadNpy, py::arg("path"), "Load a .npy file from disk, returns an NpyArray");
    m.def("save_npy", &saveNpy, py::arg("path"), py::arg("array").none(false),
          "Save an NpyArray to a .npy file on disk");
    m.def("load_npy_from_memory", &loadNpyFromMemory, py::arg("buffer"), "Load an NpyArray from raw bytes in memory");
    m.def(
        "save_npy_to_memory", [](const BoundNpyArray& array) { return kelvo::io::saveNpyToMemory(array); },
        py::arg("array").none(false), "Save an NpyArray to raw bytes in memory");
    m.def("load_npy_to_numpy", &loadNpyToNumpy, py::arg("path"),
          "Load a .npy file and convert to a numpy ndarray (Float64 only)");
    m.def("save_numpy_to_npy", &saveNumpyToNpy, py::arg("path"), py::arg("array"),
          "Save a numpy ndarray to a .npy file");
    m.def("dtype_to_string", &kelvo::io::npyDtypeToString, py::arg("dtype"),
          "Convert an NpyDataType to its NPY format string (e.g. '<f8')");
    m.def(
        "dtype_from_string",
        [](const std::string& s) { return withNpyErrors([&] { return kelvo::io::npyDtypeFromString(s); }); },
        py::arg("s"), "Parse an NPY format string to an NpyDataType");
    m.def("dtype_size", &kelvo::io::npyDtypeSize, py::arg("dtype"), "Return the byte size of an NpyDataType");
}

}  // namespace kelvo::bindings::addons
