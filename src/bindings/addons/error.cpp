// kelvo_addons.error: error codes, the records that configure the
// error-handling services and carry their events and statistics, and the
// services themselves (circuit breaker, retry back-off, error observability
// and the process-wide manager).
//
// Surface rules kept here:
// - both enums are classic pybind11 enums with strict equality (a member
//   equals only a member of its own enum) and their names exported into the
//   submodule; a plain int is never accepted where a member is expected;
// - list and dict properties copy on every read and replace the whole field
//   on assignment; the three record members of ErrorHandlingStats read as
//   views that keep their parent alive;
// - None for a record argument is refused with TypeError;
// - the three services handed out by the manager share ownership with it,
//   and the manager itself is returned by reference and never owned by
//   Python (it has no constructor).
#include <string>
#include <unordered_map>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "runtime/error/circuit_breaker.hpp"
#include "runtime/error/error_codes.hpp"
#include "runtime/error/error_event.hpp"
#include "runtime/error/error_handling_manager.hpp"
#include "runtime/error/error_observability.hpp"
#include "runtime/error/retry_backoff.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

using kelvo::error::CircuitBreaker;
using kelvo::error::ErrorEvent;
using kelvo::error::ErrorHandlingManager;
using kelvo::error::ErrorObservability;
using kelvo::error::RetryBackoffManager;
using kelvo::optimization::CallContract;
using kelvo::optimization::CircuitBreakerConfig;
using kelvo::optimization::ErrorCode;

using CircuitBreakerStats = CircuitBreaker::CircuitBreakerStats;
using RetryConfig = RetryBackoffManager::RetryConfig;
using RetryStats = RetryBackoffManager::RetryStats;
using ObservabilityConfig = ErrorObservability::ObservabilityConfig;
using ObservabilityStats = ErrorObservability::ObservabilityStats;
using ErrorHandlingStats = ErrorHandlingManager::ErrorHandlingStats;

// A record member read as a view into its parent (kept alive by the view)
// and assigned by copy; None is refused with TypeError.
template <typename Parent, typename Member>
void def_record_view(py::class_<Parent>& cls, const char* name, Member Parent::*field) {
    // The getter returns the member by reference with reference_internal, so the Python object
    // aliases the parent's field and keeps the parent alive. is_method(cls) binds both functions
    // as methods of cls. Example: v = s.retry_stats; v.total_retries = 5 makes
    // s.retry_stats.total_retries read 5, and v stays usable after del s. The setter copies the
    // whole record in.
    cls.def_property(name,
                     py::cpp_function([field](Parent& parent) -> Member& { return parent.*field; },
                                      py::return_value_policy::reference_internal, py::is_method(cls)),
                     py::cpp_function([field](Parent& parent, const Member& value) { parent.*field = value; },
                                      py::is_method(cls), py::arg("value").none(false)));
}

// Registers the enums and plain records first. The later steps bind methods and fields that use
// these types, and registering them earlier keeps generated signatures naming the Python classes.
void register_enums_and_call_records(py::module_& m) {
    // export_values also places each member directly in the submodule, so m.GPU_OOM works. The
    // CircuitBreakerState members below go into the same namespace, so member names must stay
    // distinct across both enums.
    py::enum_<ErrorCode>(m, "ErrorCode")
        .value("SUCCESS", ErrorCode::SUCCESS)
        .value("IO_TIMEOUT", ErrorCode::IO_TIMEOUT)
        .value("IO_READ_ERROR", ErrorCode::IO_READ_ERROR)
        .value("IO_WRITE_ERROR", ErrorCode::IO_WRITE_ERROR)
        .value("GPU_OOM", ErrorCode::GPU_OOM)
        .value("GPU_TIMEOUT", ErrorCode::GPU_TIMEOUT)
        .value("GPU_KERNEL_ERROR", ErrorCode::GPU_KERNEL_ERROR)
        .value("NUM_NAN", ErrorCode::NUM_NAN)
        .value("NUM_INF", ErrorCode::NUM_INF)
        .value("NUM_CONVERGENCE_FAILURE", ErrorCode::NUM_CONVERGENCE_FAILURE)
        .value("DET_MISMATCH", ErrorCode::DET_MISMATCH)
        .value("DET_SEED_MISMATCH", ErrorCode::DET_SEED_MISMATCH)
        .value("DET_THREAD_ORDER_MISMATCH", ErrorCode::DET_THREAD_ORDER_MISMATCH)
        .value("CPU_OVERLOAD", ErrorCode::CPU_OVERLOAD)
        .value("CPU_QUEUE_SATURATION", ErrorCode::CPU_QUEUE_SATURATION)
        .value("CPU_AFFINITY_ERROR", ErrorCode::CPU_AFFINITY_ERROR)
        .value("PH_ABORT", ErrorCode::PH_ABORT)
        .value("PH_TIME_BUDGET_EXCEEDED", ErrorCode::PH_TIME_BUDGET_EXCEEDED)
        .value("PH_WINDOW_TOO_LARGE", ErrorCode::PH_WINDOW_TOO_LARGE)
        .export_values();

    // Describes one call. log_error_event_simple and ErrorHandlingManager.log_error take it as
    // contract and refuse None.
    py::class_<CallContract>(m, "CallContract")
        .def(py::init<>())
        .def_readwrite("time_budget_ms", &CallContract::time_budget_ms)
        .def_readwrite("strict_time_enforcement", &CallContract::strict_time_enforcement)
        .def_readwrite("operation_name", &CallContract::operation_name)
        .def_readwrite("params_hash", &CallContract::params_hash)
        .def_readwrite("window_start_ns", &CallContract::window_start_ns)
        .def_readwrite("window_end_ns", &CallContract::window_end_ns);

    // Consumed by the CircuitBreaker constructor and by
    // ErrorHandlingManager.set_circuit_breaker_config.
    py::class_<CircuitBreakerConfig>(m, "CircuitBreakerConfig")
        .def(py::init<>())
        .def_readwrite("max_consecutive_failures", &CircuitBreakerConfig::max_consecutive_failures)
        .def_readwrite("cooldown_ms", &CircuitBreakerConfig::cooldown_ms)
        .def_readwrite("enable_automatic_recovery", &CircuitBreakerConfig::enable_automatic_recovery)
        .def_readwrite("recovery_sample_ratio", &CircuitBreakerConfig::recovery_sample_ratio);

    // Full event record for log_error_event. metadata reads as a fresh copy, so editing the
    // returned dict changes nothing until it is assigned back.
    py::class_<ErrorEvent>(m, "ErrorEvent")
        .def(py::init<>())
        .def_readwrite("error_code", &ErrorEvent::error_code)
        .def_readwrite("operation_name", &ErrorEvent::operation_name)
        .def_readwrite("params_hash", &ErrorEvent::params_hash)
        .def_readwrite("window_start_ns", &ErrorEvent::window_start_ns)
        .def_readwrite("window_end_ns", &ErrorEvent::window_end_ns)
        .def_readwrite("duration_ms", &ErrorEvent::duration_ms)
        .def_readwrite("error_message", &ErrorEvent::error_message)
        .def_readwrite("recovery_reason", &ErrorEvent::recovery_reason)
        .def_readwrite("metadata", &ErrorEvent::metadata)
        .def("to_json", &ErrorEvent::toJson, "Serialize to JSON")
        .def("to_structured_log", &ErrorEvent::toStructuredLog, "Serialize to structured log format");

    // The state enum is nested in CircuitBreaker but exposed under a module-level name.
    // CircuitBreakerStats.current_state holds one of its members.
    py::enum_<CircuitBreaker::State>(m, "CircuitBreakerState")
        .value("CLOSED", CircuitBreaker::State::CLOSED)
        .value("OPEN", CircuitBreaker::State::OPEN)
        .value("HALF_OPEN", CircuitBreaker::State::HALF_OPEN)
        .export_values();
}

// Binds the breaker's statistics record and the breaker itself.
void register_circuit_breaker(py::module_& m) {
    // Record returned by CircuitBreaker.get_stats and embedded in ErrorHandlingStats.
    // failing_operations is a container field, so it copies on read and is replaced on assignment.
    py::class_<CircuitBreakerStats>(m, "CircuitBreakerStats")
        .def(py::init<>())
        .def_readwrite("total_operations", &CircuitBreakerStats::total_operations)
        .def_readwrite("successful_operations", &CircuitBreakerStats::successful_operations)
        .def_readwrite("failed_operations", &CircuitBreakerStats::failed_operations)
        .def_readwrite("consecutive_failures", &CircuitBreakerStats::consecutive_failures)
        .def_readwrite("current_state", &CircuitBreakerStats::current_state)
        .def_readwrite("failing_operations", &CircuitBreakerStats::failing_operations);

    // The shared_ptr holder lets a breaker built here and one handed out by
    // ErrorHandlingManager.get_circuit_breaker be the same Python type with shared ownership. None
    // for config raises TypeError.
    py::class_<CircuitBreaker, std::shared_ptr<CircuitBreaker>>(m, "CircuitBreaker")
        .def(py::init<const CircuitBreakerConfig&>(), py::arg("config").none(false))
        .def("should_allow_operation", &CircuitBreaker::shouldAllowOperation, py::arg("operation_name"),
             "Check if an operation should be allowed through the circuit")
        .def("record_success", &CircuitBreaker::recordSuccess, py::arg("operation_name"),
             "Record a successful operation")
        .def("record_failure", &CircuitBreaker::recordFailure, py::arg("operation_name"), py::arg("error_code"),
             "Record a failed operation")
        .def("get_state", &CircuitBreaker::getState, "Get the current circuit breaker state")
        .def("is_tripped", &CircuitBreaker::isTripped, "Check if the circuit is open (tripped)")
        .def("reset", &CircuitBreaker::reset, "Reset the circuit breaker to closed state")
        .def("force_open", &CircuitBreaker::forceOpen, "Force the circuit breaker into open state")
        .def("force_close", &CircuitBreaker::forceClose, "Force the circuit breaker into closed state")
        .def("get_stats", &CircuitBreaker::getStats, "Get circuit breaker statistics")
        .def("reset_stats", &CircuitBreaker::resetStats, "Reset all statistics");
}

// Binds the retry configuration, its statistics and the back-off service.
void register_retry(py::module_& m) {
    // transient_errors is a list property: reading gives a copy, and appending to that copy does
    // nothing until the list is assigned back whole.
    py::class_<RetryConfig>(m, "RetryConfig")
        .def(py::init<>())
        .def_readwrite("max_retries", &RetryConfig::max_retries)
        .def_readwrite("backoff_ms", &RetryConfig::backoff_ms)
        .def_readwrite("enable_exponential_backoff", &RetryConfig::enable_exponential_backoff)
        .def_readwrite("enable_jitter", &RetryConfig::enable_jitter)
        .def_readwrite("jitter_factor", &RetryConfig::jitter_factor)
        .def_readwrite("transient_errors", &RetryConfig::transient_errors);

    // Counters plus per-error and per-operation maps. Each map is read and replaced as a whole
    // copy.
    py::class_<RetryStats>(m, "RetryStats")
        .def(py::init<>())
        .def_readwrite("total_retries", &RetryStats::total_retries)
        .def_readwrite("successful_retries", &RetryStats::successful_retries)
        .def_readwrite("failed_retries", &RetryStats::failed_retries)
        .def_readwrite("error_counts", &RetryStats::error_counts)
        .def_readwrite("operation_retry_counts", &RetryStats::operation_retry_counts)
        .def_readwrite("average_backoff_ms", &RetryStats::average_backoff_ms);

    // Same shared_ptr holder as CircuitBreaker, so the object from get_retry_manager shares
    // ownership with the manager. calculate_backoff takes the attempt number and the operation
    // name.
    py::class_<RetryBackoffManager, std::shared_ptr<RetryBackoffManager>>(m, "RetryBackoffManager")
        .def(py::init<const RetryConfig&>(), py::arg("config").none(false))
        .def("calculate_backoff", &RetryBackoffManager::calculateBackoff, py::arg("retry_attempt"),
             py::arg("operation_name"), "Calculate the backoff time for a retry attempt")
        .def("is_transient_error", &RetryBackoffManager::isTransientError, py::arg("error_code"),
             "Check if an error code is considered transient")
        .def("is_permanent_error", &RetryBackoffManager::isPermanentError, py::arg("error_code"),
             "Check if an error code is considered permanent")
        .def("get_stats", &RetryBackoffManager::getStats, "Get retry statistics")
        .def("reset_stats", &RetryBackoffManager::resetStats, "Reset all statistics");
}

// Binds the observability configuration, its statistics and the service. The export defaults "1h"
// and "prometheus" are strings built once, at registration.
void register_observability(py::module_& m) {
    py::class_<ObservabilityConfig>(m, "ObservabilityConfig")
        .def(py::init<>())
        .def_readwrite("enable_structured_logging", &ObservabilityConfig::enable_structured_logging)
        .def_readwrite("enable_metric_increment", &ObservabilityConfig::enable_metric_increment)
        .def_readwrite("log_format", &ObservabilityConfig::log_format)
        .def_readwrite("metric_prefix", &ObservabilityConfig::metric_prefix)
        .def_readwrite("enable_performance_correlation", &ObservabilityConfig::enable_performance_correlation);

    // The count, histogram and correlation maps copy on each read, like the other dict properties.
    py::class_<ObservabilityStats>(m, "ObservabilityStats")
        .def(py::init<>())
        .def_readwrite("total_error_events", &ObservabilityStats::total_error_events)
        .def_readwrite("error_code_counts", &ObservabilityStats::error_code_counts)
        .def_readwrite("operation_error_counts", &ObservabilityStats::operation_error_counts)
        .def_readwrite("duration_histograms", &ObservabilityStats::duration_histograms)
        .def_readwrite("performance_correlations", &ObservabilityStats::performance_correlations);

    using Labels = std::unordered_map<std::string, std::string>;
    // logErrorEvent is overloaded, so each static_cast picks one signature. Binding them under two
    // Python names means pybind11 never has to choose between overloads at call time.
    py::class_<ErrorObservability, std::shared_ptr<ErrorObservability>>(m, "ErrorObservability")
        .def(py::init<const ObservabilityConfig&>(), py::arg("config").none(false))
        .def("log_error_event",
             static_cast<void (ErrorObservability::*)(const ErrorEvent&)>(&ErrorObservability::logErrorEvent),
             py::arg("event").none(false), "Log an error event")
        .def("log_error_event_simple",
             static_cast<void (ErrorObservability::*)(const std::string&, ErrorCode, const CallContract&,
                                                      const std::string&)>(&ErrorObservability::logErrorEvent),
             py::arg("operation_name"), py::arg("error_code"), py::arg("contract").none(false),
             py::arg("error_message") = std::string(), "Log an error event from components")
        .def(
            "increment_metric",
            [](ErrorObservability& self, const std::string& metric_name, const Labels& labels) {
                // labels arrives already converted from the dict into a std::unordered_map, which
                // is what incrementMetric receives.
                self.incrementMetric(metric_name, labels);
            },
            // The default is one dict made here; every call converts it into a
            // new map, so no call can change it.
            py::arg("metric_name"), py::arg("labels") = py::dict(), "Increment a named metric")
        .def("update_error_histogram", &ErrorObservability::updateErrorHistogram, py::arg("operation_name"),
             py::arg("error_code"), py::arg("duration_ms"), "Update the error histogram for an operation")
        .def("correlate_performance_with_errors", &ErrorObservability::correlatePerformanceWithErrors,
             py::arg("operation_name"), py::arg("performance_metric"), py::arg("error_code"),
             "Correlate a performance metric with errors")
        .def("export_error_report", &ErrorObservability::exportErrorReport, py::arg("time_range") = std::string("1h"),
             "Export an error report as a JSON string")
        .def("export_metrics", &ErrorObservability::exportMetrics, py::arg("format") = std::string("prometheus"),
             "Export metrics in the given format (e.g. 'prometheus')")
        .def("get_stats", &ErrorObservability::getStats, "Get observability statistics")
        .def("reset_stats", &ErrorObservability::resetStats, "Reset all statistics");
}

// Binds the combined statistics record and the singleton manager. This has to come last because
// the manager returns the three services and its stats hold their records.
void register_manager(py::module_& m) {
    // Kept as a named object because def_record_view needs the class_ itself. Its parameter is
    // py::class_<Parent> with the default holder, so giving this class another holder type would
    // stop it matching.
    py::class_<ErrorHandlingStats> stats(m, "ErrorHandlingStats");
    stats.def(py::init<>());
    // Assigning s.retry_stats = r copies r into s, so later changes to r are not seen through s.
    // Reading s.retry_stats gives a live view into s.
    def_record_view(stats, "circuit_breaker_stats", &ErrorHandlingStats::circuit_breaker_stats);
    def_record_view(stats, "retry_stats", &ErrorHandlingStats::retry_stats);
    def_record_view(stats, "observability_stats", &ErrorHandlingStats::observability_stats);

    // No constructor: the one manager is reached through instance(), by
    // reference, and Python never destroys it.
    py::class_<ErrorHandlingManager, std::unique_ptr<ErrorHandlingManager, py::nodelete>>(m, "ErrorHandlingManager")
        .def_static("instance", &ErrorHandlingManager::instance, py::return_value_policy::reference,
                    "Get the global ErrorHandlingManager singleton")
        .def("set_circuit_breaker_config", &ErrorHandlingManager::setCircuitBreakerConfig,
             py::arg("config").none(false), "Set the circuit breaker configuration")
        .def("set_retry_config", &ErrorHandlingManager::setRetryConfig, py::arg("config").none(false),
             "Set the retry configuration")
        .def("set_observability_config", &ErrorHandlingManager::setObservabilityConfig, py::arg("config").none(false),
             "Set the observability configuration")
        .def("get_circuit_breaker", &ErrorHandlingManager::getCircuitBreaker, "Get the CircuitBreaker instance")
        .def("get_retry_manager", &ErrorHandlingManager::getRetryManager, "Get the RetryBackoffManager instance")
        .def("get_observability", &ErrorHandlingManager::getObservability, "Get the ErrorObservability instance")
        .def("log_error", &ErrorHandlingManager::logError, py::arg("operation_name"), py::arg("error_code"),
             py::arg("contract").none(false), py::arg("error_message") = std::string(),
             "Log an error through the observability system")
        .def("get_stats", &ErrorHandlingManager::getStats, "Get combined error handling statistics")
        .def("reset_stats", &ErrorHandlingManager::resetStats, "Reset all error handling statistics")
        .def("is_healthy", &ErrorHandlingManager::isHealthy, "Check if the error handling system is healthy")
        .def("get_health_issues", &ErrorHandlingManager::getHealthIssues, "Get a list of health issue descriptions");
}

}  // namespace

// Runs the five steps in dependency order: enums and call records, then each service with its
// records, then the manager, whose methods and stats refer to all of them.
void register_error(py::module_& m) {
    register_enums_and_call_records(m);
    register_circuit_breaker(m);
    register_retry(m);
    register_observability(m);
    register_manager(m);
}

}  // namespace kelvo::bindings::addons
