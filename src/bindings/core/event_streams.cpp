// update_persistence: persistence of complexes built from add/remove events.
//
// Each event is a pair (type, simplex): the type "add" or "remove" as str,
// bytes or bytearray (the type is tested before the simplex is looked at),
// the simplex any non-text sequence, set, frozenset, generator, dict view,
// map or zip object of 32-bit ints, in any order and with repetitions.  The
// engine decides everything else (empty simplices, negative ids, faces
// before cofaces) and its failures come back as RuntimeError; exhausted
// memory raises MemoryError.
#include <pybind11/pybind11.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/common/containers.hpp"
#include "bindings/common/error_text.hpp"
#include "bindings/core/persistence_common.hpp"
#include "bindings/core/registrations.hpp"
#include "persistence/events/event_stream.hpp"
#include "persistence/records.hpp"

namespace py = pybind11;

namespace kelvo::bindings::core {
namespace {

using kelvo::persistence::PersistenceEvent;
using kelvo::persistence::PersistenceOptions;

/// The event type as bytes of text: str (UTF-8), bytes or bytearray.  The
/// common cases are read in place; anything else goes through the binding
/// library's string conversion, whose failure is a RuntimeError.
std::int32_t eventType(py::handle type) {
    std::string_view text;
    std::string converted;
    PyObject* obj = type.ptr();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) {
            PyErr_Clear();
            converted = py::cast<std::string>(type);  // raises the conversion error
        } else {
            text = std::string_view(data, static_cast<std::size_t>(size));
        }
    } else if (PyBytes_Check(obj)) {
        text = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    } else {
        converted = py::cast<std::string>(type);
        text = converted;
    }
    if (text == "add") return 0;
    if (text == "remove") return 1;
    throw std::invalid_argument("event type must be 'add' or 'remove'");
}

/// The simplex's vertex ids.  A list or tuple of plain ints inside the 32-bit
/// range is read directly; every other container or element goes through the
/// binding library's list conversion (same acceptance, RuntimeError on
/// failure).
std::vector<int> eventVertices(py::handle simplex) {
    PyObject* obj = simplex.ptr();
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        PyObject** items = PySequence_Fast_ITEMS(obj);
        std::vector<int> out;
        out.reserve(static_cast<std::size_t>(n));
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            if (!PyLong_CheckExact(items[i])) {
                plain = false;
                break;
            }
            int overflow = 0;
            const long value = PyLong_AsLongAndOverflow(items[i], &overflow);
            if (overflow != 0 || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
                plain = false;
                break;
            }
            out.push_back(static_cast<int>(value));
        }
        if (plain) return out;
    }
    return py::cast<std::vector<int>>(simplex);
}

/// The event conversion; Python errors of the iterator and of the tuple
/// conversion propagate unchanged, cast failures become RuntimeError.
std::vector<PersistenceEvent> parsePersistenceEvents(const py::iterable& events) {
    std::vector<PersistenceEvent> out;
    if (PyList_Check(events.ptr()) || PyTuple_Check(events.ptr())) {
        out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(events.ptr())));
    }
    for (py::handle item : events) {
        py::tuple event;
        if (PyTuple_Check(item.ptr())) {
            event = py::reinterpret_borrow<py::tuple>(item);
        } else {
            PyObject* converted = PySequence_Tuple(item.ptr());
            if (converted == nullptr) throw py::error_already_set();
            event = py::reinterpret_steal<py::tuple>(converted);
        }
        if (PyTuple_GET_SIZE(event.ptr()) != 2) {
            throw std::invalid_argument("each event must be a tuple: (type, simplex)");
        }
        const std::int32_t code = eventType(PyTuple_GET_ITEM(event.ptr(), 0));
        out.push_back(PersistenceEvent{code, kelvo::algebra::Simplex(eventVertices(PyTuple_GET_ITEM(event.ptr(), 1)))});
    }
    return out;
}

py::dict updatePersistence(const py::iterable& events, const PersistenceOptions& options) {
    checkPersistenceOptions(options.max_radius, options.error_tolerance);
    const std::vector<PersistenceEvent> parsed = parsePersistenceEvents(events);
    const auto outcome = kelvo::persistence::updatePersistence(parsed, options);
    kelvo::bindings::throwIfFailed(outcome);
    return persistenceResultToDict(outcome.value());
}

}  // namespace

void register_event_streams(py::module_& m) {
    // The default options object is built here, once, and belongs to this
    // function alone; it is never modified.
    py::arg_v options_arg("options", PersistenceOptions(), "PersistenceOptions()");
    m.def("update_persistence", &updatePersistence, py::arg("events"), std::move(options_arg).none(false));
}

}  // namespace kelvo::bindings::core
