#pragma once
// Large-input strategy: persistence of the Vietoris-Rips complex of a
// landmark subset.
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/algebra/simplicial_complex.hpp"
#include "persistence/front/vr_front.hpp"
#include "persistence/records.hpp"
#include "persistence/strategies/landmarks.hpp"

namespace kelvo::persistence {

struct WitnessConfig {
    std::uint64_t landmark_count = 0;
    LandmarkSelector::Strategy method = LandmarkSelector::Strategy::MAXMIN;
    double approximation_factor = 3.0;
    std::uint64_t reserved = 0;
};

struct WitnessApproximationBounds {
    double lower_factor = 1.0;
    double upper_factor = 1.0;
    double bottleneck_factor = 1.0;
    std::uint64_t landmark_count = 0;
    double coverage_ratio = 0.0;
};

/// The Vietoris-Rips complex of a set of landmarks (simplex vertices are the
/// landmarks' point indices).  Holds copies of its inputs.
class LazyWitnessComplex {
public:
    struct SimplexKeyHash {
        std::size_t operator()(const std::vector<std::size_t>& key) const noexcept {
            std::uint64_t h = key.size();
            for (std::size_t x : key) h ^= (h << 6) + (h >> 2) + 0x9e3779b9ULL + static_cast<std::uint64_t>(x);
            return static_cast<std::size_t>(h);
        }
    };
    using VisitedSet = std::unordered_set<std::vector<std::size_t>, SimplexKeyHash>;
    using Adjacency = std::vector<std::vector<std::size_t>>;

    LazyWitnessComplex(std::vector<double> points, std::size_t dim, std::vector<std::size_t> landmarks,
                       std::size_t max_dim, double max_radius);

    bool hasValidInput() const;
    /// Euclidean distance of points p and q; +inf when the sum overflows.
    double landmarkDistance(std::size_t p, std::size_t q) const;
    /// Adds vertices, edges and cliques up to max_dim + 2 landmarks.
    void buildComplex(kelvo::algebra::SimplicialComplex& complex) const;
    void buildHigherSimplices(const Adjacency& adjacency, kelvo::algebra::SimplicialComplex& complex) const;
    void expandCliques(std::vector<std::size_t>& R, std::vector<std::size_t> P, std::size_t target,
                       const Adjacency& adjacency, kelvo::algebra::SimplicialComplex& complex,
                       VisitedSet& visited) const;

private:
    kelvo::algebra::Simplex simplexOf(const std::vector<std::size_t>& positions) const;

    std::vector<double> points_;
    std::size_t dim_;
    std::vector<std::size_t> landmarks_;
    std::size_t max_dim_;
    double max_radius_;
};

/// Witness strategy; inputs of at most 10000 points go to the medium-size path.
std::vector<kelvo::Pair> computeVrPersistenceLargeWitness(kelvo::core::BufferView<const double> points, std::size_t dim,
                                                          const kelvo::common::VRConfig& config,
                                                          std::size_t landmark_count);

/// Landmark count used by the witness path when none is requested.
std::size_t defaultWitnessLandmarkCount(std::size_t n);

WitnessConfig getOptimalWitnessConfig(std::size_t n, std::size_t dim);
WitnessApproximationBounds computeWitnessApproximationBounds(std::size_t n, std::size_t k, double tolerance);

}  // namespace kelvo::persistence
