#include "sheaf/sparse_morphism.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/cpu/cpu_features.hpp"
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

// The largest column as an unsigned number (a negative one is huge), 0
// without entries.
std::uint32_t largestColumnScalar(const std::int32_t* cols, std::size_t count) noexcept {
    std::uint32_t most = 0;
    for (std::size_t k = 0; k < count; ++k) {
        most = std::max(most, static_cast<std::uint32_t>(cols[k]));
    }
    return most;
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) std::uint32_t largestColumnAvx512(const std::int32_t* cols,
                                                                     std::size_t count) noexcept {
    __m512i most = _mm512_set1_epi32(0);
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        // The all-lanes mask form equals _mm512_max_epu32 without the
        // undefined pass-through operand that GCC 12 reports as uninitialised.
        most = _mm512_maskz_max_epu32(static_cast<__mmask16>(0xFFFF), most, _mm512_loadu_si512(cols + k));
    }
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, most);
    std::uint32_t result = largestColumnScalar(cols + k, count - k);
    for (std::uint32_t lane : lanes) {
        result = std::max(result, lane);
    }
    return result;
}
#endif

std::uint32_t largestColumn(const std::int32_t* cols, std::size_t count) noexcept {
#if defined(__x86_64__)
    static const bool avx512 = cpu::host().avx512f;
    if (avx512) {
        return largestColumnAvx512(cols, count);
    }
#endif
    return largestColumnScalar(cols, count);
}

bool rowsAndColumnsValid(const SparseMorphism& m) noexcept {
    if (!rowsMonotonic(m)) {
        return false;
    }
    const std::size_t nnz = m.col_idx.size();
    return nnz == 0 || largestColumn(m.col_idx.data(), nnz) < static_cast<std::uint32_t>(m.from_dim);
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

namespace {

// Each row summed from 0.0 in stored order, in float, each product rounded
// before its addition (the build never contracts into FMA).  One row at a
// time: the rows' sums are independent, so the processor overlaps
// consecutive rows by itself, and the compiler forms a row's products a few
// at a time before adding them in order.
void multiplyRowRange(const SparseMorphism& m, const float* input, float* output, std::int32_t lo,
                      std::int32_t hi) noexcept {
    const std::int32_t* cols = m.col_idx.data();
    const float* vals = m.values.data();
    const std::int32_t* rp = m.row_ptr.data();
    std::int32_t a = rp[lo];
    for (std::int32_t i = lo; i < hi; ++i) {
        const std::int32_t b = rp[i + 1];
        float sum = 0.0f;
        for (std::int32_t k = a; k < b; ++k) {
            const float p = input[cols[k]] * vals[k];
            sum = sum + p;
        }
        output[i] = sum;
        a = b;
    }
}

void multiplyRows(const SparseMorphism& m, const float* input, float* output) noexcept {
    multiplyRowRange(m, input, output, 0, m.to_dim);
}

}  // namespace

void SparseMorphism::multiplyValidated(const float* input, float* output) const noexcept {
    multiplyRows(*this, input, output);
}

namespace {

// Rows per screened block: the block's columns are checked just before they
// are used, so the multiplication reads them from the L1 cache instead of
// streaming the whole column list twice.
constexpr std::int32_t kScreenRows = 64;

// Largest output kept in a per-thread buffer (floats): beyond it the product
// is screened as a whole first and then written straight into the output.
constexpr std::size_t kScratchFloats = std::size_t{1} << 20;

// The product with the row and column checks made block by block, just
// ahead of each block's multiplication (the header checks have passed).
// False, with only rows of blocks already screened written, at the first
// block holding a row out of order or out of range or a column out of range.
bool multiplyScreened(const SparseMorphism& m, const float* input, float* output) noexcept {
    const std::int32_t* rp = m.row_ptr.data();
    const std::int32_t* cols = m.col_idx.data();
    const auto nnz = static_cast<std::int64_t>(m.col_idx.size());
    const auto from = static_cast<std::uint32_t>(m.from_dim);
    for (std::int32_t lo = 0; lo < m.to_dim; lo += kScreenRows) {
        const std::int32_t hi = std::min(m.to_dim, lo + kScreenRows);
        std::int32_t bad = 0;
        for (std::int32_t i = lo; i < hi; ++i) {
            bad |= static_cast<std::int32_t>(rp[i] > rp[i + 1]);
        }
        // rp[lo] >= 0 holds: rp[0] = 0 and every earlier row was in order.
        if (bad != 0 || rp[hi] > nnz) {
            return false;
        }
        const std::int32_t a = rp[lo];
        const std::int32_t b = rp[hi];
        if (b > a && largestColumn(cols + a, static_cast<std::size_t>(b - a)) >= from) {
            return false;
        }
        multiplyRowRange(m, input, output, lo, hi);
    }
    return true;
}

std::vector<float>& scratchBuffer() {
    thread_local std::vector<float> scratch;
    return scratch;
}

}  // namespace

void SparseMorphism::apply(const std::vector<float>& input, std::vector<float>& output) const {
    validateHeader(*this);
    if (input.size() < static_cast<std::size_t>(from_dim)) {
        validate();  // a fault of the map is named before the short input
        throw std::invalid_argument(kInputSmall);
    }
    const auto rows = static_cast<std::size_t>(to_dim);
    if (rows > kScratchFloats) {
        // Too large for the per-thread buffer: every check first, then the
        // product straight into the output (into a new vector when the
        // output is the input itself).  Growing the output is the only step
        // that can still fail, and a failed resize leaves it as it was.
        if (!rowsAndColumnsValid(*this)) {
            validateRows(*this);
        }
        if (&input == &output) {
            std::vector<float> result(rows);
            multiplyRows(*this, input.data(), result.data());
            output.swap(result);
            return;
        }
        output.resize(rows);
        multiplyRows(*this, input.data(), output.data());
        return;
    }
    // The product goes into this thread's buffer while the map is screened,
    // and becomes the output only once every check has passed: a failing
    // map leaves the output untouched, and the input may be the output.  The
    // buffers are exchanged rather than copied; the output's old storage is
    // this thread's buffer for the next call (unless it is too large to keep).
    std::vector<float>& scratch = scratchBuffer();
    scratch.resize(rows);
    if (!multiplyScreened(*this, input.data(), scratch.data())) {
        validateRows(*this);  // names the first failing check
    }
    output.swap(scratch);
    if (scratch.capacity() > kScratchFloats) {
        std::vector<float>().swap(scratch);
    }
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
