// The lenient binary diagram decoder on arbitrary bytes: never raises, never
// reads outside the input, reads no more pairs than the input holds.
#include <cstdint>
#include <string>
#include <vector>

#include "diagram_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto d = kelvo::io::deserializeDiagramBinary(std::vector<std::uint8_t>(data, data + size));
    const std::uint64_t most = size < 8 ? 0 : (size - 8) / 20;
    if (d.size() > most) std::abort();
    kelvo_fuzz::checkDiagram(d, kelvo::io::DiagramFormat::BINARY);
    return 0;
}
