/*
 * Declares the functions that the kelvo_mapper module calls, one after another, to register its
 * bindings on a pybind11 module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace kelvo::bindings::mapper {

void bind_distance_matrix_computers(pybind11::module_& m);
void bind_knn_computers(pybind11::module_& m);
void bind_mapper_algorithms(pybind11::module_& m);
void bind_diagram_convs(pybind11::module_& m);
void bind_module_functions(pybind11::module_& m);

}  // namespace kelvo::bindings::mapper
