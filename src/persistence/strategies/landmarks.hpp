#pragma once
// Landmark selection for the witness path: a deterministic subset of a point
// cloud, chosen by farthest-point sampling, a seeded random permutation, a
// density-weighted draw or one point per grid cell.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kelvo::persistence {

/// Bounded draws on a 32-bit Mersenne Twister, written out so that the
/// sequence of landmarks does not depend on the standard library in use.
class LandmarkRandom {
public:
    explicit LandmarkRandom(std::uint32_t seed) : gen_(seed) {}
    /// Uniform integer in [0, r].
    std::uint64_t uniform(std::uint64_t r);
    /// Uniform real in [0, 1) from two outputs.
    double uniformReal();
    /// Shuffles a[0 .. L-1] in place.
    void shuffle(std::vector<std::size_t>& a);
    std::uint32_t raw() { return static_cast<std::uint32_t>(gen_()); }

private:
    std::uint32_t uniform32(std::uint32_t r);
    std::mt19937 gen_;
};

class LandmarkSelector {
public:
    enum class Strategy : std::int32_t { MAXMIN = 0, RANDOM = 1, GRID = 2, DENSITY_WEIGHTED = 3 };

    /// Checked entry.  k, n or dim 0 gives an empty vector.  Throws
    /// std::length_error "landmark point buffer size overflows",
    /// std::invalid_argument "landmark point buffer size does not match point count" or
    /// "landmark points must contain only finite coordinates".  k above n acts as n.
    static std::vector<std::size_t> selectLandmarks(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                                    std::size_t k, Strategy strategy);

    /// Farthest-point sampling from a random first point (seed 42).
    static std::vector<std::size_t> selectMaxmin(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                                 std::size_t k);
    /// First min(k, n) entries of a seeded (42) random permutation of 0 .. n-1.
    static std::vector<std::size_t> selectRandom(std::size_t n, std::size_t k);
    /// Draws with probability proportional to a 10-nearest-neighbour density
    /// (seed 42).  Drawing stops once no drawable point is left (density 0, or
    /// a share too small to register) or after 2^20 + 1024 n draws; the rest
    /// of the k landmarks are then the remaining points in index order.
    static std::vector<std::size_t> selectDensityWeighted(const std::vector<double>& points, std::size_t dim,
                                                          std::size_t n, std::size_t k);
    /// One point per occupied grid cell, filled up with a seeded shuffle.
    static std::vector<std::size_t> selectGrid(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                               std::size_t k);
};

}  // namespace kelvo::persistence
