// DiagramConv1DF / DiagramConv1DD and their configuration classes.
//
// A layer object owns one kelvo::nn::DiagramConv1D<T> built from a copy of the
// configuration it was given; Python sees only the constructor and forward.
// forward(diagram, features, batch_size, n_pairs) checks, in order:
//   batch_size == 0                          "batch_size must be positive"
//   3 * batch_size * n_pairs does not fit    "diagram shape overflows size_t"
//   diagram element count != that product    "diagram size does not match expected layout"
//   a NaN or infinity in the diagram         "diagram must contain only finite values"
//   a NaN or infinity in the features        "features must contain only finite values"
// (all ValueError), then the layer's own checks (feature count, index range,
// value limits); it returns a (batch_size, out_channels * n_pairs) array whose
// row b holds the output channels of batch item b one after the other.
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

#include "bindings/mapper/arrays.hpp"
#include "bindings/mapper/enums.hpp"
#include "bindings/mapper/registrations.hpp"
#include "nn/diagram_conv.hpp"

namespace kelvo::bindings::mapper {

namespace {

template <typename T>
py::array_t<T> diagram_conv_forward(const nn::DiagramConv1D<T>& layer, ArrayArg<T> diagram, ArrayArg<T> features,
                                    std::size_t batch_size, std::size_t n_pairs) {
    if (batch_size == 0) throw std::invalid_argument("batch_size must be positive");
    const std::size_t expected =
        checked_shape_product(checked_shape_product(batch_size, n_pairs, "diagram"), 3, "diagram");
    if (static_cast<std::size_t>(diagram.size()) != expected) {
        throw std::invalid_argument("diagram size does not match expected layout");
    }
    const auto feature_count = static_cast<std::size_t>(features.size());
    require_finite_values(diagram.data(), expected, "diagram");
    require_finite_values(features.data(), feature_count, "features");

    // The layer writes straight into the result array, which is made only
    // after all of the layer's checks have passed, so the output is never
    // copied.  Row b holds the out_channels * n_pairs values of batch item b.
    py::array_t<T> result;
    layer.forward_into(std::span<const T>(diagram.data(), expected), std::span<const T>(features.data(), feature_count),
                       batch_size, n_pairs, [&](std::size_t count) -> T* {
                           // count = out_channels * n_pairs * batch_size, which fits.
                           const std::size_t cols =
                               static_cast<std::size_t>(layer.config().out_channels) * layer.output_size(n_pairs);
                           if (cols * batch_size != count) throw std::runtime_error(kShapeMismatchMessage);
                           // With no pairs there is no output column, whatever batch_size
                           // says: (batch_size, 0) must still be an array NumPy can make.
                           py::array_t<T> arr = new_matrix<T>(batch_size, cols, "batch_size");
                           T* data = arr.mutable_data();
                           result = std::move(arr);
                           return data;
                       });
    return result;
}

template <typename T>
void bind_diagram_conv(py::module_& m, const std::string& owner) {
    using Layer = nn::DiagramConv1D<T>;
    using Config = typename Layer::Config;

    py::class_<Config> config(m, aux_name("DiagramConvConfig", owner).c_str());
    config.def(py::init<>());
    def_value_property(config, "in_channels", &Config::in_channels);
    def_value_property(config, "out_channels", &Config::out_channels);
    def_value_property(config, "kernel_size", &Config::kernel_size);
    def_value_property(config, "stride", &Config::stride);
    def_value_property(config, "use_persistence_weighting", &Config::use_persistence_weighting);

    py::class_<Layer> layer(m, owner.c_str());
    // The default configuration object is made here, once; the layer copies
    // whichever configuration it receives.  None where the configuration is
    // expected is RuntimeError with an empty message, as for every bound
    // object argument of this module.
    layer.def(py::init([](const Config* c) { return Layer(require_bound(c)); }), py::arg("config") = Config{});
    layer.def("forward", &diagram_conv_forward<T>, py::arg("diagram"), py::arg("features"), py::arg("batch_size"),
              py::arg("n_pairs"));
}

}  // namespace

void bind_diagram_convs(py::module_& m) {
    bind_diagram_conv<float>(m, "DiagramConv1DF");
    bind_diagram_conv<double>(m, "DiagramConv1DD");
}

}  // namespace kelvo::bindings::mapper
