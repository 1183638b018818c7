// kelvo_addons.compression: the pass-through compression interface.  Nothing
// is compressed: compress returns a copy of its input with fixed figures.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "runtime/compression/compression.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

void register_compression(py::module_& m) {
    using namespace kelvo::compression;
    // Plain read-write configuration; PCACompression's constructor takes it by value, so later
    // edits to a config object don't reach a processor already built from it.
    py::class_<CompressionConfig>(m, "CompressionConfig")
        .def(py::init<>())
        .def_readwrite("compression_method", &CompressionConfig::compression_method)
        .def_readwrite("pca_components", &CompressionConfig::pca_components)
        .def_readwrite("pca_variance_retained", &CompressionConfig::pca_variance_retained)
        .def_readwrite("enable_gpu_acceleration", &CompressionConfig::enable_gpu_acceleration)
        .def_readwrite("target_compression_ratio", &CompressionConfig::target_compression_ratio)
        .def_readwrite("quality_threshold", &CompressionConfig::quality_threshold);

    py::class_<CompressionResult>(m, "CompressionResult")
        .def(py::init<>())
        .def_readwrite("original_size", &CompressionResult::original_size)
        .def_readwrite("compressed_size", &CompressionResult::compressed_size)
        .def_readwrite("compression_ratio", &CompressionResult::compression_ratio)
        .def_readwrite("quality_score", &CompressionResult::quality_score)
        .def_readwrite("compression_time_ms", &CompressionResult::compression_time_ms)
        .def_readwrite("compressed_data", &CompressionResult::compressed_data)
        .def("__repr__", [](const CompressionResult& r) {
            // 160 bytes holds the fixed text plus three %f fields for ordinary values, e.g.
            // CompressionResult(ratio=2.000000, quality=1.000000, time=0.500000ms). snprintf
            // truncates longer text rather than writing past buf.
            char buf[160];
            // Casts to double because %f reads a double from the variadic arguments, whatever the
            // field types are.
            std::snprintf(buf, sizeof buf, "CompressionResult(ratio=%f, quality=%f, time=%fms)",
                          static_cast<double>(r.compression_ratio), static_cast<double>(r.quality_score),
                          static_cast<double>(r.compression_time_ms));
            return std::string(buf);
        });

    // The default CompressionConfig() is converted to a Python object when this line runs, so
    // CompressionConfig must already be registered above. none(false) still refuses an explicit
    // None, even though the argument has a default.
    py::class_<PCACompression>(m, "PCACompression")
        .def(py::init<CompressionConfig>(), py::arg("config").none(false) = CompressionConfig(),
             "Create a PCACompression with the given configuration")
        .def("train", &PCACompression::train, py::arg("data"), "Train the PCA model on a data set")
        .def("compress", &PCACompression::compress, py::arg("data"),
             "Compress a data vector; returns CompressionResult")
        .def("decompress", &PCACompression::decompress, py::arg("data"), "Decompress a data vector")
        .def("compute_quality_score", &PCACompression::computeQualityScore, py::arg("original"),
             py::arg("decompressed"), "Compute a quality score comparing original and decompressed data");
}

}  // namespace kelvo::bindings::addons
