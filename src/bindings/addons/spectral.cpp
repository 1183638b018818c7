// kelvo_addons.spectral: the configuration records and the Laplacian and
// Dirac operators.  Python constructs both operators empty; every method
// forwards to the library and returns new lists.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "spectral/config.hpp"
#include "spectral/dirac.hpp"
#include "spectral/laplacian.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

void register_spectral(py::module_& m) {
    using spectral::DiracOperator;
    using spectral::Laplacian;
    using spectral::LaplacianConfig;
    using spectral::SpectralConfig;

    // No binding in this file takes a LaplacianConfig, so from Python it is only a record to build
    // and edit; its four fields read and write the wrapped struct.
    py::class_<LaplacianConfig>(m, "LaplacianConfig")
        .def(py::init<>())
        .def_readwrite("enable_gpu", &LaplacianConfig::enable_gpu)
        .def_readwrite("threshold", &LaplacianConfig::threshold)
        .def_readwrite("prefer_tiled_kernels", &LaplacianConfig::prefer_tiled_kernels)
        .def_readwrite("max_gpu_memory_mb", &LaplacianConfig::max_gpu_memory_mb);

    // Same form as LaplacianConfig: four fields, a default constructor, and no binding here that
    // consumes it.
    py::class_<SpectralConfig>(m, "SpectralConfig")
        .def(py::init<>())
        .def_readwrite("num_eigenpairs", &SpectralConfig::num_eigenpairs)
        .def_readwrite("convergence_tolerance", &SpectralConfig::convergence_tolerance)
        .def_readwrite("max_iterations", &SpectralConfig::max_iterations)
        .def_readwrite("spectral_shift", &SpectralConfig::spectral_shift);

    // Every method forwards its arguments unchanged. k defaults to 0 in eigenvalues and
    // eigenvectors, and target_dim to 2 in compute_embedding and compute_diffusion_map; what 0 or
    // an unknown dimension means is decided by the library, not here. heat_flow takes initial
    // first, then dimension and t, while heat_kernel takes only dimension and t. size and
    // max_dimension are methods, so Python calls them as lap.size() rather than reading
    // attributes. compute_cheeger_constants takes no dimension.
    py::class_<Laplacian>(m, "Laplacian")
        .def(py::init<>(), "Create an empty Laplacian")
        .def("size", &Laplacian::size, "Return the size of the Laplacian matrix")
        .def("max_dimension", &Laplacian::maxDimension, "Return the maximum simplex dimension")
        .def("get_laplacian", &Laplacian::getLaplacian, py::arg("dimension"),
             "Return the full Laplacian matrix for a given dimension")
        .def("get_up_laplacian", &Laplacian::getUpLaplacian, py::arg("dimension"),
             "Return the up Laplacian for a given dimension")
        .def("get_down_laplacian", &Laplacian::getDownLaplacian, py::arg("dimension"),
             "Return the down Laplacian for a given dimension")
        .def("get_hodge_laplacian", &Laplacian::getHodgeLaplacian, py::arg("dimension"),
             "Return the Hodge Laplacian for a given dimension")
        .def("eigenvalues", &Laplacian::eigenvalues, py::arg("dimension"), py::arg("k") = 0,
             "Compute eigenvalues for a given dimension")
        .def("eigenvectors", &Laplacian::eigenvectors, py::arg("dimension"), py::arg("k") = 0,
             "Compute eigenvectors for a given dimension")
        .def("spectrum", &Laplacian::spectrum, py::arg("dimension"), "Return the full spectrum for a given dimension")
        .def("compute_embedding", &Laplacian::computeEmbedding, py::arg("dimension"), py::arg("target_dim") = 2,
             "Compute a spectral embedding for a given dimension")
        .def("compute_diffusion_map", &Laplacian::computeDiffusionMap, py::arg("target_dim") = 2,
             "Compute a diffusion map embedding")
        .def("heat_kernel", &Laplacian::heatKernel, py::arg("dimension"), py::arg("t"),
             "Compute the heat kernel for a given dimension and time")
        .def("heat_flow", &Laplacian::heatFlow, py::arg("initial"), py::arg("dimension"), py::arg("t"),
             "Compute the heat flow of an initial state")
        .def("compute_spectral_gap", &Laplacian::computeSpectralGap, py::arg("dimension"),
             "Compute the spectral gap for a given dimension")
        .def("compute_cheeger_constants", &Laplacian::computeCheegerConstants,
             "Compute Cheeger constants for all dimensions")
        .def("compute_morse_index", &Laplacian::computeMorseIndex, py::arg("dimension"),
             "Compute the Morse index for a given dimension");

    // Like Laplacian, it only forwards; eigenvalues and eigenvectors take k with default 0, and
    // every other method, including the three index computations, takes no argument, so each works
    // on whatever state the wrapped library object holds.
    py::class_<DiracOperator>(m, "DiracOperator")
        .def(py::init<>(), "Create an empty Dirac operator")
        .def("get_dirac", &DiracOperator::getDirac, "Return the Dirac matrix")
        .def("get_dirac_squared", &DiracOperator::getDiracSquared, "Return the squared Dirac matrix")
        .def("eigenvalues", &DiracOperator::eigenvalues, py::arg("k") = 0, "Compute eigenvalues of the Dirac operator")
        .def("eigenvectors", &DiracOperator::eigenvectors, py::arg("k") = 0,
             "Compute eigenvectors of the Dirac operator")
        .def("get_spinor_laplacian", &DiracOperator::getSpinorLaplacian, "Return the spinor Laplacian")
        .def("get_chirality_operator", &DiracOperator::getChiralityOperator, "Return the chirality operator")
        .def("compute_atiyah_singer_index", &DiracOperator::computeAtiyahSingerIndex, "Compute the Atiyah-Singer index")
        .def("compute_analytical_index", &DiracOperator::computeAnalyticalIndex, "Compute the analytical index")
        .def("compute_topological_index", &DiracOperator::computeTopologicalIndex, "Compute the topological index");
}

}  // namespace kelvo::bindings::addons
