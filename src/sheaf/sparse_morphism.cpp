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

}  // namespace

void SparseMorphism::validate() const {
    validateHeader(*this);
    const auto nnz = static_cast<std::int64_t>(values.size());
    for (std::int32_t i = 0; i < to_dim; ++i) {
        const std::int32_t a = row_ptr[static_cast<std::size_t>(i)];
        const std::int32_t b = row_ptr[static_cast<std::size_t>(i) + 1];
        if (a > b || a < 0 || b > nnz) {
            throw std::invalid_argument(kMonotonic);
        }
        for (std::int32_t k = a; k < b; ++k) {
            const std::int32_t c = col_idx[static_cast<std::size_t>(k)];
            if (c < 0 || c >= from_dim) {
                throw std::invalid_argument(kColumn);
            }
        }
    }
}

void SparseMorphism::multiplyValidated(const float* input, float* output) const noexcept {
    const std::int32_t* cols = col_idx.data();
    const float* vals = values.data();
    for (std::int32_t i = 0; i < to_dim; ++i) {
        output[i] = rowSum(input, cols, vals, row_ptr[static_cast<std::size_t>(i)],
                           row_ptr[static_cast<std::size_t>(i) + 1]);
    }
}

void SparseMorphism::apply(const std::vector<float>& input, std::vector<float>& output) const {
    if (input.size() < static_cast<std::size_t>(from_dim > 0 ? from_dim : 0)) {
        // The map's own faults are reported first.
        validate();
        throw std::invalid_argument(kInputSmall);
    }
    // One pass: each row's bounds and columns are checked right before the
    // row is multiplied, rows in order, so the first failing check is the
    // same as validate()'s; the result goes to `output` only on success.
    validateHeader(*this);
    std::vector<float> result(static_cast<std::size_t>(to_dim));
    const auto nnz = static_cast<std::int64_t>(values.size());
    const std::int32_t* cols = col_idx.data();
    const float* vals = values.data();
    const float* in = input.data();
    for (std::int32_t i = 0; i < to_dim; ++i) {
        const std::int32_t a = row_ptr[static_cast<std::size_t>(i)];
        const std::int32_t b = row_ptr[static_cast<std::size_t>(i) + 1];
        if (a > b || a < 0 || b > nnz) {
            throw std::invalid_argument(kMonotonic);
        }
        bool columns_ok = true;
        for (std::int32_t k = a; k < b; ++k) {
            const std::int32_t c = cols[k];
            columns_ok &= (c >= 0) & (c < from_dim);
        }
        if (!columns_ok) {
            throw std::invalid_argument(kColumn);
        }
        result[static_cast<std::size_t>(i)] = rowSum(in, cols, vals, a, b);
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
