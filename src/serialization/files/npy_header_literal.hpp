#pragma once
// An NPY header text read the way numpy.load reads it: as a Python
// dictionary literal with exactly the keys 'descr', 'fortran_order' and
// 'shape', where shape is a tuple of integers, fortran_order a bool and
// descr a dtype.  The lenient scan of npy_header_scan.hpp finds the three
// entries anywhere in a text; this reader refuses every text NumPy refuses,
// so that a conversion to a NumPy array never gives an array NumPy would not.
//
// Accepted, a subset of what NumPy accepts:
//   * leading spaces and tabs, then one dictionary display;
//   * between the tokens inside brackets any run of space, tab, form feed,
//     carriage return and newline;
//   * after the closing brace spaces, tabs and form feeds, then carriage
//     returns, newlines and form feeds (numpy.save pads with spaces and ends
//     with one newline);
//   * keys and descr as strings in single or double quotes without escapes
//     or prefixes, shape as a tuple of Python integer literals (decimal,
//     0x / 0o / 0b, underscores between digits, one optional sign; -0 is 0),
//     fortran_order as True or False; any value may stand in parentheses.
//   * descr one of the six supported types "<f4", "<f8", "<i4", "<i8",
//     "<u4", "<u8".
// Refused, although NumPy reads them: a key given twice (NumPy takes the
// last), a negative extent (NumPy reads -1 as "whatever is there"), comments,
// backslashes, implicit string concatenation, string prefixes, nesting
// deeper than 32 brackets, any other dtype spelling, and text before the
// dictionary on another line.
#include <string_view>

#include "serialization/files/npy.hpp"

namespace kelvo::io::detail {

/// The header NumPy reads from `text` (the whole header text, padding and
/// newline included).  Throws std::invalid_argument naming the first fault,
/// in NumPy's order: the text is no dictionary literal, the keys are wrong,
/// the shape is no tuple of non-negative integers, fortran_order is no bool,
/// descr is no supported dtype, the shape has more than 64 extents or is too
/// big for an array of its type (the byte size of its non-zero extents beyond
/// the largest signed 64-bit value) -- NumPy's limits.  Linear time; the
/// memory beyond the text does not grow with it.  Messages quote the text printable: bytes outside
/// printable ASCII as \xNN, at most 60 characters of a value.
NpyHeader parseNpyHeaderLiteral(std::string_view text);

}  // namespace kelvo::io::detail
