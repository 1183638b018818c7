#include "sheaf/sparse_morphism.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "sheaf/limits.hpp"

namespace kelvo::sheaf::morphism {

namespace {

constexpr const char* kEndpoints = "SparseMorphism row_ptr endpoints are inconsistent";
constexpr const char* kMonotonic = "SparseMorphism row_ptr must be monotonic and in range";
constexpr const char* kColumn = "SparseMorphism column index is out of range";
constexpr const char* kInputSmall = "SparseMorphism input is smaller than from_dim";

// The checks that need no row walk (1 to 6).
void validateHeader(const SparseMorphism& m) {
    if (m.from_dim < 0 || m.to_dim < 0) {
        throw std::invalid_argument("SparseMorphism dimensions must be non-negative");
    }
    if (m.row_ptr.size() != static_cast<std::size_t>(m.to_dim) + 1) {
        throw std::invalid_argument("SparseMorphism row_ptr size must equal to_dim + 1");
    }
    if (m.col_idx.size() != m.values.size()) {
        throw std::invalid_argument("SparseMorphism col_idx and values sizes differ");
    }
    if (m.row_ptr[0] != 0) {
        throw std::invalid_argument(kEndpoints);
    }
    if (m.values.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("SparseMorphism nnz exceeds int range");
    }
    if (static_cast<std::size_t>(m.row_ptr.back()) != m.values.size() || m.row_ptr.back() < 0) {
        throw std::invalid_argument(kEndpoints);
    }
}

// Row sum in stored order; the product is rounded before the addition
// (the build never contracts into FMA).
inline float rowSum(const float* input, const std::int32_t* cols, const float* vals, std::int32_t a,
                    std::int32_t b) noexcept {
    float sum = 0.0f;
    for (std::int32_t k = a; k < b; ++k) {
        const float p = input[cols[k]] * vals[k];
        sum = sum + p;
    }
    return sum;
}

// Continues a row sum from `sum` over entries a .. b-1 in stored order.
inline float continueRow(float sum, const float* input, const std::int32_t* cols, const float* vals, std::int32_t a,
                         std::int32_t b) noexcept {
    for (std::int32_t k = a; k < b; ++k) {
        const float p = input[cols[k]] * vals[k];
        sum = sum + p;
    }
    return sum;
}

}  // namespace

namespace {

// Branch-free screen of the row and column checks: true when every row is
// monotonic and every stored column lies in 0 .. from_dim-1.  With row_ptr[0]
// = 0 and row_ptr[to_dim] = nnz (the header checks), monotonic rows cover
// exactly the entries 0 .. nnz-1, so the column screen runs over the whole
// list at once.  Only when it fails does the ordered walk below name the
// first failing check.
bool rowsMonotonic(const SparseMorphism& m) noexcept {
    const std::int32_t* rp = m.row_ptr.data();
    std::int32_t bad = 0;
    for (std::int32_t i = 0; i < m.to_dim; ++i) {
        bad |= static_cast<std::int32_t>(rp[i] > rp[i + 1]);
    }
    return bad == 0;
}

bool rowsAndColumnsValid(const SparseMorphism& m) noexcept {
    if (!rowsMonotonic(m)) {
        return false;
    }
    std::int32_t bad = 0;
    const std::int32_t limit = m.from_dim;
    const std::int32_t* ci = m.col_idx.data();
    const std::size_t nnz = m.col_idx.size();
    for (std::size_t k = 0; k < nnz; ++k) {
        bad |= static_cast<std::int32_t>(ci[k] < 0) | static_cast<std::int32_t>(ci[k] >= limit);
    }
    return bad == 0;
}

// The ordered row walk of checks 7: row bounds, then that row's columns.
void validateRows(const SparseMorphism& m) {
    const auto nnz = static_cast<std::int64_t>(m.values.size());
    for (std::int32_t i = 0; i < m.to_dim; ++i) {
        const std::int32_t a = m.row_ptr[static_cast<std::size_t>(i)];
        const std::int32_t b = m.row_ptr[static_cast<std::size_t>(i) + 1];
        if (a > b || a < 0 || b > nnz) {
            throw std::invalid_argument(kMonotonic);
        }
        for (std::int32_t k = a; k < b; ++k) {
            const std::int32_t c = m.col_idx[static_cast<std::size_t>(k)];
            if (c < 0 || c >= m.from_dim) {
                throw std::invalid_argument(kColumn);
            }
        }
    }
}

}  // namespace

void SparseMorphism::validate() const {
    validateHeader(*this);
    if (!rowsAndColumnsValid(*this)) {
        validateRows(*this);
    }
}

void SparseMorphism::multiplyValidated(const float* input, float* output) const noexcept {
    const std::int32_t* cols = col_idx.data();
    const float* vals = values.data();
    const std::int32_t* rp = row_ptr.data();
    std::int32_t i = 0;
    // Four rows at a time: their sums are independent chains, interleaved
    // over the rows' common length; each row still adds its own entries in
    // stored order, so every output is the plain row-sequential sum.
    for (; i + 3 < to_dim; i += 4) {
        const std::int32_t a0 = rp[i], a1 = rp[i + 1], a2 = rp[i + 2], a3 = rp[i + 3], e = rp[i + 4];
        std::int32_t common = a1 - a0;
        common = std::min(common, a2 - a1);
        common = std::min(common, a3 - a2);
        common = std::min(common, e - a3);
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::int32_t k = 0; k < common; ++k) {
            const float p0 = input[cols[a0 + k]] * vals[a0 + k];
            const float p1 = input[cols[a1 + k]] * vals[a1 + k];
            const float p2 = input[cols[a2 + k]] * vals[a2 + k];
            const float p3 = input[cols[a3 + k]] * vals[a3 + k];
            s0 = s0 + p0;
            s1 = s1 + p1;
            s2 = s2 + p2;
            s3 = s3 + p3;
        }
        output[i] = continueRow(s0, input, cols, vals, a0 + common, a1);
        output[i + 1] = continueRow(s1, input, cols, vals, a1 + common, a2);
        output[i + 2] = continueRow(s2, input, cols, vals, a2 + common, a3);
        output[i + 3] = continueRow(s3, input, cols, vals, a3 + common, e);
    }
    for (; i < to_dim; ++i) {
        output[i] = rowSum(input, cols, vals, rp[i], rp[i + 1]);
    }
}

namespace {

// The row-sequential product of a map whose header and rows are known good
// but whose columns are not: a column outside 0 .. from_dim-1 reads input[0]
// instead (the value is discarded) and makes the result false.
bool multiplyCheckingColumns(const SparseMorphism& m, const float* input, float* output) noexcept {
    const std::int32_t* cols = m.col_idx.data();
    const float* vals = m.values.data();
    const std::int32_t* rp = m.row_ptr.data();
    const auto limit = static_cast<std::uint32_t>(m.from_dim);
    std::uint32_t bad = 0;
    const auto at = [&](std::int32_t k) {
        const auto c = static_cast<std::uint32_t>(cols[k]);
        const bool ok = c < limit;
        bad |= static_cast<std::uint32_t>(!ok);
        return input[ok ? c : 0u] * vals[k];
    };
    std::int32_t i = 0;
    for (; i + 1 < m.to_dim; i += 2) {
        const std::int32_t a0 = rp[i], a1 = rp[i + 1], e = rp[i + 2];
        const std::int32_t common = std::min(a1 - a0, e - a1);
        float s0 = 0.0f, s1 = 0.0f;
        for (std::int32_t k = 0; k < common; ++k) {
            const float p0 = at(a0 + k);
            const float p1 = at(a1 + k);
            s0 = s0 + p0;
            s1 = s1 + p1;
        }
        for (std::int32_t k = a0 + common; k < a1; ++k) {
            const float p = at(k);
            s0 = s0 + p;
        }
        for (std::int32_t k = a1 + common; k < e; ++k) {
            const float p = at(k);
            s1 = s1 + p;
        }
        output[i] = s0;
        output[i + 1] = s1;
    }
    if (i < m.to_dim) {
        float s = 0.0f;
        for (std::int32_t k = rp[i]; k < rp[i + 1]; ++k) {
            const float p = at(k);
            s = s + p;
        }
        output[i] = s;
    }
    return bad == 0;
}

}  // namespace

void SparseMorphism::apply(const std::vector<float>& input, std::vector<float>& output) const {
    validateHeader(*this);
    if (!rowsMonotonic(*this)) {
        validateRows(*this);  // names the first failing row or column check
    }
    if (input.size() < static_cast<std::size_t>(from_dim)) {
        validate();  // a faulty column is reported before the short input
        throw std::invalid_argument(kInputSmall);
    }
    if (from_dim == 0 && !values.empty()) {
        validateRows(*this);  // every column is out of range (and input may be empty)
    }
    // Columns are checked while multiplying (an invalid one reads input[0],
    // which exists since from_dim >= 1); the result reaches output only when
    // every check has passed.
    std::vector<float> result(static_cast<std::size_t>(to_dim));
    if (!multiplyCheckingColumns(*this, input.data(), result.data())) {
        validateRows(*this);
    }
    output.swap(result);
}

void SparseMorphism::applySIMD(const float* input, float* output) const {
    validate();
    if (input == nullptr || output == nullptr) {
        if (to_dim > 0) {
            throw std::invalid_argument("SparseMorphism SIMD input and output pointers must be non-null");
        }
        return;
    }
    multiplyValidated(input, output);
}

// ---------------------------------------------------------------------------
// MorphismMemoryPool
// ---------------------------------------------------------------------------
struct MorphismMemoryPool::Impl {
    std::vector<float> storage;
    std::size_t offset = 0;
};

namespace {

// Refuses slot counts whose bytes exceed the largest vector (length error)
// or the physical memory (allocation failure) before allocating.
void requireSlots(std::uint64_t slots) {
    std::uint64_t bytes = 0;
    if (slots > std::vector<float>().max_size() || !detail::checkedMul(slots, sizeof(float), bytes)) {
        throw std::length_error("MorphismMemoryPool size exceeds the largest possible storage");
    }
    detail::requireMemory(bytes);
}

}  // namespace

MorphismMemoryPool::MorphismMemoryPool(std::size_t initial_size) : impl_(std::make_unique<Impl>()) {
    const std::uint64_t bytes = initial_size == 0 ? 1048576 : initial_size;
    const std::uint64_t slots = std::max<std::uint64_t>(1, bytes / 4);
    requireSlots(slots);
    impl_->storage.assign(static_cast<std::size_t>(slots), 0.0f);
}

MorphismMemoryPool::~MorphismMemoryPool() = default;

float* MorphismMemoryPool::allocateMorphism(std::int32_t n) {
    if (n < 0) {
        throw std::invalid_argument("Morphism allocation size must be non-negative");
    }
    Impl& p = *impl_;
    std::uint64_t needed = 0;
    if (!detail::checkedAdd(p.offset, static_cast<std::uint64_t>(n), needed)) {
        throw std::length_error("MorphismMemoryPool size exceeds the largest possible storage");
    }
    if (needed > p.storage.size()) {
        std::uint64_t doubled = 0;
        if (!detail::checkedMul(p.storage.size(), 2, doubled)) {
            throw std::length_error("MorphismMemoryPool size exceeds the largest possible storage");
        }
        const std::uint64_t slots = std::max(doubled, needed);
        requireSlots(slots);
        std::vector<float> grown(static_cast<std::size_t>(slots), 0.0f);
        std::copy(p.storage.begin(), p.storage.end(), grown.begin());
        p.storage.swap(grown);
    }
    float* block = p.storage.data() + p.offset;
    p.offset = static_cast<std::size_t>(needed);
    return block;
}

float MorphismMemoryPool::allocateFirstValue(std::int32_t n) {
    const float* block = allocateMorphism(n);
    return n == 0 ? 0.0f : *block;
}

void MorphismMemoryPool::reset() noexcept { impl_->offset = 0; }

std::size_t MorphismMemoryPool::slotCount() const noexcept { return impl_->storage.size(); }

std::size_t MorphismMemoryPool::offset() const noexcept { return impl_->offset; }

}  // namespace kelvo::sheaf::morphism
