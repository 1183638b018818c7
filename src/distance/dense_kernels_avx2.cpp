// Blocked pair kernels, avx2 variant (see dense_kernels.inc).
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "distance/dense_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")
// Names the namespace whose avx2 declarations the dispatcher takes its pointers from.
#define KELVO_DENSE_NS avx2
// Two rows per tile and 32-byte vectors, the 256-bit width AVX2 offers.
#define KELVO_DENSE_ROWS 2
#define KELVO_DENSE_VBYTES 32
#include "distance/dense_kernels.inc"
#undef KELVO_DENSE_VBYTES
#undef KELVO_DENSE_ROWS
#undef KELVO_DENSE_NS
#pragma GCC pop_options
