#pragma once
// Text export of Mapper graphs.  Output is independent of the process locale:
// numbers are written with a full stop and no grouping.
#include <string>

#include "mapper/mapper_graph.hpp"

namespace kelvo::algorithms {

// {"nodes":[{"id":..,"size":..},...],"edges":[{"source":..,"target":..,
// "weight":..,"overlap_size":..},...]} without whitespace.
template <typename T>
std::string export_to_json(const MapperGraph<T>& graph);

// Minimal GraphML: node ids "n<id>", edge ids "e<position>", weight as data.
template <typename T>
std::string export_to_graphml(const MapperGraph<T>& graph);

extern template std::string export_to_json<float>(const MapperGraph<float>&);
extern template std::string export_to_json<double>(const MapperGraph<double>&);
extern template std::string export_to_graphml<float>(const MapperGraph<float>&);
extern template std::string export_to_graphml<double>(const MapperGraph<double>&);

}  // namespace kelvo::algorithms
