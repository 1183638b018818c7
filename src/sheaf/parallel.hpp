#pragma once
// Data-parallel side of the sheaf library: the spatial hash of stalk
// positions, the OpenMP sheaf builder, element-wise stalk operations and the
// builder benchmark.
#include <cstdint>
#include <memory>
#include <vector>

#include "sheaf/stalk.hpp"

namespace kelvo::sheaf::parallel {

/// Uniform-grid hash of stalk positions.  A position lies in the cell
/// (floor(x / c), floor(y / c), floor(z / c)) of the cell size c (at least
/// 1e-6), computed in single precision and clamped to int32: NaN maps to 0,
/// values at or above 2^31 (and +inf) to INT32_MAX, values below -2^31 (and
/// -inf) to INT32_MIN.  The key of a cell is (i * 73856093) XOR
/// (j * 19349663) XOR (k * 83492791) on the unsigned 32-bit patterns of the
/// cell coordinates, in 64-bit arithmetic; cells with equal keys share one
/// list.  Not safe for concurrent insertion.
class StalkSpatialHash {
public:
    explicit StalkSpatialHash(float cell_size);
    ~StalkSpatialHash();
    StalkSpatialHash(const StalkSpatialHash&) = delete;
    StalkSpatialHash& operator=(const StalkSpatialHash&) = delete;

    /// Appends stalk_id to the list of the position's cell (no deduplication).
    void insertStalk(std::int32_t stalk_id, const Point& position);

    /// The lists of the 27 cells around the position's cell, x outermost and
    /// z innermost, each from cell - 1 to cell + 1, each list in insertion
    /// order, repeats included.  At the int32 extremes the neighbourhood
    /// stops: no cell past INT32_MAX or below INT32_MIN is visited.
    std::vector<std::int32_t> getNearbyStalks(const Point& position) const;

    /// Number of ids `getNearbyStalks(position)` would return that differ
    /// from `self`, without building the list.
    std::uint64_t countNearbyOthers(const Point& position, std::int32_t self) const;

    /// A caller's memo of recent cell lookups (valid while the hash does not
    /// change): queries of neighbouring positions share most of their cells.
    struct LookupCache {
        static constexpr std::size_t kSize = 256;
        std::uint64_t keys[kSize] = {};
        std::uint32_t heads[kSize] = {};
        bool used[kSize] = {};
    };
    /// countNearbyOthers through a lookup memo.
    std::uint64_t countNearbyOthers(const Point& position, std::int32_t self, LookupCache& cache) const;

    /// Inserts ids 0 .. count-1 at positions[0 .. count-1], in that order
    /// (the same as that many insertStalk calls).  Into an empty hash, a long
    /// sequence is inserted by the calling thread's OpenMP team.
    void insertSequence(const Point* positions, std::size_t count);

    /// Inserts ids 0 .. count-1 under the cell keys keys[0 .. count-1], in
    /// that order (as insertSequence does with the keys of its positions).
    void insertKeys(const std::uint64_t* keys, std::size_t count);

    /// lengths[j] = length of the list stored under keys[j] (0 when there is
    /// none), for j < count.
    void listLengths(const std::uint64_t* keys, std::uint32_t* lengths, std::size_t count) const noexcept;

    /// Prepares room for `cells` distinct cells and `ids` insertions.
    void reserve(std::size_t cells, std::size_t ids);

    /// The cell key of an integer cell, on unsigned 32-bit patterns.
    static std::uint64_t cellKey(std::uint32_t i, std::uint32_t j, std::uint32_t k) noexcept;
    /// One coordinate's cell, clamped as described above.
    static std::int32_t cellCoordinate(float coordinate, float cell_size) noexcept;

    float cellSize() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Builds a set of stalks with OpenMP: deterministic values, a grid position
/// per stalk, a spatial hash over the positions, a parallel neighbour count
/// and a component-major sum of all values.  Results are identical for every
/// thread count.
class ParallelSheafBuilder {
public:
    struct SheafConfig {
        std::int32_t num_stalks = 0;
        std::int32_t stalk_dimension = 0;
        bool use_simd = true;          // carried, not read
        std::int32_t num_threads = 0;  // 0: keep the OpenMP default
    };

    /// Copies the configuration; a negative num_stalks, stalk_dimension or
    /// num_threads (in this order) is an invalid argument, and so is a
    /// num_threads above 1024.
    explicit ParallelSheafBuilder(const SheafConfig& config);
    ~ParallelSheafBuilder();
    ParallelSheafBuilder(const ParallelSheafBuilder&) = delete;
    ParallelSheafBuilder& operator=(const ParallelSheafBuilder&) = delete;

    /// (Re)builds every stalk.  A positive num_threads first calls
    /// omp_set_num_threads, which sets the default team size of the calling
    /// thread for its later parallel regions.  Sizes beyond the physical
    /// memory raise std::bad_alloc before anything is allocated; any failure
    /// leaves the previous build in place.
    void build();

    /// Copy of the stalks of the last build (empty before the first).
    StalkVector getStalks() const;
    /// Grid positions of the last build.
    std::vector<Point> getPositions() const;
    /// Sum over all stalks of the nearby ids other than the stalk itself.
    std::uint64_t neighbourTotal() const noexcept;
    /// Sum of all values, component by component, in stalk order, in float.
    float valueSum() const noexcept;

    /// Value j of stalk i: ((j + 1) * 0x85ebca77 XOR (i + 1) * 0x9e3779b1)
    /// mod 1000 on unsigned 32-bit numbers, divided by 1000 in float.
    static float stalkValue(std::uint32_t i, std::uint32_t j) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Element-wise stalk operations in single precision and index order.  The
/// length of a stalk is min(max(dimension, 0), data length); of two stalks
/// the smaller of their lengths.  Outputs may alias inputs; an output keeps
/// its own id.
struct SIMDStalkOperations {
    static void addStalks(const StalkData& a, const StalkData& b, StalkData& out);
    static void scaleStalk(const StalkData& a, float factor, StalkData& out);
    static float dotProduct(const StalkData& a, const StalkData& b) noexcept;
    /// Scales by 1 / norm when the norm exceeds 1e-8, else leaves it as it is.
    static void normalizeStalk(StalkData& s);
};

/// Timings of `benchmarkParallelSheaf` (steady clock, milliseconds).
struct SheafParallelBenchmark {
    double sequential_time_ms = 0.0;
    double parallel_time_ms = 0.0;
    double simd_time_ms = 0.0;
    double speedup_parallel = 0.0;
    double speedup_simd = 0.0;
    std::int32_t num_stalks = 0;
    std::int32_t stalk_dim = 0;
    std::int32_t num_threads = 0;
};

/// Times a sequential build of zero-filled stalks, one builder run and one
/// stalk addition.
SheafParallelBenchmark benchmarkParallelSheaf(std::int32_t num_stalks, std::int32_t stalk_dim,
                                              std::int32_t num_threads);

}  // namespace kelvo::sheaf::parallel
