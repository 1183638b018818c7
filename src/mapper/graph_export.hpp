#pragma once
// Text export of Mapper graphs.  Output is independent of the process locale:
// numbers are written with a full stop and no grouping.
#include <string>

#include "mapper/mapper_graph.hpp"

namespace kelvo::algorithms {

// Both texts name a node by its `id`, also at the edge ends (an edge stores
// node positions; its ends are written as the ids of the nodes there).  An
// edge with an end beyond the node list names no node and is not written.

// {"nodes":[{"id":..,"size":..},...],"edges":[{"source":..,"target":..,
// "weight":..,"overlap_size":..},...]} without whitespace; a non-finite
// weight is written as null.
template <typename T>
std::string export_to_json(const MapperGraph<T>& graph);

// Minimal GraphML: the edge key "weight" (double) declared, node ids
// "n<id>", edge ids "e<position in edges>", weight as data (%g, so inf, -inf
// or nan when not finite).
template <typename T>
std::string export_to_graphml(const MapperGraph<T>& graph);

extern template std::string export_to_json<float>(const MapperGraph<float>&);
extern template std::string export_to_json<double>(const MapperGraph<double>&);
extern template std::string export_to_graphml<float>(const MapperGraph<float>&);
extern template std::string export_to_graphml<double>(const MapperGraph<double>&);

}  // namespace kelvo::algorithms
