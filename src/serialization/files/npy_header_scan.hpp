#pragma once
// The three entries of an NPY header text, found in time linear in its
// length.  Each field is what the leftmost match of the ECMAScript regular
// expression beside it captures:
//   descr          '\'descr\'\s*:\s*\'([^\']+)\''
//   fortran_order  '\'fortran_order\'\s*:\s*(True|False)'
//   shape          '\'shape\'\s*:\s*\(\s*(.*?)\s*\)'
// where \s is space, tab, newline, vertical tab, form feed or carriage return,
// and '.' is any byte but carriage return and newline.
#include <string_view>

namespace kelvo::io::detail {

struct NpyHeaderFields {
    bool has_descr = false;
    std::string_view descr;
    bool has_fortran_order = false;
    bool fortran_order = false;  // the captured word was True
    bool has_shape = false;
    std::string_view shape;  // the lazy group, without trailing whitespace
};

NpyHeaderFields scanNpyHeaderText(std::string_view text) noexcept;

}  // namespace kelvo::io::detail
