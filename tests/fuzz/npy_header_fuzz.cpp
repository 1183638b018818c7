// The NPY header scanner against std::regex with the expressions it
// replaces, on inputs short enough for the backtracking matcher; and the
// header literal reader of NumPy's rules: it refuses with
// std::invalid_argument only, and a header it accepts reads back the same
// from the text numpy.save writes for it.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "serialization/files/npy.hpp"
#include "serialization/files/npy_header_literal.hpp"
#include "serialization/files/npy_header_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::regex descr_re("'descr'\\s*:\\s*'([^']+)'", std::regex::ECMAScript);
    static const std::regex order_re("'fortran_order'\\s*:\\s*(True|False)", std::regex::ECMAScript);
    static const std::regex shape_re("'shape'\\s*:\\s*\\(\\s*(.*?)\\s*\\)", std::regex::ECMAScript);
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const kelvo::io::NpyHeader h = kelvo::io::detail::parseNpyHeaderLiteral(text);
        std::string canonical;
        try {
            canonical = kelvo::io::buildNpyHeader(h).substr(10);
        } catch (const std::runtime_error&) {  // beyond 16 bits
            canonical.clear();
        }
        if (!canonical.empty()) {
            const kelvo::io::NpyHeader back = kelvo::io::detail::parseNpyHeaderLiteral(canonical);
            if (back.dtype != h.dtype || back.shape != h.shape || back.fortran_order != h.fortran_order) std::abort();
        }
    } catch (const std::invalid_argument&) {
    }
    if (size > 512) return 0;
    const auto got = kelvo::io::detail::scanNpyHeaderText(text);
    std::smatch m;
    const bool d = std::regex_search(text, m, descr_re);
    if (d != got.has_descr || (d && m[1].str() != got.descr)) std::abort();
    const bool o = std::regex_search(text, m, order_re);
    if (o != got.has_fortran_order || (o && (m[1].str() == "True") != got.fortran_order)) std::abort();
    const bool s = std::regex_search(text, m, shape_re);
    if (s != got.has_shape || (s && m[1].str() != got.shape)) std::abort();
    return 0;
}
