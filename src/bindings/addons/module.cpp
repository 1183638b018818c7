// kelvo_addons: vectorisation, anomaly detection, serialization, sheaves,
// spectral operators and runtime services.
#include <iostream>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/module_startup.hpp"

namespace py = pybind11;

KELVO_MODULE(kelvo_addons, m) {
    using namespace kelvo::bindings::addons;
    // The docstring names only some submodules; each one carries its own docstring below.
    m.doc() = "Kelvo extras: NPY I/O, thread affinity, SIMD NN operations";

    // Each submodule is created (entered in sys.modules under its dotted name,
    // docstring set, __file__ copied from the parent) and filled before the
    // next one is created.
    auto npy = m.def_submodule("npy", "NPY file format I/O (loadNpy / saveNpy)");
    // Every register_* call fills the submodule just created before the next def_submodule runs,
    // so each submodule is complete once created.
    register_npy(npy);
    auto threading = m.def_submodule("threading", "CPU topology detection and thread-pinning utilities");
    register_threading(threading);
    auto simd_nn = m.def_submodule("simd_nn", "SIMD-accelerated neural network primitives");
    register_simd_nn(simd_nn);
    auto batching = m.def_submodule("batching", "Micro-batch processing utilities");
    register_batching(batching);
    auto cache = m.def_submodule("cache", "Feature caching with LRU eviction");
    register_cache(cache);
    auto filtration = m.def_submodule("filtration", "SIMD-accelerated filtration operations");
    register_filtration(filtration);
    auto anomaly = m.def_submodule("anomaly", "Topological anomaly and drift detection");
    register_anomaly(anomaly);
    auto error = m.def_submodule("error", "Error handling: circuit breaker, retry, observability");
    register_error(error);
    auto memory = m.def_submodule("memory", "Low-level memory management: pools, allocators, tracking");
    register_memory(memory);
    auto spectral = m.def_submodule("spectral", "Spectral analysis: Laplacian, Dirac, persistent Laplacian");
    register_spectral(spectral);
    auto sheaf = m.def_submodule("sheaf", "Sheaf theory: engine, hardware detection, parallel/morphism ops");
    register_sheaf(sheaf);
    // Created on the sheaf submodule, not on m, so its dotted name is kelvo_addons.sheaf.parallel;
    // it needs sheaf to exist, which is why it follows register_sheaf.
    auto parallel = sheaf.def_submodule("parallel", "Parallel sheaf construction and SIMD stalk ops");
    register_sheaf_parallel(parallel);
    // Also nested under sheaf, as kelvo_addons.sheaf.gpu.
    auto gpu = sheaf.def_submodule("gpu", "GPU-accelerated sheaf operations");
    register_sheaf_gpu(gpu);
    // The last of the three sheaf children, kelvo_addons.sheaf.morphism.
    auto morphism = sheaf.def_submodule("morphism", "Morphism operations and optimization");
    register_sheaf_morphism(morphism);
    // Back at the top level: the following submodules hang directly off kelvo_addons.
    auto compression = m.def_submodule("compression", "Compression: PCA, quantize, config");
    register_compression(compression);
    auto algorithms = m.def_submodule("algorithms", "Distance metrics, KNN, persistence vectorization");
    register_algorithms(algorithms);
    auto serialization =
        m.def_submodule("serialization", "Schema versioning, serialization formats, PH5/PH6 artifact support");
    // The last registration; nothing after it depends on the submodules' order.
    register_serialization(serialization);
}
