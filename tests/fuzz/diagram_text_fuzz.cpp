// The lenient text diagram decoder on arbitrary bytes: never raises, never
// reads outside the input, reads no more pairs than the input holds.
#include <cstdint>
#include <string>
#include <vector>

#include "diagram_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto d = kelvo::io::deserializeDiagram(std::string(reinterpret_cast<const char*>(data), size),
                                                 kelvo::io::DiagramFormat::TEXT);
    kelvo_fuzz::checkDiagram(d, kelvo::io::DiagramFormat::TEXT);
    return 0;
}
