#pragma once
// Pieces of the serialization submodule that other serialization bindings
// reuse: byte conversion and the ownership transfer of serializer objects
// into the process-wide manager.
#include <pybind11/pybind11.h>

#include <memory>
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
