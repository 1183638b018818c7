// kelvo_addons.batching: the configuration record and the micro-batch
// processor.  Sizes and counters are unsigned 64-bit ints.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "runtime/batching/micro_batch.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

/// A submitted vector.  It converts exactly like std::vector<double> (any
/// sequence but str and bytes, elements as floats), with a direct path for
/// plain lists and tuples whose items are all plain floats.
struct SubmittedVector {
    // Filled either by the direct path or by the standard vector caster; in both cases it holds
    // one double per input element, in input order.
    std::vector<double> values;
};

}  // namespace kelvo::bindings::addons

namespace pybind11::detail {

template <>
struct type_caster<kelvo::bindings::addons::SubmittedVector> {
    using Standard = make_caster<std::vector<double>>;
    // Declares the held value and reuses the std::vector<double> caster's type name, so signatures
    // and docs show the same type as a plain vector argument would.
    PYBIND11_TYPE_CASTER(kelvo::bindings::addons::SubmittedVector, Standard::name);

    // The direct path runs first whatever convert says, because it only takes exact floats, which
    // need no conversion. Anything it turns down goes to the standard caster with the caller's
    // convert flag.
    bool load(handle src, bool convert) {
        if (load_plain_floats(src)) return true;
        Standard standard;
        if (!standard.load(src, convert)) return false;
        // Moves the vector out of the standard caster instead of copying it element by element.
        value.values = cast_op<std::vector<double>&&>(std::move(standard));
        return true;
    }

    static handle cast(const kelvo::bindings::addons::SubmittedVector& src, return_value_policy policy, handle parent) {
        // Converts back to Python through the standard caster, so Python gets a list of floats.
        return Standard::cast(src.values, policy, parent);
    }

private:
    bool load_plain_floats(handle src) {
        PyObject* obj = src.ptr();
        // Exact checks only: a subclass of list or tuple goes to the standard path.
        if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj)) return false;
        PyObject** items = PySequence_Fast_ITEMS(obj);  // list or tuple
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        // Every item is checked before anything is written, so a rejection leaves value untouched.
        // For [1.0, 2] the int 2 fails this check, and the whole list goes to the standard caster.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyFloat_CheckExact(items[i])) return false;
        // An empty list or tuple gives n = 0, an empty vector and true. The GIL is held while
        // arguments load, so the sequence can't change between the two passes.
        value.values.resize(static_cast<std::size_t>(n));
        // The unchecked macro is valid here because every item passed PyFloat_CheckExact above.
        for (Py_ssize_t i = 0; i < n; ++i) value.values[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(items[i]);
        return true;
    }
};

}  // namespace pybind11::detail

namespace kelvo::bindings::addons {

void register_batching(py::module_& m) {
    using kelvo::batching::BatchConfig;
    using kelvo::batching::MicroBatchProcessor;

    py::class_<BatchConfig>(m, "BatchConfig")
        .def(py::init<>())
        .def_readwrite("max_batch_size", &BatchConfig::max_batch_size)
        .def_readwrite("max_wait_time_ms", &BatchConfig::max_wait_time_ms)
        .def_readwrite("min_batch_size", &BatchConfig::min_batch_size)
        .def_readwrite("num_batch_threads", &BatchConfig::num_batch_threads)
        .def_readwrite("max_queue_size", &BatchConfig::max_queue_size)
        .def_readwrite("enable_zero_copy", &BatchConfig::enable_zero_copy);

    // Both constructor arguments are unsigned 64-bit, so a negative int fails to convert. submit
    // unwraps the caster's vector before handing it on.
    py::class_<MicroBatchProcessor>(m, "MicroBatchProcessor")
        .def(py::init<std::uint64_t, std::uint64_t>(), py::arg("batch_size") = 32, py::arg("max_pending") = 128)
        .def(
            "submit", [](MicroBatchProcessor& p, const SubmittedVector& input) { p.submit(input.values); },
            py::arg("input"), "Submit a data vector for processing")
        .def("flush_batch", &MicroBatchProcessor::flushBatch, "Flush the current pending batch")
        .def_property_readonly("processed", &MicroBatchProcessor::processed, "Number of items processed")
        .def_property_readonly("batches_completed", &MicroBatchProcessor::batchesCompleted,
                               "Number of batches completed")
        .def_property_readonly("pending", &MicroBatchProcessor::pending, "Number of pending items")
        .def("set_batch_size", &MicroBatchProcessor::setBatchSize, py::arg("batch_size"), "Set the batch size");
}

}  // namespace kelvo::bindings::addons
