// update_persistence: persistence of complexes built from add/remove events.
//
// Each event is a pair (type, simplex): the type "add" or "remove" as str,
// bytes or bytearray (the type is tested before the simplex is looked at),
// the simplex any non-text sequence, set, frozenset, generator, dict view,
// map or zip object of 32-bit ints, in any order and with repetitions.  The
// engine decides everything else (empty simplices, negative ids, faces
// before cofaces) and its failures come back as RuntimeError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/core/persistence_common.hpp"
#include "bindings/core/registrations.hpp"
#include "persistence/event_stream.hpp"
#include "persistence/records.hpp"

namespace py = pybind11;

namespace kelvo::bindings::core {
namespace {

using kelvo::persistence::PersistenceEvent;
using kelvo::persistence::PersistenceOptions;

/// The event conversion; Python errors of the iterator and of the tuple
/// conversion propagate unchanged, cast failures become RuntimeError.
std::vector<PersistenceEvent> parsePersistenceEvents(const py::iterable& events) {
    std::vector<PersistenceEvent> out;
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
        const std::string type = py::cast<std::string>(event[0]);
        std::int32_t code = 0;
        if (type == "add") {
            code = 0;
        } else if (type == "remove") {
            code = 1;
        } else {
            throw std::invalid_argument("event type must be 'add' or 'remove'");
        }
        const std::vector<int> vertices = py::cast<std::vector<int>>(event[1]);
        out.push_back(PersistenceEvent{code, kelvo::algebra::Simplex(vertices)});
    }
    return out;
}

py::dict updatePersistence(const py::iterable& events, const PersistenceOptions& options) {
    checkPersistenceOptions(options.max_radius, options.error_tolerance);
    const std::vector<PersistenceEvent> parsed = parsePersistenceEvents(events);
    const auto outcome = kelvo::persistence::updatePersistence(parsed, options);
    if (outcome.failed()) throw std::runtime_error(errorResultText(outcome.code, outcome.message));
    return persistenceResultToDict(outcome.value());
}

}  // namespace

void register_event_streams(py::module_& m) {
    // The default options object is built here, once, and belongs to this
    // function alone; it is never modified.
    py::arg_v options_arg = py::arg("options") = PersistenceOptions();
    m.def("update_persistence", &updatePersistence, py::arg("events"), std::move(options_arg).none(false));
}

}  // namespace kelvo::bindings::core
