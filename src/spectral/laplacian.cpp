#include "spectral/laplacian.hpp"

#include <cmath>
#include <stdexcept>

#include "core/simd/dispatch.hpp"
#include "spectral/incidence.hpp"

namespace kelvo::spectral {
namespace {

Matrix zeros(std::size_t n) { return Matrix(n, std::vector<double>(n, 0.0)); }

}  // namespace

Laplacian::Laplacian(const algebra::CellularComplex& complex) { buildFromCellular(complex); }
Laplacian::Laplacian(const algebra::SimplicialComplex& complex) { buildFromComplex(complex); }

Laplacian::Laplacian(const algebra::CellularComplex& complex, const LaplacianConfig& config) : config_(config) {
    buildBoundaryMatrices(complex);
    applyGate();
}

Laplacian::Laplacian(const algebra::SimplicialComplex& complex, const LaplacianConfig& config) : config_(config) {
    buildBoundaryMatrices(complex);
    applyGate();
}

void Laplacian::applyGate() {
    if (num_cells_ < config_.threshold) {
        computeAllLaplacians();
        return;
    }
    const auto& state = gpu::detail::hostGpuState();
    if (state.device_ready && state.context_ready)
        computeAllLaplaciansGpu();
    else
        computeAllLaplacians();
}

std::size_t Laplacian::checkedDimension(std::int32_t dimension) const {
    if (dimension < 0 || static_cast<std::size_t>(dimension) >= group_sizes_.size())
        throw std::out_of_range("Dimension out of range");
    return static_cast<std::size_t>(dimension);
}

void Laplacian::addUp(std::size_t d, Matrix& out) const {
    for (const Entries& column : up_columns_[d])
        for (const auto& [i, vi] : column)
            for (const auto& [j, vj] : column) out[i][j] += vi * vj;
}

void Laplacian::addDown(std::size_t d, Matrix& out) const {
    for (const Entries& row : down_rows_[d])
        for (const auto& [i, vi] : row)
            for (const auto& [j, vj] : row) out[i][j] += vi * vj;
}

Matrix Laplacian::getLaplacian(std::int32_t dimension) const { return getHodgeLaplacian(dimension); }

Matrix Laplacian::getUpLaplacian(std::int32_t dimension) const {
    const std::size_t d = checkedDimension(dimension);
    Matrix out = zeros(group_sizes_[d]);
    addUp(d, out);
    return out;
}

Matrix Laplacian::getDownLaplacian(std::int32_t dimension) const {
    const std::size_t d = checkedDimension(dimension);
    Matrix out = zeros(group_sizes_[d]);
    addDown(d, out);
    return out;
}

Matrix Laplacian::getHodgeLaplacian(std::int32_t dimension) const {
    const std::size_t d = checkedDimension(dimension);
    Matrix out = zeros(group_sizes_[d]);
    addUp(d, out);
    addDown(d, out);
    return out;
}

void Laplacian::buildBoundaryMatrices(const algebra::SimplicialComplex& complex) {
    auto inc = detail::simplicialIncidence(complex, "Laplacian");
    columns_ = std::move(inc.columns);
    cell_dimensions_ = std::move(inc.dimensions);
    num_cells_ = columns_.size();
    max_dimension_ = inc.max_dimension;
}

void Laplacian::buildBoundaryMatrices(const algebra::CellularComplex& complex) {
    auto inc = detail::cellularIncidence(complex);
    columns_ = std::move(inc.columns);
    cell_dimensions_ = std::move(inc.dimensions);
    num_cells_ = columns_.size();
    max_dimension_ = inc.max_dimension;
}

void Laplacian::computeAllLaplacians() {
    detail::Incidence inc;
    inc.dimensions = cell_dimensions_;
    inc.max_dimension = max_dimension_;
    const detail::Groups groups = detail::groupByDimension(inc);
    const std::size_t width = groups.members.size();
    std::vector<std::size_t> sizes(width);
    std::vector<std::vector<Entries>> up(width), down(width);
    for (std::size_t d = 0; d < width; ++d) sizes[d] = groups.members[d].size();
    // Only incidences between consecutive dimensions enter: the cells of each
    // dimension are gathered wherever the complex stores them.
    std::vector<Entries> rows(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const std::int32_t dc = cell_dimensions_[c];
        if (dc < 1 || static_cast<std::size_t>(dc) >= width) continue;
        Entries column;
        for (const auto& [f, v] : columns_[c]) {
            if (cell_dimensions_[f] != dc - 1) continue;
            column.emplace_back(groups.position[f], v);
            rows[f].emplace_back(groups.position[c], v);
        }
        up[static_cast<std::size_t>(dc) - 1].push_back(std::move(column));
    }
    for (std::size_t f = 0; f < rows.size(); ++f)
        if (!rows[f].empty()) down[static_cast<std::size_t>(cell_dimensions_[f]) + 1].push_back(std::move(rows[f]));
    group_sizes_ = std::move(sizes);
    up_columns_ = std::move(up);
    down_rows_ = std::move(down);
}

void Laplacian::computeAllLaplaciansGpu() { computeAllLaplacians(); }

void Laplacian::buildFromCellular(const algebra::CellularComplex& complex) {
    buildBoundaryMatrices(complex);
    computeAllLaplacians();
}

void Laplacian::buildFromComplex(const algebra::SimplicialComplex& complex) {
    buildBoundaryMatrices(complex);
    computeAllLaplacians();
}

Matrix Laplacian::computeMatrixTranspose(const Matrix& a) const {
    const std::size_t m = a.size();
    const std::size_t n = m == 0 ? 0 : a[0].size();
    Matrix t(n, std::vector<double>(m));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) t[j][i] = a[i][j];
    return t;
}

Matrix Laplacian::computeMatrixProduct(const Matrix& a, const Matrix& b) const {
    const std::size_t m = a.size();
    const std::size_t inner = m == 0 ? 0 : a[0].size();
    const std::size_t p = b.empty() ? 0 : b[0].size();
    Matrix r(m, std::vector<double>(p, 0.0));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t k = 0; k < inner; ++k) r[i][j] += b[k][j] * a[i][k];
    return r;
}

Matrix Laplacian::computeEigendecomposition(const Matrix& a, std::vector<double>& values) const {
    auto result = detail::symmetricEigendecomposition(a);
    values = std::move(result.eigenvalues);
    return std::move(result.eigenvectors);
}

std::vector<double> Laplacian::eigenvalues(std::int32_t dimension, std::uint64_t k) const {
    std::vector<double> values;
    computeEigendecomposition(getLaplacian(dimension), values);
    if (k > 0 && k < values.size()) values.resize(k);
    return values;
}

std::vector<double> Laplacian::spectrum(std::int32_t dimension) const { return eigenvalues(dimension, 0); }

std::vector<double> Laplacian::computeSpectralGap(std::int32_t dimension) const {
    const auto s = spectrum(dimension);
    return {s.size() >= 2 ? s[1] - s[0] : 0.0};
}

std::vector<double> Laplacian::computeCheegerConstants() const {
    std::vector<double> out;
    // An empty operator (maxDimension 0, no Laplacians) fails in dimension 0.
    for (std::int32_t d = 0; d <= max_dimension_; ++d) {
        const double half = 0.5 * computeSpectralGap(d)[0];
        out.push_back(std::sqrt(0.0 < half ? half : 0.0));
    }
    return out;
}

std::vector<std::int32_t> Laplacian::computeMorseIndex(std::int32_t dimension) const {
    std::int32_t count = 0;
    for (double v : spectrum(dimension))
        if (v < -1e-10) ++count;
    return {count};
}

Matrix Laplacian::eigenvectors(std::int32_t dimension, std::uint64_t k) const {
    std::vector<double> values;
    Matrix rows = computeEigendecomposition(getLaplacian(dimension), values);
    if (k > 0 && k < rows.size()) rows.resize(k);
    return rows;
}

Matrix Laplacian::computeEmbedding(std::int32_t dimension, std::uint64_t target_dim) const {
    const Matrix e = eigenvectors(dimension, target_dim);
    if (e.empty()) return {};
    const std::size_t cells = e[0].size();
    Matrix out(cells, std::vector<double>(e.size()));
    for (std::size_t i = 0; i < e.size(); ++i)
        for (std::size_t c = 0; c < cells; ++c) out[c][i] = e[i][c];
    return out;
}

Matrix Laplacian::heatKernel(std::int32_t dimension, double t) const {
    std::vector<double> values;
    const Matrix v = computeEigendecomposition(getLaplacian(dimension), values);
    const std::size_t n = v.size();
    Matrix h = zeros(n);
    const std::size_t m = std::min(values.size(), n);
    std::vector<double> w(m);
    for (std::size_t k = 0; k < m; ++k) w[k] = values[k] * (-t);
    simd::simd_init();
    simd::SIMD.exp(w.data(), m);
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            const double a = v[k][i] * w[k];
            for (std::size_t j = 0; j < n; ++j) h[i][j] += a * v[k][j];
        }
    return h;
}

Matrix Laplacian::computeDiffusionMap(std::uint64_t target_dim) const {
    const Matrix h = heatKernel(0, 1.0);
    const std::size_t n = h.size();
    Matrix out;
    for (std::size_t i = 1; i <= target_dim && i < n; ++i) {
        std::vector<double> column(n);
        for (std::size_t r = 0; r < n; ++r) column[r] = h[r][i];
        out.push_back(std::move(column));
    }
    return out;
}

Matrix Laplacian::heatFlow(const std::vector<double>& initial, std::int32_t dimension, double t) const {
    const Matrix h = heatKernel(dimension, t);
    const std::size_t n = h.size();
    const std::size_t len = std::min(n, initial.size());
    Matrix out(n, std::vector<double>(1, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < len; ++j) s += h[i][j] * initial[j];
        out[i][0] = s;
    }
    return out;
}

}  // namespace kelvo::spectral
