#pragma once
// Container of simplices with one filtration value each, in insertion order.
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/algebra/simplex.hpp"
#include "core/determinism/determinism_contract.hpp"

namespace kelvo::algebra {

/// Simplices in insertion order (each held once) with a finite filtration
/// value per simplex; a simplex added without a value gets its dimension.
/// Closure under faces is not enforced.
///
/// Operations taking a contract first apply the contract test: a STRICT
/// contract rejected by DeterminismEnforcer::canSatisfyContract throws
/// std::runtime_error "cannot satisfy simplicial complex determinism contract".
/// Simplex validation then rejects the empty simplex (std::invalid_argument
/// "simplex must contain at least one vertex") and negative ids
/// ("simplex vertices must be non-negative"); filtration values must be
/// finite ("simplex filtration must be finite"). A failed check, or any
/// exception, leaves the complex unchanged. Not synchronized.
class SimplicialComplex {
public:
    SimplicialComplex() = default;

    /// Appends `s` with its dimension as filtration value; no change when it
    /// is already present (its stored value stays).
    void addSimplex(const Simplex& s, const core::DeterminismContract& contract);

    /// Appends `s` with `filtration`, or overwrites the value of a present
    /// simplex without moving it.
    void addSimplexWithFiltration(const Simplex& s, double filtration, const core::DeterminismContract& contract);

    /// As addSimplexWithFiltration, without a contract.
    void setFiltration(const Simplex& s, double filtration);

    /// Removes `s` unless it is absent or a face of a simplex of strictly
    /// greater dimension (both silently ignored). Later simplices keep their
    /// relative order.
    void removeSimplex(const Simplex& s, const core::DeterminismContract& contract);

    /// With two or more simplices, removes every simplex that shares no vertex
    /// with any other simplex; a lone simplex stays.
    void cleanupIsolatedSimplices(const core::DeterminismContract& contract);

    /// Copy of the simplices in insertion order.
    std::vector<Simplex> getSimplices(const core::DeterminismContract& contract) const;

    /// (simplex, filtration) pairs in insertion order, unsorted.
    std::vector<std::pair<Simplex, double>> getFilteredSimplices(const core::DeterminismContract& contract) const;

    /// Simplices of the given dimension in insertion order (none for negative values).
    std::vector<Simplex> simplicesOfDimension(int dimension, const core::DeterminismContract& contract) const;

    /// Stored filtration value, or the simplex's dimension when it is absent.
    double getFiltration(const Simplex& s) const;

    /// Number of simplices.
    std::size_t size() const noexcept { return simplices_.size(); }
    /// Number of simplices.
    std::size_t numSimplices() const noexcept { return simplices_.size(); }

    /// Largest simplex dimension; -1 when empty.
    int maxDimension() const noexcept;

    /// Removes every simplex.
    void clear() noexcept;

private:
    void insertOrAssign(const Simplex& s, double filtration);

    std::vector<Simplex> simplices_;
    std::unordered_map<Simplex, double, Simplex::Hash> filtration_;
};

}  // namespace kelvo::algebra
