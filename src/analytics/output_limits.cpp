/*
 * Guards a result's size before it is allocated. require_rows_fit prices rows × cols doubles plus
 * one vector header per row in checked 64-bit arithmetic. It then compares the total with the
 * physical memory that sysconf reports.
 */
#include "analytics/output_limits.hpp"

#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::algorithms::detail {

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    std::uint64_t bytes = 0;
    // An overflowing product saturates instead of wrapping to a small limit.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

void require_rows_fit(std::int64_t rows, std::int64_t cols, std::string_view rows_name, std::string_view cols_name) {
    if (rows < 0 || cols < 0) {
        // Rows are tested first, so when both counts are negative the rows argument is named.
        const std::string_view name = rows < 0 ? rows_name : cols_name;
        throw std::length_error(std::string(name) + " must not be negative, got " +
                                std::to_string(rows < 0 ? rows : cols));
    }
    constexpr std::uint64_t kRowHeader = sizeof(std::vector<double>);
    std::uint64_t row_bytes = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(cols), sizeof(double), &row_bytes) ||
        __builtin_add_overflow(row_bytes, kRowHeader, &row_bytes) ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(rows), row_bytes, &total)) {
        throw std::bad_alloc();
    }
    const std::uint64_t physical = physical_memory_bytes();
    // When memory size is unknown, only overflow is refused.
    if (physical != 0 && total > physical) {
        throw std::bad_alloc();
    }
}

}  // namespace kelvo::algorithms::detail
