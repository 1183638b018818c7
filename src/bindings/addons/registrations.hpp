#pragma once
#include <pybind11/pybind11.h>

// One registration function per submodule of kelvo_addons; the module body
// calls them in the fixed submodule order.
namespace kelvo::bindings::addons {

void register_npy(pybind11::module_& m);
void register_threading(pybind11::module_& m);
void register_simd_nn(pybind11::module_& m);
void register_batching(pybind11::module_& m);
void register_cache(pybind11::module_& m);
void register_filtration(pybind11::module_& m);
void register_anomaly(pybind11::module_& m);
void register_error(pybind11::module_& m);
void register_memory(pybind11::module_& m);
void register_spectral(pybind11::module_& m);
void register_sheaf(pybind11::module_& m);
void register_sheaf_parallel(pybind11::module_& m);
void register_sheaf_gpu(pybind11::module_& m);
void register_sheaf_morphism(pybind11::module_& m);
void register_compression(pybind11::module_& m);
void register_algorithms(pybind11::module_& m);
void register_serialization(pybind11::module_& m);

}  // namespace kelvo::bindings::addons
