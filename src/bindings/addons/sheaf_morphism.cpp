// kelvo_addons.sheaf.morphism: sparse restriction maps, the memory pool, the
// batched applier, the chain composer and the worker queue.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "sheaf/async_queue.hpp"
#include "sheaf/batched.hpp"
#include "sheaf/sparse_morphism.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

// Registers five classes; every method is a plain forward to the library except the three lambdas
// that turn out-parameters into return values.
void register_sheaf_morphism(py::module_& m) {
    using namespace sheaf::morphism;

    py::class_<SparseMorphism>(m, "SparseMorphism")
        .def(py::init<>())
        .def_readwrite("from_dim", &SparseMorphism::from_dim)
        .def_readwrite("to_dim", &SparseMorphism::to_dim)
        .def_readwrite("row_ptr", &SparseMorphism::row_ptr)
        .def_readwrite("col_idx", &SparseMorphism::col_idx)
        .def_readwrite("values", &SparseMorphism::values)
        .def(
            "apply",
            [](const SparseMorphism& map, const std::vector<float>& input) {
                // apply keeps the library's out-parameter form; this empty vector is what it fills
                // before being returned to Python.
                std::vector<float> output;
                map.apply(input, output);
                return output;
            },
            py::arg("input"), "Apply the morphism to an input vector")
        .def(
            "apply_simd",
            [](const SparseMorphism& map, const std::vector<float>& input) {
                // The map first, then the input length; an empty input goes
                // down as a null pointer, so a map with rows rejects it.
                map.validate();
                // Only a lower bound is checked: with from_dim 3, a 2-float input raises
                // ValueError, while a 5-float input passes.
                if (input.size() < static_cast<std::size_t>(map.from_dim)) {
                    throw std::invalid_argument("SparseMorphism input is smaller than from_dim");
                }
                // applySIMD receives bare pointers and cannot grow the vector, so the result is
                // sized to to_dim up front and zero-filled; to_dim 4 starts as [0, 0, 0, 0].
                std::vector<float> output(static_cast<std::size_t>(map.to_dim), 0.0f);
                // A zero-length output, when to_dim is 0, is likewise passed as a null pointer.
                map.applySIMD(input.empty() ? nullptr : input.data(), output.empty() ? nullptr : output.data());
                return output;
            },
            py::arg("input"), "Apply the morphism using SIMD instructions");

    // initial_size defaults to 1048576 when omitted; the Python name allocate_morphism maps to
    // allocateFirstValue.
    py::class_<MorphismMemoryPool>(m, "MorphismMemoryPool")
        .def(py::init<std::size_t>(), py::arg("initial_size") = static_cast<std::size_t>(1048576),
             "Create a morphism memory pool")
        .def("allocate_morphism", &MorphismMemoryPool::allocateFirstValue, py::arg("nnz"),
             "Allocate memory for a morphism with the given number of non-zeros")
        .def("reset", &MorphismMemoryPool::reset, "Reset the pool, freeing all allocations");

    // cache_block_size defaults to 256; add_morphism refuses None for the morphism with TypeError.
    py::class_<BatchedMorphismComputer>(m, "BatchedMorphismComputer")
        .def(py::init<std::int32_t>(), py::arg("cache_block_size") = 256, "Create a batched morphism computer")
        .def("add_morphism", &BatchedMorphismComputer::addMorphism, py::arg("from_stalk"), py::arg("to_stalk"),
             py::arg("morphism").none(false), "Register a morphism between two stalks")
        .def(
            "compute_batch",
            [](const BatchedMorphismComputer& c, const std::vector<std::int32_t>& stalk_order,
               const std::vector<std::vector<float>>& stalk_data) {
                // computeBatch writes into results, which starts empty and comes back as the
                // nested return value.
                std::vector<std::vector<float>> results;
                c.computeBatch(stalk_order, stalk_data, results);
                return results;
            },
            py::arg("stalk_order"), py::arg("stalk_data"), "Compute a batch of morphism applications");

    // from is a reserved word in Python, so the from argument of add_morphism and get_composed can
    // only be passed by position; to may still be given by keyword.
    py::class_<MorphismCompositionOptimizer>(m, "MorphismCompositionOptimizer")
        .def(py::init<>(), "Create a morphism composition optimizer")
        .def("register_chain", &MorphismCompositionOptimizer::registerChain, py::arg("stalk_chain"),
             "Register a stalk chain for composition optimization")
        .def("add_morphism", &MorphismCompositionOptimizer::addMorphism, py::arg("from"), py::arg("to"),
             py::arg("morphism").none(false), "Add a morphism to the optimizer")
        .def("get_composed", &MorphismCompositionOptimizer::getComposed, py::arg("from"), py::arg("to"),
             "Get the composed morphism between two stalks");

    // start defaults to 2 workers; like every binding here, start and stop hold the GIL for as
    // long as the library call runs.
    py::class_<AsyncMorphismQueue>(m, "AsyncMorphismQueue")
        .def(py::init<>(), "Create an async morphism queue")
        .def("start", &AsyncMorphismQueue::start, py::arg("num_workers") = 2, "Start worker threads")
        .def("stop", &AsyncMorphismQueue::stop, "Stop worker threads");
}

}  // namespace kelvo::bindings::addons
