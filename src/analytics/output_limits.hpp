#pragma once
// Size checks for the vectorisation results.
//
// A result is a list of rows of doubles.  Before any of it is allocated its
// size is computed without overflow; a negative row or column count is the
// length error that sizing a list with a negative count raises, and a result
// larger than the machine's physical memory is refused with the allocation
// error, instead of being left to the kernel's out-of-memory killer.
#include <cstddef>
#include <cstdint>

namespace kelvo::algorithms::detail {

/// Bytes of physical memory of this machine; 0 when the system does not say.
std::uint64_t physical_memory_bytes() noexcept;

/// `rows` rows of `cols` doubles.  Throws std::length_error("cannot create
/// std::vector larger than max_size()") when either count is negative and
/// std::bad_alloc when the rows with their list headers do not fit in 64 bits
/// or exceed physical memory.
void require_rows_fit(std::int64_t rows, std::int64_t cols);

}  // namespace kelvo::algorithms::detail
