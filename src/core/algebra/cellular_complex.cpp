/*
 * Stores cells in insertion order and keeps three views of them in step: the cell vector, a hash
 * map from content to index, and a lazily built coboundary cache. Every change to the cell list
 * rebuilds or updates the map and invalidates the cache, and the const coboundary query rebuilds
 * the cache on first use afterwards. Boundary and coboundary matrices are dense n x n arrays,
 * built fresh from the cell list on each call, with signs that alternate by boundary position.
 */
#include "core/algebra/cellular_complex.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/algebra/simplex.hpp"

namespace kelvo::algebra {

std::size_t Cell::Hash::operator()(const Cell& c) const noexcept {
    // Equal cells feed the same dimension and entry sequence, so they hash equally, as the map's
    // operator== needs; the order of entries changes the hash.
    auto seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.dimension));
    for (int b : c.boundary) {
        const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(b));
        seed ^= x + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
}

Cell::Cell(int dim) : dimension(dim) {
    if (dim < 0) throw std::invalid_argument("cell dimension must be non-negative");
}

Cell::Cell(int dim, const std::vector<int>& bnd) : dimension(dim) {
    if (dim < 0) throw std::invalid_argument("cell dimension must be non-negative");
    // Every entry is checked before the copy, so a throw assigns no boundary.
    for (int b : bnd)
        if (b < 0) throw std::invalid_argument("cell boundary indices must be non-negative");
    boundary = bnd;
}

void Cell::addBoundaryCell(int index) {
    if (index < 0) throw std::invalid_argument("cell boundary index must be non-negative");
    boundary.push_back(index);
}

void Cell::removeBoundaryCell(int index) {
    // Erase-remove drops every occurrence, not only the first.
    boundary.erase(std::remove(boundary.begin(), boundary.end(), index), boundary.end());
}

int CellularComplex::addCell(const Cell& cell) {
    if (cell.dimension < 0) throw std::invalid_argument("cell dimension must be non-negative");
    const std::size_t n = cells_.size();
    // Accepting only indices below the current count means a boundary can only name cells added
    // earlier.
    for (int b : cell.boundary)
        if (b < 0 || static_cast<std::size_t>(b) >= n)
            throw std::invalid_argument("cell boundary index must reference an existing cell");
    const int index = static_cast<int>(n);
    cells_.push_back(cell);
    // If the map insertion throws, the appended cell is popped, so cells_ and index_ never
    // disagree.
    try {
        index_[cell] = index;  // equal earlier cells are superseded by the newest
    } catch (...) {
        cells_.pop_back();
        throw;
    }
    // The new cell can add entries to the coboundaries of the cells it names.
    invalidateCoboundaryCache();
    return index;
}

void CellularComplex::removeCell(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= cells_.size())
        throw std::out_of_range("Cell index out of range");
    // Build the renumbered complex aside, then swap it in: a failure leaves
    // the complex unchanged.
    std::vector<Cell> cells;
    // The range check guarantees at least one cell, so size() - 1 cannot wrap.
    cells.reserve(cells_.size() - 1);
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (static_cast<int>(i) == index) continue;
        Cell c = cells_[i];
        std::vector<int> renumbered;
        renumbered.reserve(c.boundary.size());
        for (int e : c.boundary) {
            if (e == index) continue;
            // Example: removing index 2 turns boundary [1,2,3] into [1,2].
            renumbered.push_back(e > index ? e - 1 : e);
        }
        c.boundary = std::move(renumbered);
        cells.push_back(std::move(c));
    }
    // Renumbered boundaries change content and hash, so the map is rebuilt from scratch; among
    // equal cells the later index overwrites, so the highest index is kept.
    std::unordered_map<Cell, int, Cell::Hash> idx;
    for (std::size_t i = 0; i < cells.size(); ++i) idx[cells[i]] = static_cast<int>(i);
    // The swaps happen only after everything is built, so an exception above leaves the complex as
    // it was.
    cells_.swap(cells);
    index_.swap(idx);
    invalidateCoboundaryCache();
}

void CellularComplex::clear() noexcept {
    cells_.clear();
    index_.clear();
    invalidateCoboundaryCache();
}

int CellularComplex::maxDimension() const noexcept {
    int d = -1;
    for (const Cell& c : cells_) d = std::max(d, c.dimension);
    return d;
}

std::vector<int> CellularComplex::cellsOfDimension(int dimension) const {
    std::vector<int> out;
    if (dimension < 0) return out;
    for (std::size_t i = 0; i < cells_.size(); ++i)
        if (cells_[i].dimension == dimension) out.push_back(static_cast<int>(i));
    return out;
}

const Cell& CellularComplex::getCell(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= cells_.size())
        throw std::out_of_range("Cell index out of range");
    return cells_[static_cast<std::size_t>(index)];
}

void CellularComplex::invalidateCoboundaryCache() const noexcept {
    coboundary_cache_.clear();
    coboundary_valid_ = false;
}

void CellularComplex::rebuildCoboundaryCache() const {
    const std::size_t n = cells_.size();
    std::vector<std::vector<int>> cache(n);
    // Cells are scanned in ascending order and each occurrence appends once, so every list comes
    // out ascending, with repeats.
    for (std::size_t b = 0; b < n; ++b)
        for (int e : cells_[b].boundary)
            if (e >= 0 && static_cast<std::size_t>(e) < n)
                cache[static_cast<std::size_t>(e)].push_back(static_cast<int>(b));
    // The swap happens only after the build, so an exception keeps the old cache and flag.
    coboundary_cache_.swap(cache);
    coboundary_valid_ = true;
}

std::vector<int> CellularComplex::getCoboundary(const Cell& cell) const {
    if (!coboundary_valid_) rebuildCoboundaryCache();
    const auto it = index_.find(cell);
    // Lookup is by content, so a cell not in the complex gets an empty list.
    if (it == index_.end()) return {};
    return coboundary_cache_[static_cast<std::size_t>(it->second)];
}

std::vector<std::vector<double>> CellularComplex::computeBoundaryMatrix() const {
    const std::size_t n = cells_.size();
    std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
    for (std::size_t c = 0; c < n; ++c) {
        const std::vector<int>& bnd = cells_[c].boundary;
        for (std::size_t j = 0; j < bnd.size(); ++j) {
            const int e = bnd[j];
            if (e < 0 || static_cast<std::size_t>(e) >= n) continue;
            // The sign follows position j: boundary [0,0] adds +1 then -1 at (0,c), netting 0,
            // while [1,2] puts +1 at row 1 and -1 at row 2.
            m[static_cast<std::size_t>(e)][c] += (j % 2 == 0) ? 1.0 : -1.0;
        }
    }
    return m;
}

std::vector<std::vector<double>> CellularComplex::computeCoboundaryMatrix() const {
    const std::vector<std::vector<double>> b = computeBoundaryMatrix();
    const std::size_t n = b.size();
    std::vector<std::vector<double>> t(n, std::vector<double>(n, 0.0));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) t[c][r] = b[r][c];
    return t;
}

errors::ErrorResult<std::vector<int>> CellularComplex::computeEulerCharacteristic(
    const core::DeterminismContract& contract) const {
    if (detail::contractRejected(contract))
        return errors::ErrorResult<std::vector<int>>::error(errors::kDeterminismUnsatisfied, "");
    const int d = maxDimension();
    // d is the largest dimension, so every cell's dimension indexes within the vector; an empty
    // complex gives size 0 and the loop below does not run.
    std::vector<int> counts(d < 0 ? 0 : static_cast<std::size_t>(d) + 1, 0);
    for (const Cell& c : cells_) ++counts[static_cast<std::size_t>(c.dimension)];
    return errors::ErrorResult<std::vector<int>>::success(std::move(counts));
}

}  // namespace kelvo::algebra
