#pragma once
// Full Euclidean distance matrices laid out for the processor's caches.  All
// double routines produce the same bits as the naive row-by-row loop: each
// entry is the square root of a coordinate-order sum of squared differences.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::persistence {

struct CacheSizes {
    std::uint64_t l1 = 32768;
    std::uint64_t l2 = 262144;
    std::uint64_t l3 = 8388608;
};

/// Cache sizes from CPUID leaf 4 (sub-leaves 0, 2, 3), defaults where unknown.
CacheSizes detectCacheSizes();

/// Tile size in points derived from the level-2 cache: a multiple of 16 in 16..512.
std::uint64_t getOptimalTileSize();

/// Tile size for a given level-2 cache size (the rule behind getOptimalTileSize).
std::uint64_t tileSizeForL2(std::uint64_t l2_bytes);

/// Tiled matrix, tile rows spread over OpenMP threads.  tile_size 0 = choose.
/// Returns n*n values, or an empty vector when the input is rejected.
std::vector<double> computeDistanceMatrixTiled(const std::vector<double>& points, std::uint64_t dim, std::uint64_t n,
                                               std::uint64_t tile_size);

/// Rows split into `partitions` contiguous runs (<= 0 means one).
std::vector<double> computeDistanceMatrixNumaAware(const std::vector<double>& points, std::uint64_t dim,
                                                   std::uint64_t n, std::int32_t partitions);

/// Serial, two levels of blocking (L3-sized blocks of L2-sized tiles).
std::vector<double> computeDistanceMatrixHierarchical(const std::vector<double>& points, std::uint64_t dim,
                                                      std::uint64_t n);

/// Serial single-precision matrix of SQUARED distances over all ordered pairs.
/// Coordinates are not checked.  Throws std::length_error when n*n is too large.
std::vector<float> computeDistanceMatrixTiledF32(const std::vector<float>& points, std::uint64_t dim, std::uint64_t n);

}  // namespace kelvo::persistence
