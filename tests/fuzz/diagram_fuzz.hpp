#pragma once
// Checks shared by the diagram decoder targets.
#include <cstdlib>

#include "serialization/files/diagram_io.hpp"

namespace kelvo_fuzz {

/// Decoded pairs carry no simplex indices, and a well-formed encoding of
/// them decodes to as many pairs again.
inline void checkDiagram(const kelvo::persistence::Diagram& d, kelvo::io::DiagramFormat format) {
    for (const auto& p : d) {
        if (p.birth_simplex != -1 || p.death_simplex != -1) std::abort();
    }
    const auto again = kelvo::io::deserializeDiagram(kelvo::io::serializeDiagram(d, format), format);
    if (again.size() != d.size()) std::abort();
}

}  // namespace kelvo_fuzz
