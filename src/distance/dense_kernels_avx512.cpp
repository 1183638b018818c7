// Blocked pair kernels, avx512 variant (see dense_kernels.inc).
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "distance/dense_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
// Defines the avx512 kernels that the dispatcher returns for Isa::AVX512.
#define KELVO_DENSE_NS avx512
#define KELVO_DENSE_ROWS 8
// Set to 1 here and in the avx512y variant, and left unset in avx2.
#define KELVO_DENSE_SPLIT_SUB 1
// 64-byte vectors: the full 512-bit width, where avx512y runs the same instructions on 32 bytes.
#define KELVO_DENSE_VBYTES 64
#include "distance/dense_kernels.inc"
#undef KELVO_DENSE_VBYTES
#undef KELVO_DENSE_SPLIT_SUB
#undef KELVO_DENSE_ROWS
#undef KELVO_DENSE_NS
#pragma GCC pop_options
