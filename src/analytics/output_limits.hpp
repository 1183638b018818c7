#pragma once
// Size checks for the vectorisation results.
//
// A result is a list of rows of doubles.  Before any of it is allocated its
// size is computed without overflow; a negative row or column count is a
// length error that names the argument it came from, and a result
// larger than the machine's physical memory is refused with the allocation
// error, instead of being left to the kernel's out-of-memory killer.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::algorithms::detail {

/// Bytes of physical memory of this machine; 0 when the system does not say.
std::uint64_t physical_memory_bytes() noexcept;

/// `rows` rows of `cols` doubles, the counts given by the arguments named
/// `rows_name` and `cols_name`.  Throws std::length_error(name + " must not be
/// negative, got " + value) for the first negative count and std::bad_alloc
/// when the rows with their list headers do not fit in 64 bits or exceed
/// physical memory.
void require_rows_fit(std::int64_t rows, std::int64_t cols, std::string_view rows_name, std::string_view cols_name);

}  // namespace kelvo::algorithms::detail
