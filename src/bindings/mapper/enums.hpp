#pragma once
// Enumeration and configuration conventions of kelvo_mapper.
//
// Enumerations of the library's configuration records are pybind11's classic
// enumeration classes (`py::enum_`), registered without the arithmetic option
// and without exporting their members into the module: a member is reached only
// as an attribute of its class.  Such a class
//   * is constructed from an int in the range of the underlying type (uint8:
//     0..255; anything else is a TypeError); a value that names no member still
//     yields an instance whose `name` is "???";
//   * offers value, __int__, __index__, name, __members__, __str__ "Cls.NAME",
//     __repr__ "<Cls.NAME: v>", __hash__ of the integer and pickling through
//     __getstate__/__setstate__ carrying the integer;
//   * compares equal only to an instance of the very same class holding the
//     same integer: never to a plain int, never to the other precision's twin.
//
// Configuration records become classes with a no-argument constructor (the
// library defaults) and one read-write property per exposed field.  Setters
// convert without range tests; an enum field accepts only an instance of its
// own enumeration class (not an int, not None) and reads back as a new
// instance holding the stored value.  Algorithm classes copy the configuration
// at construction, so later changes to the Python object never reach them.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelvo::bindings::mapper {

namespace py = pybind11;

/// The registered name of an auxiliary class: base name directly followed by
/// the owning class's Python name ("DistanceConfig" + "DistanceMatrixComputerF").
inline std::string aux_name(const char* base, const std::string& owner) { return std::string(base) + owner; }

/// Registers a classic enumeration `name` on `scope` with the given members,
/// in order, and returns the class object.
template <typename E>
py::enum_<E> bind_classic_enum(py::handle scope, const std::string& name,
                               std::initializer_list<std::pair<const char*, E>> members) {
    py::enum_<E> cls(scope, name.c_str());
    for (const auto& [member, value] : members) cls.value(member, value);
    return cls;
}

/// A read-write property for an enum field of a configuration record: reads
/// return a new enumeration instance holding the stored value; writes accept
/// only an instance of that enumeration class (an int, None or another
/// enumeration class do not match: TypeError) and store its value.
template <typename Record, typename E, typename... Options>
void def_enum_property(py::class_<Record, Options...>& cls, const char* name, E Record::*field) {
    cls.def_property(name, py::cpp_function([field](const Record& r) -> E { return r.*field; }, py::is_method(cls)),
                     py::cpp_function([field](Record& r, E value) { r.*field = value; }, py::is_method(cls),
                                      py::arg("value").none(false)));
}

/// A read-write property for a plain (number or bool) field: reads return a
/// copy, writes store the converted value without any range test.
template <typename Record, typename V, typename... Options>
void def_value_property(py::class_<Record, Options...>& cls, const char* name, V Record::*field) {
    cls.def_property(name, py::cpp_function([field](const Record& r) -> V { return r.*field; }, py::is_method(cls)),
                     py::cpp_function([field](Record& r, V value) { r.*field = value; }, py::is_method(cls)));
}

/// The object behind a bound-object argument that pybind11 let through as a
/// null pointer because Python passed None.  None passed where a bound object
/// argument is expected is RuntimeError with an empty message (the distance
/// and kNN computers instead refuse a None configuration as a TypeError, and
/// a None element of a node or edge list is a TypeError like any other
/// element of the wrong class).
template <typename V>
V& require_bound(V* object) {
    if (object == nullptr) throw std::runtime_error("");
    return *object;
}

/// The constructor of an algorithm class: one configuration object of the
/// same precision (by position or as `config`), copied into the new library
/// object, so later changes to the Python configuration never reach it.  The
/// default is one configuration holding the library defaults, made here, when
/// the class is registered.  None does not match (TypeError).
template <typename Algorithm, typename Config, typename... Options>
void def_config_constructor(py::class_<Algorithm, Options...>& cls) {
    cls.def(py::init([](const Config& config) { return Algorithm(config); }), py::arg("config").none(false) = Config());
}

}  // namespace kelvo::bindings::mapper
