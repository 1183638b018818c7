// loadNpyFromMemory on arbitrary bytes: it either raises one of its
// documented errors or returns an array whose payload has exactly the size
// of its shape and that survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "serialization/files/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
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
