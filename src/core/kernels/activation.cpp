/*
 * Applies activations in place; each kernel-table call is preceded by simd_init() so SIMD is set
 * up before use, while batch normalisation is a plain loop.
 */
#include "core/kernels/activation.hpp"

#include <cmath>

#include "core/simd/dispatch.hpp"

namespace kelvo::nn {

using kelvo::simd::SIMD;
using kelvo::simd::simd_init;

void simdReLU(double* data, std::size_t count) {
    simd_init();
    SIMD.relu(data, count);
}

void simdSigmoid(double* data, std::size_t count) {
    simd_init();
    SIMD.sigmoid(data, count);
}

void simdTanh(double* data, std::size_t count) {
    simd_init();
    SIMD.tanh(data, count);
}

void simdBatchNorm(double* data, std::size_t count, double mean, double std_inv) {
    for (std::size_t i = 0; i < count; ++i) {
        const double d = data[i] - mean;
        data[i] = d * std_inv;
    }
}

void simdSoftmax(double* data, std::size_t count) {
    if (count == 0) return;
    simd_init();
    // Subtracting the maximum keeps exp from overflowing: inputs [1000, 1001] become exp(-1) and
    // exp(0).
    const double m = SIMD.reduce_max(data, count);
    for (std::size_t i = 0; i < count; ++i) data[i] = std::exp(data[i] - m);
    simd_init();
    const double s = SIMD.reduce_sum(data, count);
    // After the shift the largest term is exp(0) = 1, so s is at least 1 for non-NaN input; one
    // division then a multiply per element.
    const double r = 1.0 / s;
    simd_init();
    SIMD.scale(data, r, count);
}

}  // namespace kelvo::nn
