// Point-cloud persistence from Python: the two enumerations, the options
// class, the five point-cloud functions and determinism_seed.
//
// Every point-cloud call checks the options (before the points), converts the
// points to a row-major float64 array (read in place when it already is one),
// calls its engine entry point on the calling thread with the interpreter
// lock held, and returns the result dict or raises RuntimeError for a failed
// result; exhausted memory, wherever it happens, raises MemoryError.  The
// options argument is never modified, so the default object each function
// holds keeps the values of PersistenceOptions().
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/common/error_text.hpp"
#include "bindings/core/persistence_common.hpp"
#include "bindings/core/registrations.hpp"
#include "core/parallel/team_size.hpp"
#include "persistence/front/entry_points.hpp"
#include "persistence/records.hpp"
#include "persistence/runtime/performance_metrics.hpp"
#include "persistence/runtime/reproducibility.hpp"

namespace py = pybind11;

namespace kelvo::bindings::core {
namespace {

using kelvo::persistence::PersistenceBackend;
using kelvo::persistence::PersistenceMode;
using kelvo::persistence::PersistenceOptions;
using kelvo::persistence::PersistenceOutcome;

using EntryPoint = PersistenceOutcome (*)(kelvo::core::BufferView<const double>, std::size_t,
                                          const PersistenceOptions&);

py::dict runPersistenceEntry(EntryPoint entry, const py::object& points, const PersistenceOptions& options) {
    checkPersistenceOptions(options.max_radius, options.error_tolerance);
    const PointsArray array = loadPointsArray(points);
    const kelvo::core::BufferView<const double> view(array.data, array.rows * array.columns);
    const PersistenceOutcome outcome = entry(view, array.columns, options);
    kelvo::bindings::throwIfFailed(outcome);
    return persistenceResultToDict(outcome.value());
}

/// The value for PersistenceOptions.threads: an int (or an object with
/// __index__) from 0 to 2**64 - 1.  Other types raise TypeError; ints out of
/// that range raise ValueError naming the accepted values.  Counts above
/// kMaxTeam are stored as given: the engine takes at most kMaxTeam threads.
std::uint64_t threadsOption(const py::handle& value) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.ptr());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        const std::string cap = std::to_string(kelvo::core::kMaxTeam);
        throw py::value_error("PersistenceOptions.threads must be an int from 0 to 2**64 - 1, got " +
                              std::string(py::str(index)) +
                              ": 0 uses the OpenMP thread count (OMP_NUM_THREADS, else every core), k >= 1 at most "
                              "k threads; counts above " +
                              cap + " are taken as " + cap);
    }
    return static_cast<std::uint64_t>(count);
}

template <EntryPoint Entry>
void definePointCloudFunction(py::module_& m, const char* name) {
    // The default options object is built here, once, and belongs to this
    // function alone.
    py::arg_v options_arg("options", PersistenceOptions(), "PersistenceOptions()");
    m.def(
        name,
        [](const py::object& points, const PersistenceOptions& options) {
            return runPersistenceEntry(Entry, points, options);
        },
        py::arg("points"), std::move(options_arg).none(false));
}

}  // namespace

void register_persistence_api(py::module_& m) {
    py::enum_<PersistenceMode>(m, "PersistenceMode")
        .value("EXACT", PersistenceMode::EXACT)
        .value("APPROX", PersistenceMode::APPROX)
        .export_values();

    py::enum_<PersistenceBackend>(m, "PersistenceBackend")
        .value("CPU_EXACT", PersistenceBackend::CPU_EXACT)
        .value("CPU_ADAPTIVE_ACCELERATION", PersistenceBackend::CPU_ADAPTIVE_ACCELERATION)
        .value("CUDA_HYBRID", PersistenceBackend::CUDA_HYBRID)
        .export_values();

    py::class_<PersistenceOptions>(m, "PersistenceOptions")
        .def(py::init<>())
        .def_readwrite("mode", &PersistenceOptions::mode)
        .def_readwrite("backend", &PersistenceOptions::backend)
        .def_readwrite("max_dim", &PersistenceOptions::max_dim)
        .def_readwrite("max_radius", &PersistenceOptions::max_radius)
        .def_property(
            "threads", [](const PersistenceOptions& options) { return options.threads; },
            [](PersistenceOptions& options, const py::object& value) { options.threads = threadsOption(value); })
        .def_readwrite("error_tolerance", &PersistenceOptions::error_tolerance);

    definePointCloudFunction<&kelvo::persistence::compute>(m, "compute_persistence");
    definePointCloudFunction<&kelvo::persistence::computePersistencePh4>(m, "compute_persistence_ph4");
    definePointCloudFunction<&kelvo::persistence::computePersistencePh5>(m, "compute_persistence_ph5");
    definePointCloudFunction<&kelvo::persistence::computePersistencePh6>(m, "compute_persistence_ph6");
    definePointCloudFunction<&kelvo::persistence::computePersistenceCohomology>(m, "compute_persistence_cohomology");
}

void register_determinism_seed(py::module_& m) {
    // One positional argument without a keyword name.
    m.def(
        "determinism_seed", [](std::uint64_t seed) { kelvo::determinism::set_thread_seed(seed); },
        "Set the thread-local RNG seed for deterministic reproducibility");
}

}  // namespace kelvo::bindings::core
