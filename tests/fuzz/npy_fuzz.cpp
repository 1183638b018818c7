// loadNpyFromMemory on arbitrary bytes: it either raises one of its
// documented errors or returns an array whose payload has exactly the size
// of its shape and that survives a write and a second read unchanged.
// The same bytes under NumPy's rules: a refusal is std::invalid_argument or
// the reader's runtime error; an accepted image has a payload of exactly its
// header's size, and where requireNumPyReadsLayout passes for the lenient
// reading both readings agree.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "serialization/files/npy.hpp"

namespace {

void checkNumPyRules(const std::vector<std::uint8_t>& bytes) {
    using kelvo::io::NpyHeaderRules;
    kelvo::io::NpyLayout strict;
    bool strict_ok = false;
    try {
        strict = kelvo::io::parseNpyLayout(bytes.data(), bytes.size(), NpyHeaderRules::NumPy);
        strict_ok = true;
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
    }
    if (strict_ok) {
        if (strict.data_offset + strict.data_size != bytes.size() || strict.available != strict.data_size) std::abort();
        // The header numpy.save would write for it reads back the same.
        kelvo::io::NpyArray canonical;
        canonical.header = strict.header;
        canonical.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(strict.data_offset), bytes.end());
        std::vector<std::uint8_t> again;
        try {
            again = kelvo::io::saveNpyToMemory(canonical);
        } catch (const std::runtime_error&) {  // a header beyond 16 bits
            return;
        }
        const auto back = kelvo::io::parseNpyLayout(again.data(), again.size(), NpyHeaderRules::NumPy);
        if (back.header.dtype != strict.header.dtype || back.header.shape != strict.header.shape ||
            back.header.fortran_order != strict.header.fortran_order || back.data_size != strict.data_size) {
            std::abort();
        }
    }
    kelvo::io::NpyLayout lenient;
    try {
        lenient = kelvo::io::parseNpyLayout(bytes.data(), bytes.size(), NpyHeaderRules::Lenient);
    } catch (const std::runtime_error&) {
        return;
    } catch (const std::logic_error&) {
        return;
    }
    try {
        kelvo::io::requireNumPyReadsLayout(lenient);
    } catch (const std::invalid_argument&) {
        return;
    }
    if (!strict_ok || strict.header.dtype != lenient.header.dtype || strict.header.shape != lenient.header.shape ||
        strict.header.fortran_order != lenient.header.fortran_order || strict.data_size != lenient.data_size) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    checkNumPyRules(bytes);
    kelvo::io::NpyArray a;
    try {
        a = kelvo::io::loadNpyFromMemory(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::logic_error&) {  // length error, "stoull" conversions
        return 0;
    }
    std::uint64_t count = 1;
    for (auto e : a.header.shape) count *= e;
    if (a.data.size() != count * kelvo::io::npyDtypeSize(a.header.dtype)) std::abort();
    std::vector<std::uint8_t> again;
    try {
        again = kelvo::io::saveNpyToMemory(a);
    } catch (const std::runtime_error&) {  // a header beyond 16 bits
        return 0;
    }
    const kelvo::io::NpyArray b = kelvo::io::loadNpyFromMemory(again);
    if (b.header.dtype != a.header.dtype || b.header.shape != a.header.shape ||
        b.header.fortran_order != a.header.fortran_order || b.data != a.data) {
        std::abort();
    }
    return 0;
}
