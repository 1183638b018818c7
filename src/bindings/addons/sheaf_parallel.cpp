// kelvo_addons.sheaf.parallel: stalk records, the OpenMP builder, stalk
// operations, the spatial hash and the builder benchmark.
#include <pybind11/pybind11.h>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "sheaf/parallel.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

// Config names the SheafConfig nested in ParallelSheafBuilder, a different C++ type from
// sheaf::SheafConfig, so it is bound separately as ParallelSheafConfig.
void register_sheaf_parallel(py::module_& m) {
    using sheaf::Point;
    using namespace sheaf::parallel;
    using Config = ParallelSheafBuilder::SheafConfig;

    // Both constructor arguments default to 0, so StalkData() gives id 0 and dimension 0.
    py::class_<StalkData>(m, "StalkData")
        .def(py::init<std::int32_t, std::int32_t>(), py::arg("stalk_id") = 0, py::arg("stalk_dim") = 0,
             "Create stalk data with given ID and dimension")
        .def_readwrite("id", &StalkData::id)
        .def_readwrite("dimension", &StalkData::dimension)
        .def_readwrite("data", &StalkData::data);

    py::class_<Config>(m, "ParallelSheafConfig")
        .def(py::init<>())
        .def_readwrite("num_stalks", &Config::num_stalks)
        .def_readwrite("stalk_dimension", &Config::stalk_dimension)
        .def_readwrite("use_simd", &Config::use_simd)
        .def_readwrite("num_threads", &Config::num_threads);

    // The builder needs a config object; None is refused with TypeError before the constructor
    // runs.
    py::class_<ParallelSheafBuilder>(m, "ParallelSheafBuilder")
        .def(py::init<const Config&>(), py::arg("config").none(false), "Create a parallel sheaf builder")
        .def("build", &ParallelSheafBuilder::build, "Build the sheaf in parallel")
        .def(
            "get_stalks",
            [](const ParallelSheafBuilder& b) {
                // The stalks are held in a local vector, so moving out of its elements leaves the
                // builder's own stalks untouched.
                StalkVector stalks = b.getStalks();
                // The list is created at full length with None placeholders, and each slot is then
                // replaced.
                py::list out(stalks.size());
                for (std::size_t i = 0; i < stalks.size(); ++i) {
                    // Casting an rvalue gives each Python element its own StalkData, moved from
                    // the local copy; changing one from Python does not reach the builder.
                    out[i] = py::cast(std::move(stalks[i]));
                }
                return out;
            },
            "Get the constructed stalk data");

    // No constructor is bound, so calling SIMDStalkOperations() from Python raises TypeError; the
    // class only groups the four static functions, each refusing None for its object arguments.
    py::class_<SIMDStalkOperations>(m, "SIMDStalkOperations")
        .def_static("add_stalks", &SIMDStalkOperations::addStalks, py::arg("a").none(false), py::arg("b").none(false),
                    py::arg("result").none(false), "Add two stalks element-wise")
        .def_static("scale_stalk", &SIMDStalkOperations::scaleStalk, py::arg("stalk").none(false), py::arg("scalar"),
                    py::arg("result").none(false), "Scale a stalk by a scalar")
        .def_static("dot_product", &SIMDStalkOperations::dotProduct, py::arg("a").none(false), py::arg("b").none(false),
                    "Compute dot product of two stalks")
        .def_static("normalize_stalk", &SIMDStalkOperations::normalizeStalk, py::arg("stalk").none(false),
                    "Normalize a stalk to unit length");

    // cell_size defaults to 1.0; insert_stalk and get_nearby_stalks refuse None for position.
    py::class_<StalkSpatialHash>(m, "StalkSpatialHash")
        .def(py::init<float>(), py::arg("cell_size") = 1.0f, "Create a spatial hash for stalk positions")
        .def("insert_stalk", &StalkSpatialHash::insertStalk, py::arg("stalk_id"), py::arg("position").none(false),
             "Insert a stalk position into the hash")
        .def("get_nearby_stalks", &StalkSpatialHash::getNearbyStalks, py::arg("position").none(false),
             "Get stalk IDs near a position");

    // A default-constructible record whose eight fields Python reads and writes.
    py::class_<SheafParallelBenchmark>(m, "SheafParallelBenchmark")
        .def(py::init<>())
        .def_readwrite("sequential_time_ms", &SheafParallelBenchmark::sequential_time_ms)
        .def_readwrite("parallel_time_ms", &SheafParallelBenchmark::parallel_time_ms)
        .def_readwrite("simd_time_ms", &SheafParallelBenchmark::simd_time_ms)
        .def_readwrite("speedup_parallel", &SheafParallelBenchmark::speedup_parallel)
        .def_readwrite("speedup_simd", &SheafParallelBenchmark::speedup_simd)
        .def_readwrite("num_stalks", &SheafParallelBenchmark::num_stalks)
        .def_readwrite("stalk_dim", &SheafParallelBenchmark::stalk_dim)
        .def_readwrite("num_threads", &SheafParallelBenchmark::num_threads);

    // All three arguments are required; the benchmark runs with the GIL held, so other Python
    // threads wait until it returns.
    m.def("benchmark_parallel_sheaf", &benchmarkParallelSheaf, py::arg("num_stalks"), py::arg("stalk_dim"),
          py::arg("num_threads"), "Benchmark parallel vs sequential sheaf construction");
}

}  // namespace kelvo::bindings::addons
