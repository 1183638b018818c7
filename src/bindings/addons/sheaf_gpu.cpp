// kelvo_addons.sheaf.gpu: the inert GPU benchmark record (no device is used).
#include <pybind11/pybind11.h>

#include "bindings/addons/registrations.hpp"
#include "sheaf/gpu.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

// Adds the single benchmark class to m.
void register_sheaf_gpu(py::module_& m) {
    using sheaf::gpu::SheafGPUBenchmark;
    // A record only: default-constructed, its five fields read and written from Python, and no
    // methods, so nothing here runs any timing or device code.
    py::class_<SheafGPUBenchmark>(m, "SheafGPUBenchmark")
        .def(py::init<>())
        .def_readwrite("cpu_time_ms", &SheafGPUBenchmark::cpu_time_ms)
        .def_readwrite("gpu_time_ms", &SheafGPUBenchmark::gpu_time_ms)
        .def_readwrite("speedup", &SheafGPUBenchmark::speedup)
        .def_readwrite("num_stalks", &SheafGPUBenchmark::num_stalks)
        .def_readwrite("stalk_dim", &SheafGPUBenchmark::stalk_dim);
}

}  // namespace kelvo::bindings::addons
