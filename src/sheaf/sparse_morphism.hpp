#pragma once
// Sparse linear maps between stalks (compressed rows) and the bump allocator
// of float slots for morphism storage.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvo::sheaf::morphism {

/// A to_dim x from_dim matrix in compressed-row form.  Duplicate and
/// unsorted columns and explicit zeros are allowed: every stored entry
/// contributes on its own.
struct SparseMorphism {
    std::int32_t from_dim = 0;
    std::int32_t to_dim = 0;
    std::vector<std::int32_t> row_ptr;
    std::vector<std::int32_t> col_idx;
    std::vector<float> values;

    /// Consistency checks, in order; the first failing one throws.
    void validate() const;

    /// output = this * input: each row summed from 0.0 in stored order, in
    /// float, each product rounded before its addition.  The input needs at
    /// least from_dim values; a failure leaves output untouched.
    void apply(const std::vector<float>& input, std::vector<float>& output) const;

    /// The same product on raw arrays, bit-identical to apply.  The caller
    /// provides from_dim input values and room for to_dim outputs; null
    /// pointers are an error unless to_dim is 0.
    void applySIMD(const float* input, float* output) const;

    /// Product of an already validated map (no check besides none): writes
    /// to_dim values; input must hold from_dim values.
    void multiplyValidated(const float* input, float* output) const noexcept;
};

/// Bump allocator of 4-byte float slots, zero-filled when created or grown.
class MorphismMemoryPool {
public:
    /// max(1, initial_size / 4) slots, 262144 when initial_size is 0.  A byte
    /// count beyond the largest vector is a length error; one beyond the
    /// physical memory raises std::bad_alloc.
    explicit MorphismMemoryPool(std::size_t initial_size);
    ~MorphismMemoryPool();
    MorphismMemoryPool(const MorphismMemoryPool&) = delete;
    MorphismMemoryPool& operator=(const MorphismMemoryPool&) = delete;

    /// Hands out n slots at the current offset, growing the storage to
    /// max(2 x slots, offset + n) when needed (which moves it).  A request of
    /// 0 returns the address at the offset, which may be one past the end.
    /// A failure leaves the pool unchanged.
    float* allocateMorphism(std::int32_t n);

    /// allocateMorphism(n), then the value of the block's first slot; an
    /// empty block has no first slot and gives 0.0 without reading.
    float allocateFirstValue(std::int32_t n);

    /// Offset back to 0; storage and contents stay.
    void reset() noexcept;

    std::size_t slotCount() const noexcept;
    std::size_t offset() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::sheaf::morphism
