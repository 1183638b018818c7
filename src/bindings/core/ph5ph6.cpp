// The PH5/PH6 engine classes: PH5PH6Config, PH5PH6Metrics, PH5PH6Engine.
//
// Every method converts its arguments (max_dimension and num_runs are tested
// before the points are looked at), calls the engine on the calling thread
// and returns new Python objects.  A failed compute call raises RuntimeError
// with the engine's last error; the two checks return False instead.
// Exhausted memory is no failed run: every method raises MemoryError for it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/core/persistence_common.hpp"
#include "bindings/core/registrations.hpp"
#include "persistence/events/ph5ph6_engine.hpp"

namespace py = pybind11;

namespace kelvo::bindings::core {
namespace {

using Engine = kelvo::persistence::PH5PH6EngineD;
using Config = Engine::Config;
using Metrics = Engine::ComputationMetrics;
using Rows = std::vector<std::vector<double>>;
using EngineMethod = std::optional<Engine::Output> (Engine::*)(const Rows&, std::size_t);

// Zero is the only value rejected here: a negative max_dimension already fails pybind11's
// conversion to uint64 before the bound lambda runs.
void requirePositiveDimension(std::uint64_t max_dimension) {
    if (max_dimension == 0) throw std::invalid_argument("max_dimension must be positive");
}

/// The points as rows of doubles (non-finite coordinates are rejected by the
/// conversion, before the engine runs).
Rows pointsToRows(const py::object& points) {
    // loadPointsArray checks rank, emptiness and finiteness, so every row built below has the same
    // non-zero length and only finite values.
    const PointsArray array = loadPointsArray(points);
    Rows rows(array.rows);
    for (std::size_t r = 0; r < array.rows; ++r) {
        // Row r starts at r * columns in the row-major buffer; for example, with 2 columns, row 1
        // copies data[2] and data[3].
        const double* row = array.data + r * array.columns;
        rows[r].assign(row, row + array.columns);
    }
    return rows;
}

// Each output entry becomes a tuple (list of int ids, float value), kept in the engine's order.
py::list outputToList(const Engine::Output& output) {
    py::list out(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        py::list index(output[i].first.size());
        for (std::size_t k = 0; k < output[i].first.size(); ++k) index[k] = py::int_(output[i].first[k]);
        out[i] = py::make_tuple(std::move(index), py::float_(output[i].second));
    }
    return out;
}

// Checks max_dimension before converting the points, runs one engine method and turns an empty
// optional into RuntimeError.
py::list callEngineMethod(Engine& engine, EngineMethod method, const py::object& points, std::uint64_t max_dimension) {
    requirePositiveDimension(max_dimension);
    std::optional<Engine::Output> output;
    {
        const Rows rows = pointsToRows(points);
        output = (engine.*method)(rows, static_cast<std::size_t>(max_dimension));
    }
    if (!output) {
        std::string text = engine.getLastError();
        // An empty text or the engine's no-error text is replaced by a generic message, so the
        // RuntimeError always says that the computation failed.
        if (text.empty() || text == "No errors recorded") text = "PH5/PH6 persistence computation failed";
        throw std::runtime_error(text);
    }
    return outputToList(*output);
}

// The method pointer is a template argument, so each instantiation gets its own capture-free
// lambda with the same points and max_dimension signature.
template <EngineMethod Method>
void defineComputeMethod(py::class_<Engine>& cls, const char* name) {
    cls.def(
        name,
        [](Engine& engine, const py::object& points, std::uint64_t max_dimension) {
            return callEngineMethod(engine, Method, points, max_dimension);
        },
        py::arg("points"), py::arg("max_dimension"));
}

}  // namespace

void register_ph5ph6(py::module_& m) {
    py::class_<Config>(m, "PH5PH6Config")
        .def(py::init<>())
        .def_readwrite("numerical_tolerance", &Config::numerical_tolerance)
        .def_readwrite("max_iterations", &Config::max_iterations)
        .def_readwrite("validate_results", &Config::validate_results)
        .def_readwrite("require_bitwise_reproducibility", &Config::require_bitwise_reproducibility)
        .def_readwrite("enable_checksum_validation", &Config::enable_checksum_validation)
        .def_readwrite("computation_id", &Config::computation_id);

    py::class_<Metrics>(m, "PH5PH6Metrics")
        .def_readonly("computation_time_ms", &Metrics::computation_time_ms)
        .def_readonly("peak_memory_bytes", &Metrics::peak_memory_bytes)
        .def_readonly("original_simplices", &Metrics::original_simplices)
        .def_readonly("final_simplices", &Metrics::final_simplices)
        .def_readonly("compression_ratio", &Metrics::compression_ratio)
        .def_readonly("quality_score", &Metrics::quality_score)
        .def_readonly("passed_stability_checks", &Metrics::passed_stability_checks)
        .def_readonly("numerical_errors", &Metrics::numerical_errors)
        .def_readonly("checksum_validation_passed", &Metrics::checksum_validation_passed);

    py::class_<Engine> engine(m, "PH5PH6Engine");
    // The default config object is built here, once; the engine copies it.
    py::arg_v config_arg("config", Config(), "PH5PH6Config()");
    // The factory builds the engine from the given config, and none(false) makes config=None a
    // TypeError instead of a null reference.
    engine.def(py::init([](const Config& config) { return Engine(config); }), std::move(config_arg).none(false));
    defineComputeMethod<&Engine::computePersistenceCohomology>(engine, "compute_persistence_cohomology");
    defineComputeMethod<&Engine::computePersistenceCompressedWitness>(engine, "compute_persistence_compressed_witness");
    defineComputeMethod<&Engine::computePersistenceBlockSparse>(engine, "compute_persistence_block_sparse");
    defineComputeMethod<&Engine::computePersistenceHybrid>(engine, "compute_persistence_hybrid");
    // These three query methods take the engine by const reference and run no computation.
    engine.def("get_computation_metrics", [](const Engine& e) { return e.getComputationMetrics(); });
    engine.def("has_errors", [](const Engine& e) { return e.hasErrors(); });
    engine.def("get_last_error", [](const Engine& e) { return e.getLastError(); });
    engine.def(
        "validate_deterministic_result",
        [](Engine& e, const py::object& points, std::uint64_t max_dimension) {
            // The order matches the compute methods: max_dimension first, then the points, and
            // only then the engine call.
            requirePositiveDimension(max_dimension);
            const Rows rows = pointsToRows(points);
            return kelvo::persistence::validateDeterministicResult(e, rows, static_cast<std::size_t>(max_dimension));
        },
        py::arg("points"), py::arg("max_dimension"));
    engine.def(
        "run_stability_test",
        [](Engine& e, const py::object& points, std::uint64_t max_dimension, std::uint64_t num_runs) {
            requirePositiveDimension(max_dimension);
            // num_runs is checked before the points, so a zero count fails without converting the
            // array; it defaults to 10.
            if (num_runs == 0) throw std::invalid_argument("num_runs must be positive");
            const Rows rows = pointsToRows(points);
            return kelvo::persistence::runStabilityTest(e, rows, static_cast<std::size_t>(max_dimension),
                                                        static_cast<std::size_t>(num_runs));
        },
        py::arg("points"), py::arg("max_dimension"), py::arg("num_runs") = 10);
}

}  // namespace kelvo::bindings::core
