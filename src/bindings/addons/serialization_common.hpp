#pragma once
// Pieces of the serialization submodule that other serialization bindings
// reuse: byte conversion, payload arguments, and the ownership transfer of
// serializer objects into the process-wide manager.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "serialization/core/serialization_manager.hpp"

namespace kelvo::bindings::addons {

/// The bytes of a Python `bytes` object, without a copy.
inline std::string_view bytesView(const pybind11::bytes& data) {
    char* pointer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &pointer, &size) != 0) throw pybind11::error_already_set();
    return {pointer, static_cast<std::size_t>(size)};
}

/// A new library byte vector with the contents of `data`.
inline kelvo::serialization::Bytes bytesVector(const pybind11::bytes& data) {
    const std::string_view view = bytesView(data);
    return kelvo::serialization::Bytes(view.begin(), view.end());
}

/// A new Python `bytes` object built from the library's vector.
inline pybind11::bytes toPyBytes(const kelvo::serialization::Bytes& bytes) {
    return pybind11::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/// A payload argument of type `bytes`.  Objects that expose the buffer
/// protocol (NumPy arrays, bytearray, memoryview) also get through the
/// argument conversion, so that payloadView can refuse them with a
/// TypeError that says how to convert them, instead of the binding
/// library's mismatch report, which prints the whole argument.  Signatures
/// show it as `bytes`.
struct PayloadBytes {
    pybind11::object object;
};

}  // namespace kelvo::bindings::addons

namespace pybind11::detail {

template <>
struct type_caster<kelvo::bindings::addons::PayloadBytes> {
    PYBIND11_TYPE_CASTER(kelvo::bindings::addons::PayloadBytes, const_name("bytes"));

    bool load(handle src, bool /*convert*/) {
        if (!PyBytes_Check(src.ptr()) && !PyObject_CheckBuffer(src.ptr())) return false;
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace pybind11::detail

namespace kelvo::bindings::addons {

/// The bytes of a `bytes` payload, without a copy.  Any other object raises
/// TypeError naming `function`, the object's type and the conversion to
/// bytes; the object itself is not printed.
inline std::string_view payloadView(const PayloadBytes& data, const char* function) {
    if (PyBytes_Check(data.object.ptr())) return bytesView(pybind11::reinterpret_borrow<pybind11::bytes>(data.object));
    const pybind11::handle type = pybind11::type::handle_of(data.object);
    const std::string module = pybind11::str(type.attr("__module__"));
    const std::string qualname = pybind11::str(type.attr("__qualname__"));
    const std::string name = module == "builtins" ? qualname : module + "." + qualname;
    // An array can only come from NumPy when NumPy is loaded.
    const pybind11::dict modules = pybind11::module_::import("sys").attr("modules");
    const bool array = modules.contains("numpy") && pybind11::isinstance(data.object, modules["numpy"].attr("ndarray"));
    const std::string how =
        array ? "pass arr.tobytes() (the raw values in C order; shape and dtype are not stored)" : "pass bytes(data)";
    throw pybind11::type_error(std::string(function) + "(): data must be bytes, not " + name + "; " + how);
}

/// The Python class of the process-wide manager, as registered.
using ManagerClass = pybind11::class_<kelvo::serialization::SerializationManager,
                                      std::unique_ptr<kelvo::serialization::SerializationManager, pybind11::nodelete>>;

/// Adds an overload of SerializationManager.register_serializer for the
/// serializer class T, which must be bound with pybind11::classh (a class
/// registered later reaches the manager class through
/// reinterpret_borrow<ManagerClass>(m.attr("SerializationManager"))): the library
/// object is moved out of the Python object (ValueError when it was moved
/// before or is owned elsewhere) and handed to the manager.
template <typename T>
void addSerializerRegistration(ManagerClass& manager_class) {
    manager_class.def(
        "register_serializer",
        [](kelvo::serialization::SerializationManager& manager, std::unique_ptr<T> serializer) {
            manager.registerSerializer(std::move(serializer));
        },
        "Register a serializer", pybind11::arg("serializer").none(false));
}

}  // namespace kelvo::bindings::addons
