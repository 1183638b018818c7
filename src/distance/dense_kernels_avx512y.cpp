// Blocked pair kernels, AVX-512 instructions on 256-bit vectors (see
// dense_kernels.inc).  The 32 vector registers hold a tile of 6 rows x 16
// columns; processors that run 512-bit operations as two 256-bit halves
// reach a higher rate on long sums with it than with 512-bit vectors.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "distance/dense_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,fma")
#define KELVO_DENSE_NS avx512y
#define KELVO_DENSE_ROWS 6
#define KELVO_DENSE_SPLIT_SUB 1
#define KELVO_DENSE_VBYTES 32
#include "distance/dense_kernels.inc"
#undef KELVO_DENSE_VBYTES
#undef KELVO_DENSE_SPLIT_SUB
#undef KELVO_DENSE_ROWS
#undef KELVO_DENSE_NS
#pragma GCC pop_options
