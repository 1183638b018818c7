#pragma once
// An allocator for mid-size working arrays that are released before larger
// ones are made: blocks of 64 KiB and more are mapped on their own and
// unmapped on release, so their pages go back to the system at once.
// malloc keeps such blocks in its heap (its mapping threshold grows with the
// blocks a process frees), where the larger arrays that follow cannot reuse
// them and the process's peak grows by their size.
#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace kelvo::core {

template <typename T>
struct MappedAllocator {
    using value_type = T;
    static constexpr std::size_t kMapBytes = std::size_t{64} << 10;

    MappedAllocator() noexcept = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapBytes) {
            return static_cast<T*>(::operator new(bytes));
        }
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(block);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapBytes) {
            ::operator delete(p);
            return;
        }
        ::munmap(p, bytes);
    }

    template <typename U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace kelvo::core
