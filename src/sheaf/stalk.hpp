#pragma once
// Stalk positions and stalk records shared by the whole sheaf family.
//
// A StalkData record is 64-byte aligned, and every array of stalk records
// uses AlignedAllocator so that each record starts on its own cache line.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "sheaf/large_pages.hpp"

namespace kelvo::sheaf {

/// Position of a stalk in space.
struct Point {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

}  // namespace kelvo::sheaf

namespace kelvo::sheaf::parallel {

/// One stalk: its id, its dimension and its values.  `dimension` and the
/// length of `data` are independent fields; operations use the smaller.
struct alignas(64) StalkData {
    std::int32_t id = 0;
    std::int32_t dimension = 0;
    std::vector<float> data;

    StalkData() = default;
    /// id = stalk_id, dimension = max(dim, 0), that many 0.0 values.
    StalkData(std::int32_t stalk_id, std::int32_t dim)
        : id(stalk_id), dimension(dim > 0 ? dim : 0), data(static_cast<std::size_t>(dimension), 0.0f) {}
};

/// Allocator of `Alignment`-byte aligned storage (at least the type's own).
/// Blocks of 2 MiB and more are mapped on their own, 2 MiB-aligned and backed
/// by huge pages where the system allows it, or are blocks released before
/// and kept for reuse (see detail::LargeBlockReuse).
template <typename T, std::size_t Alignment = 64>
struct AlignedAllocator {
    using value_type = T;
    static constexpr std::size_t alignment = Alignment > alignof(T) ? Alignment : alignof(T);

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        if (n * sizeof(T) >= kelvo::sheaf::detail::kLargeBlockBytes) {
            return static_cast<T*>(kelvo::sheaf::detail::acquireLargeBlock(n * sizeof(T)));
        }
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignment)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kelvo::sheaf::detail::kLargeBlockBytes) {
            kelvo::sheaf::detail::releaseLargeBlock(p, n * sizeof(T));
            return;
        }
        ::operator delete(p, std::align_val_t(alignment));
    }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
};

/// A list of stalk records, each 64-byte aligned.
using StalkVector = std::vector<StalkData, AlignedAllocator<StalkData>>;

}  // namespace kelvo::sheaf::parallel
