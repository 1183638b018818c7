#pragma once
// In-place activation and normalisation routines over caller-owned double
// arrays.  A count of 0 leaves memory untouched.  ReLU, sigmoid, tanh and
// softmax go through the module's kernel table (and so share the exact
// numerics of the scalar kernels); batch normalisation is a plain loop.
#include <cstddef>

namespace kelvo::nn {

/// Every value below 0 becomes +0 (-0 and NaN stay).
void simdReLU(double* data, std::size_t count);
/// x becomes 1 / (exp(-x) + 1).
void simdSigmoid(double* data, std::size_t count);
/// x becomes tanh(x).
void simdTanh(double* data, std::size_t count);
/// data[i] = (data[i] - mean) * std_inv, the difference rounded first.
void simdBatchNorm(double* data, std::size_t count, double mean, double std_inv);
/// Softmax: m = reduce_max (first element starts, later NaNs skipped);
/// data[i] = exp(data[i] - m); s = sequential sum; every element is then
/// multiplied by 1 / s.  Any NaN in the input makes every output NaN.
void simdSoftmax(double* data, std::size_t count);

}  // namespace kelvo::nn
