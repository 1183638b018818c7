// kelvo_addons.sheaf: the engine's records, the engine and hardware report.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "sheaf/engine.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

// Registers, in this order, the three plain records, the hardware probe, Point and SheafEngine.
// SheafConfig has to be bound before SheafEngine, because pybind11 turns the SheafConfig() default
// of the engine constructor into a Python object while that def runs.
void register_sheaf(py::module_& m) {
    using sheaf::Point;
    using sheaf::SheafConfig;
    using sheaf::SheafEngine;
    using sheaf::SheafHardwareInfo;
    using sheaf::SheafResult;

    // Each field reads and writes the C++ struct held inside the Python object; a
    // default-constructed config is what the engine gets when none is passed.
    py::class_<SheafConfig>(m, "SheafConfig")
        .def(py::init<>())
        .def_readwrite("num_stalks", &SheafConfig::num_stalks)
        .def_readwrite("stalk_dimension", &SheafConfig::stalk_dimension)
        .def_readwrite("use_parallel", &SheafConfig::use_parallel)
        .def_readwrite("use_simd", &SheafConfig::use_simd)
        .def_readwrite("num_threads", &SheafConfig::num_threads)
        .def_readwrite("gpu_batch_size", &SheafConfig::gpu_batch_size)
        .def_readwrite("use_memory_pool", &SheafConfig::use_memory_pool)
        .def_readwrite("memory_pool_size", &SheafConfig::memory_pool_size);

    py::class_<SheafResult>(m, "SheafResult")
        .def(py::init<>())
        .def_readwrite("cohomology", &SheafResult::cohomology)
        .def_readwrite("computation_time_ms", &SheafResult::computation_time_ms)
        .def_readwrite("success", &SheafResult::success);

    py::class_<SheafHardwareInfo>(m, "SheafHardwareInfo")
        .def(py::init<>())
        .def_readwrite("has_gpu", &SheafHardwareInfo::has_gpu)
        .def_readwrite("has_avx512", &SheafHardwareInfo::has_avx512)
        .def_readwrite("has_avx2", &SheafHardwareInfo::has_avx2)
        .def_readwrite("num_cores", &SheafHardwareInfo::num_cores)
        .def("__repr__", [](const SheafHardwareInfo& h) {
            // Flags print as 1 or 0 rather than True or False; for example a machine with AVX2
            // only and 8 cores gives SheafHardwareInfo(gpu=0, avx512=0, avx2=1, cores=8).
            return "SheafHardwareInfo(gpu=" + std::to_string(h.has_gpu ? 1 : 0) +
                   ", avx512=" + std::to_string(h.has_avx512 ? 1 : 0) + ", avx2=" + std::to_string(h.has_avx2 ? 1 : 0) +
                   ", cores=" + std::to_string(h.num_cores) + ")";
        });

    // Bound to the library function without a wrapper; it takes no arguments.
    m.def("detect_sheaf_hardware", &sheaf::detectSheafHardware,
          "Detect available hardware acceleration for sheaf operations");

    py::class_<Point>(m, "Point")
        .def(py::init<>())
        .def_readwrite("x", &Point::x)
        .def_readwrite("y", &Point::y)
        .def_readwrite("z", &Point::z)
        .def("__repr__", [](const Point& p) {
            // "%f" of any float fits: at most 39 digits before the point.
            char buf[160];
            // snprintf cuts the text at the buffer size, so nothing runs past buf; with six
            // decimals, Point(1.5, 0, -2) prints as Point(1.500000, 0.000000, -2.000000).
            std::snprintf(buf, sizeof buf, "Point(%f, %f, %f)", static_cast<double>(p.x), static_cast<double>(p.y),
                          static_cast<double>(p.z));
            return std::string(buf);
        });

    // Passing None for config raises TypeError during argument conversion instead of reaching the
    // constructor.
    py::class_<SheafEngine>(m, "SheafEngine")
        .def(py::init<const SheafConfig&>(), py::arg("config").none(false) = SheafConfig(),
             "Create a SheafEngine with the given configuration")
        .def("build_sheaf", &SheafEngine::buildSheaf, py::arg("stalk_positions"), py::arg("stalk_dimensions"),
             "Build a sheaf from stalk positions and dimensions")
        .def("compute_cohomology", &SheafEngine::computeCohomology, py::arg("cocycle"),
             "Compute sheaf cohomology from a cocycle")
        .def(
            "apply_morphism",
            [](const SheafEngine& engine, std::int32_t from_stalk, std::int32_t to_stalk,
               const std::vector<float>& input) {
                // applyMorphism fills an out-parameter, so the lambda supplies an empty vector and
                // hands back whatever the library left in it, giving Python a return value
                // instead.
                std::vector<float> output;
                engine.applyMorphism(from_stalk, to_stalk, input, output);
                return output;
            },
            py::arg("from_stalk"), py::arg("to_stalk"), py::arg("input"),
            "Apply a morphism from one stalk to another, returns output");
}

}  // namespace kelvo::bindings::addons
