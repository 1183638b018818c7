/*
 * Keeps simplices_ (insertion order) and filtration_ (one value per simplex) in step: every stored
 * simplex appears once in each, and all insertions go through insertOrAssign. Each public mutator
 * runs the contract check first and validation second, so a rejected call returns or throws before
 * touching either container. Both removal paths erase from both containers.
 */
#include "core/algebra/simplicial_complex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvo::algebra {
namespace {

void requireContract(const core::DeterminismContract& contract) {
    if (detail::contractRejected(contract))
        throw std::runtime_error("cannot satisfy simplicial complex determinism contract");
}

void validateSimplex(const Simplex& s) {
    if (s.numVertices() == 0) throw std::invalid_argument("simplex must contain at least one vertex");
    // Canonical form keeps the smallest id first.
    if (s.vertices().front() < 0) throw std::invalid_argument("simplex vertices must be non-negative");
}

void validateFiltration(double value) {
    // Written as a negated <= so that NaN, for which every comparison is false, is rejected along
    // with both infinities.
    if (!(std::fabs(value) <= std::numeric_limits<double>::max()))
        throw std::invalid_argument("simplex filtration must be finite");
}

}  // namespace

void SimplicialComplex::insertOrAssign(const Simplex& s, double filtration) {
    const auto it = filtration_.find(s);
    if (it != filtration_.end()) {
        it->second = filtration;
        return;
    }
    // Appending to the list first means a throwing push_back leaves the map untouched. A throwing
    // map insert is then undone by the pop_back below.
    simplices_.push_back(s);
    try {
        filtration_.emplace(s, filtration);
    } catch (...) {
        simplices_.pop_back();  // keep list and map in step
        throw;
    }
}

void SimplicialComplex::addSimplex(const Simplex& s, const core::DeterminismContract& contract) {
    requireContract(contract);
    validateSimplex(s);
    // Returning on presence keeps the stored value; insertOrAssign alone would reset it to the
    // dimension.
    if (filtration_.count(s) != 0) return;
    insertOrAssign(s, static_cast<double>(s.dimension()));
}

void SimplicialComplex::addSimplexWithFiltration(const Simplex& s, double filtration,
                                                 const core::DeterminismContract& contract) {
    requireContract(contract);
    validateSimplex(s);
    validateFiltration(filtration);
    insertOrAssign(s, filtration);
}

void SimplicialComplex::setFiltration(const Simplex& s, double filtration) {
    validateSimplex(s);
    validateFiltration(filtration);
    insertOrAssign(s, filtration);
}

void SimplicialComplex::removeSimplex(const Simplex& s, const core::DeterminismContract& contract) {
    requireContract(contract);
    validateSimplex(s);
    if (simplices_.empty()) return;
    // The linear search keeps the position needed by the erase below, which a map lookup would not
    // give.
    const auto it = std::find(simplices_.begin(), simplices_.end(), s);
    if (it == simplices_.end()) return;
    const std::size_t dim = s.dimension();
    // Only strictly higher dimensions are checked, because an equal-dimension simplex containing s
    // would have the same vertices and so be s itself.
    for (const Simplex& other : simplices_)
        if (other.dimension() > dim && s.isFaceOf(other)) return;  // still a face of a higher simplex
    simplices_.erase(it);
    filtration_.erase(s);
}

void SimplicialComplex::cleanupIsolatedSimplices(const core::DeterminismContract& contract) {
    requireContract(contract);
    if (simplices_.size() < 2) return;
    // A simplex is isolated when each of its vertices belongs to no other
    // simplex: count, per vertex, the simplices holding it (each simplex holds
    // a vertex at most once and no simplex is stored twice).
    std::unordered_map<int, std::size_t> holders;
    // Example: [0, 1], [1, 2] and [5] give holders 0→1, 1→2, 2→1 and 5→1, so only [5] is isolated.
    for (const Simplex& s : simplices_)
        for (int v : s.vertices()) ++holders[v];
    std::vector<char> isolated(simplices_.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < simplices_.size(); ++i) {
        bool alone = true;
        for (int v : simplices_[i].vertices()) {
            if (holders[v] > 1) {
                alone = false;
                break;
            }
        }
        isolated[i] = alone;
        any = any || alone;
    }
    if (!any) return;
    // Everything that can allocate is done; the removal itself cannot throw.
    std::size_t out = 0;
    for (std::size_t i = 0; i < simplices_.size(); ++i) {
        if (isolated[i]) {
            // The map key is read from simplices_[i] before anything can overwrite it, because
            // compaction only writes to positions below i.
            filtration_.erase(simplices_[i]);
        } else {
            if (out != i) simplices_[out] = std::move(simplices_[i]);
            ++out;
        }
    }
    // Drops the moved-from tail; the surviving simplices keep their relative order.
    simplices_.resize(out);
}

std::vector<Simplex> SimplicialComplex::getSimplices(const core::DeterminismContract& contract) const {
    requireContract(contract);
    return simplices_;
}

std::vector<std::pair<Simplex, double>> SimplicialComplex::getFilteredSimplices(
    const core::DeterminismContract& contract) const {
    requireContract(contract);
    std::vector<std::pair<Simplex, double>> out;
    out.reserve(simplices_.size());
    // Every listed simplex has a map entry, so getFiltration returns the stored value and never
    // its dimension fallback.
    for (const Simplex& s : simplices_) out.emplace_back(s, getFiltration(s));
    return out;
}

std::vector<Simplex> SimplicialComplex::simplicesOfDimension(int dimension,
                                                             const core::DeterminismContract& contract) const {
    requireContract(contract);
    std::vector<Simplex> out;
    if (dimension < 0) return out;
    for (const Simplex& s : simplices_)
        if (s.dimension() == static_cast<std::size_t>(dimension)) out.push_back(s);
    return out;
}

double SimplicialComplex::getFiltration(const Simplex& s) const {
    const auto it = filtration_.find(s);
    return it != filtration_.end() ? it->second : static_cast<double>(s.dimension());
}

int SimplicialComplex::maxDimension() const noexcept {
    int d = -1;
    // Stored simplices are never empty, so each dimension is the vertex count minus one; -1
    // remains only for an empty complex.
    for (const Simplex& s : simplices_) d = std::max(d, static_cast<int>(s.dimension()));
    return d;
}

void SimplicialComplex::clear() noexcept {
    simplices_.clear();
    filtration_.clear();
}

}  // namespace kelvo::algebra
