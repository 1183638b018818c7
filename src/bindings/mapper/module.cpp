// kelvo_mapper: distances, k-nearest neighbours, Mapper and diagram layers.
#include "bindings/common/module_startup.hpp"
#include "bindings/mapper/registrations.hpp"

namespace py = pybind11;

KELVO_MODULE(kelvo_mapper, m) {
    using namespace kelvo::bindings::mapper;
    m.doc() = "Kelvo Algorithms: High-performance C++ implementations";
    m.attr("__version__") = "0.1.0";
    bind_distance_matrix_computers(m);  // F, then D
    bind_knn_computers(m);              // F, then D
    bind_mapper_algorithms(m);          // F, then D (+ connected_components)
    bind_diagram_convs(m);              // F, then D
    bind_module_functions(m);           // pairwise_distances, knn
    m.attr("HAS_OPENMP") = false;
    m.attr("HAS_SIMD") = false;
    m.attr("HAS_CUDA") = false;
}
