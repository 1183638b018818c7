/*
 * Turns the sparse incidence into per-dimension face and coface lists and assembles the dense up,
 * down and Hodge Laplacians from them on request. A build runs buildBoundaryMatrices and then
 * computeAllLaplacians; the getters read only group_sizes_, faces_ and cofaces_, so they see the
 * last completed computeAllLaplacians. Every spectral query assembles the Hodge Laplacian of its
 * dimension again and hands it to the symmetric eigensolver; heat kernel, diffusion map and heat
 * flow are built from that eigendecomposition.
 */
#include "spectral/laplacian.hpp"

#include <cmath>
#include <stdexcept>

#include "core/simd/dispatch.hpp"

namespace kelvo::spectral {
namespace {

Matrix zeros(std::size_t n) { return Matrix(n, std::vector<double>(n, 0.0)); }

}  // namespace

// These two constructors build directly, without the threshold gate.
Laplacian::Laplacian(const algebra::CellularComplex& complex) { buildFromCellular(complex); }
Laplacian::Laplacian(const algebra::SimplicialComplex& complex) { buildFromComplex(complex); }

// The config constructors keep the config and then go through applyGate.
Laplacian::Laplacian(const algebra::CellularComplex& complex, const LaplacianConfig& config) : config_(config) {
    buildBoundaryMatrices(complex);
    applyGate();
}

Laplacian::Laplacian(const algebra::SimplicialComplex& complex, const LaplacianConfig& config) : config_(config) {
    buildBoundaryMatrices(complex);
    applyGate();
}

// Both branches end in the same CPU computation, because computeAllLaplaciansGpu forwards to
// computeAllLaplacians.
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
    // group_sizes_ has maxDimension + 1 entries after a build and none on an empty operator, where
    // every dimension is refused.
    if (dimension < 0 || static_cast<std::size_t>(dimension) >= group_sizes_.size())
        throw std::out_of_range("Dimension out of range");
    return static_cast<std::size_t>(dimension);
}

Matrix Laplacian::assemble(std::size_t d, bool up, bool down) const {
    const std::size_t n = group_sizes_[d];
    // The top dimension has no up part and dimension 0 no down part, so those halves are left out
    // instead of indexing past the lists.
    const bool has_up = up && d + 1 < group_sizes_.size();
    const bool has_down = down && d > 0;
    // Row i of M M^T, where `mine` lists row i's entries of M by the
    // neighbouring cells and `theirs` lists every neighbouring cell's entries.
    auto add = [](double* row, std::size_t i, const SparseRows& mine, const SparseRows& theirs) {
        // Up part: mine is row i of cofaces_[d], the (d+1)-cells c with b_ic, and theirs is
        // faces_[d + 1], each c's d-faces j with b_jc, so row[j] gains b_ic b_jc. Two edges
        // sharing one triangle thus get an off-diagonal term of +1 or -1, and each edge gains 1 on
        // its diagonal from it.
        for (std::size_t p = mine.offsets[i]; p < mine.offsets[i + 1]; ++p) {
            const auto [c, a] = mine.entries[p];
            for (std::size_t q = theirs.offsets[c]; q < theirs.offsets[c + 1]; ++q)
                row[theirs.entries[q].first] += a * theirs.entries[q].second;
        }
    };
    Matrix out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each row is created zeroed and filled at once through its data pointer before the next
        // row is added.
        double* row = out.emplace_back(n, 0.0).data();
        if (has_up) add(row, i, cofaces_[d], faces_[d + 1]);
        if (has_down) add(row, i, faces_[d], cofaces_[d - 1]);
    }
    return out;
}

// The plain Laplacian is the Hodge one, up plus down.
Matrix Laplacian::getLaplacian(std::int32_t dimension) const { return getHodgeLaplacian(dimension); }

Matrix Laplacian::getUpLaplacian(std::int32_t dimension) const {
    return assemble(checkedDimension(dimension), true, false);
}

Matrix Laplacian::getDownLaplacian(std::int32_t dimension) const {
    return assemble(checkedDimension(dimension), false, true);
}

Matrix Laplacian::getHodgeLaplacian(std::int32_t dimension) const {
    return assemble(checkedDimension(dimension), true, true);
}

void Laplacian::buildBoundaryMatrices(const algebra::SimplicialComplex& complex) {
    // "Laplacian" is the operator name that the incidence length errors carry.
    incidence_ = detail::simplicialIncidence(complex, "Laplacian");
    num_cells_ = incidence_.numCells();
    max_dimension_ = incidence_.max_dimension;
}

void Laplacian::buildBoundaryMatrices(const algebra::CellularComplex& complex) {
    incidence_ = detail::cellularIncidence(complex);
    num_cells_ = incidence_.numCells();
    max_dimension_ = incidence_.max_dimension;
}

void Laplacian::computeAllLaplacians() {
    const std::vector<std::int32_t>& dims = incidence_.dimensions;
    const std::size_t n = dims.size();
    // A negative maximum dimension (a cellular complex that reports no dimension) gives no groups
    // at all.
    const std::size_t width = max_dimension_ < 0 ? 0 : static_cast<std::size_t>(max_dimension_) + 1;
    // Group the cells by dimension, wherever the complex stores them: every
    // cell's position among the cells of its dimension, in cell order.
    auto in_range = [&](std::int32_t d) { return d >= 0 && static_cast<std::size_t>(d) < width; };
    // position[c] is cell c's rank among the cells of its dimension: dimensions 0, 1, 0, 1 give
    // positions 0, 0, 1, 1 and sizes 2, 2.
    std::vector<std::size_t> sizes(width, 0), position(n, 0);
    // A cell whose dimension lies outside 0..maxDimension gets no position and is left out of
    // every group.
    for (std::size_t c = 0; c < n; ++c)
        if (in_range(dims[c])) position[c] = sizes[static_cast<std::size_t>(dims[c])]++;
    std::vector<SparseRows> faces(width), cofaces(width);
    for (std::size_t d = 0; d < width; ++d) {
        faces[d].offsets.assign(sizes[d] + 1, 0);
        cofaces[d].offsets.assign(sizes[d] + 1, 0);
    }
    // Only incidences between consecutive dimensions enter; a zero entry (a
    // cellular face listed with both signs) adds nothing to any product.
    auto visit = [&](auto&& take) {
        // visit runs twice with the same filters, first to count each row and then to fill it, so
        // the two passes agree entry for entry.
        for (std::size_t c = 0; c < n; ++c) {
            const std::int32_t dc = dims[c];
            // A 0-cell has no faces one dimension down.
            if (dc < 1 || !in_range(dc)) continue;
            // A cellular boundary may name a cell of any dimension; only faces exactly one
            // dimension lower are kept.
            for (const auto* e = incidence_.begin(c); e != incidence_.end(c); ++e)
                if (dims[e->first] == dc - 1 && e->second != 0.0) take(static_cast<std::size_t>(dc), c, *e);
        }
    };
    // Counts go into offsets[row + 1], so the prefix sum below turns them into start positions.
    visit([&](std::size_t dc, std::size_t c, const detail::SparseEntry& e) {
        ++faces[dc].offsets[position[c] + 1];
        ++cofaces[dc - 1].offsets[position[e.first] + 1];
    });
    for (std::size_t d = 0; d < width; ++d) {
        for (std::size_t r = 0; r < sizes[d]; ++r) {
            // Counts 0, 2, 1, 3 become starts 0, 2, 3, 6; the last element is the total used to
            // size entries.
            faces[d].offsets[r + 1] += faces[d].offsets[r];
            cofaces[d].offsets[r + 1] += cofaces[d].offsets[r];
        }
        faces[d].entries.resize(faces[d].offsets[sizes[d]]);
        cofaces[d].entries.resize(cofaces[d].offsets[sizes[d]]);
    }
    std::vector<std::vector<std::size_t>> fill_faces(width), fill_cofaces(width);
    for (std::size_t d = 0; d < width; ++d) {
        // The fill cursors start at each row's start position; the final offset is only the end.
        fill_faces[d].assign(faces[d].offsets.begin(), faces[d].offsets.end() - 1);
        fill_cofaces[d].assign(cofaces[d].offsets.begin(), cofaces[d].offsets.end() - 1);
    }
    // Cells are visited in ascending order, so each face row lists its cofaces in position order.
    visit([&](std::size_t dc, std::size_t c, const detail::SparseEntry& e) {
        const std::size_t pc = position[c], pf = position[e.first];
        faces[dc].entries[fill_faces[dc][pc]++] = {pf, e.second};
        cofaces[dc - 1].entries[fill_cofaces[dc - 1][pf]++] = {pc, e.second};
    });
    // The moves replace what any earlier build left.
    group_sizes_ = std::move(sizes);
    faces_ = std::move(faces);
    cofaces_ = std::move(cofaces);
}

// Forwards to the CPU computation.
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
    // The column count comes from the first row only; an empty matrix gives an empty transpose.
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
    // Each entry sums b[k][j] * a[i][k] in ascending k.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t k = 0; k < inner; ++k) r[i][j] += b[k][j] * a[i][k];
    return r;
}

Matrix Laplacian::computeEigendecomposition(const Matrix& a, std::vector<double>& values) const {
    // Exceptions from the eigensolver (non-square input, no convergence, overflow) pass to the
    // caller unchanged.
    auto result = detail::symmetricEigendecomposition(a);
    values = std::move(result.eigenvalues);
    return std::move(result.eigenvectors);
}

std::vector<double> Laplacian::eigenvalues(std::int32_t dimension, std::uint64_t k) const {
    std::vector<double> values;
    computeEigendecomposition(getLaplacian(dimension), values);
    // k of 0 or at least the number of eigenvalues keeps all of them; the ascending order makes
    // the kept ones the smallest.
    if (k > 0 && k < values.size()) values.resize(k);
    return values;
}

std::vector<double> Laplacian::spectrum(std::int32_t dimension) const { return eigenvalues(dimension, 0); }

std::vector<double> Laplacian::computeSpectralGap(std::int32_t dimension) const {
    const auto s = spectrum(dimension);
    // With ascending eigenvalues this is the second smallest minus the smallest; a single cell or
    // none gives 0.0.
    return {s.size() >= 2 ? s[1] - s[0] : 0.0};
}

std::vector<double> Laplacian::computeCheegerConstants() const {
    std::vector<double> out;
    // An empty operator (maxDimension 0, no Laplacians) fails in dimension 0.
    for (std::int32_t d = 0; d <= max_dimension_; ++d) {
        const double half = 0.5 * computeSpectralGap(d)[0];
        // 0.0 < half is false for a negative gap left by rounding and for NaN, and both give 0.
        out.push_back(std::sqrt(0.0 < half ? half : 0.0));
    }
    return out;
}

std::vector<std::int32_t> Laplacian::computeMorseIndex(std::int32_t dimension) const {
    std::int32_t count = 0;
    // Eigenvalues between -1e-10 and 0 are rounding around zero and are not counted.
    for (double v : spectrum(dimension))
        if (v < -1e-10) ++count;
    return {count};
}

Matrix Laplacian::eigenvectors(std::int32_t dimension, std::uint64_t k) const {
    std::vector<double> values;
    Matrix rows = computeEigendecomposition(getLaplacian(dimension), values);
    // Rows come in ascending eigenvalue order, so keeping the first k keeps the vectors of the k
    // smallest eigenvalues.
    if (k > 0 && k < rows.size()) rows.resize(k);
    return rows;
}

Matrix Laplacian::computeEmbedding(std::int32_t dimension, std::uint64_t target_dim) const {
    const Matrix e = eigenvectors(dimension, target_dim);
    if (e.empty()) return {};
    // Every eigenvector has one entry per cell of the dimension.
    const std::size_t cells = e[0].size();
    Matrix out(cells, std::vector<double>(e.size()));
    // A transpose: cell c's row holds component c of each kept eigenvector.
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
    // w starts as -t times each eigenvalue and is turned into exp(-t l_k) in place by the SIMD
    // exponential.
    for (std::size_t k = 0; k < m; ++k) w[k] = values[k] * (-t);
    // The SIMD table is set up before its exponential is used.
    simd::simd_init();
    simd::SIMD.exp(w.data(), m);
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            // a is V_k[i] exp(-t l_k); adding a V_k[j] for each j sums the rank-one term of
            // eigenvalue k into h.
            const double a = v[k][i] * w[k];
            for (std::size_t j = 0; j < n; ++j) h[i][j] += a * v[k][j];
        }
    return h;
}

Matrix Laplacian::computeDiffusionMap(std::uint64_t target_dim) const {
    // Always dimension 0 at t = 1; the dimension and time are not parameters here.
    const Matrix h = heatKernel(0, 1.0);
    const std::size_t n = h.size();
    Matrix out;
    // Column 0 is skipped: target_dim 2 with five cells gives columns 1 and 2; target_dim 0 gives
    // nothing.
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
    // Entries of `initial` beyond N are ignored and missing ones count as zero.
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
