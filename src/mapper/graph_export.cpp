#include "mapper/graph_export.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace kelvo::algorithms {

namespace {

// std::to_chars is locale-independent; printf-style formatting is not.
void append_size(std::string& out, std::size_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Same text as "%g" (precision 6) in the "C" locale, whatever the process
// locale: at most 6 significant digits, trailing zeros dropped, exponent
// form with at least two digits outside [1e-4, 1e6).
void append_weight(std::string& out, double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, res.ptr);
}

// JSON has no infinity or NaN: a non-finite weight is written as null, as
// every JSON text of the library writes a non-finite number.
void append_json_weight(std::string& out, double v) {
    if (std::isfinite(v)) {
        append_weight(out, v);
    } else {
        out += "null";
    }
}

// Edges store their ends as positions in the node list, while the text names
// nodes by their ids.  An edge with an end beyond the node list names no node
// and is left out (as the neighbour lists leave it out).
template <typename T>
bool names_nodes(const MapperGraph<T>& graph, const MapperEdge<T>& e) {
    return e.source < graph.nodes.size() && e.target < graph.nodes.size();
}

}  // namespace

template <typename T>
std::string export_to_json(const MapperGraph<T>& graph) {
    std::string out;
    out.reserve(32 + graph.nodes.size() * 24 + graph.edges.size() * 64);
    out += "{\"nodes\":[";
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":";
        append_size(out, graph.nodes[i].id);
        out += ",\"size\":";
        append_size(out, graph.nodes[i].point_indices.size());
        out += '}';
    }
    out += "],\"edges\":[";
    bool first = true;
    for (const auto& e : graph.edges) {
        if (!names_nodes(graph, e)) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"source\":";
        append_size(out, graph.nodes[e.source].id);
        out += ",\"target\":";
        append_size(out, graph.nodes[e.target].id);
        out += ",\"weight\":";
        append_json_weight(out, static_cast<double>(e.weight));
        out += ",\"overlap_size\":";
        append_size(out, e.overlap_size);
        out += '}';
    }
    out += "]}";
    return out;
}

template <typename T>
std::string export_to_graphml(const MapperGraph<T>& graph) {
    std::string out;
    out.reserve(64 + graph.nodes.size() * 24 + graph.edges.size() * 96);
    out +=
        "<graphml><key id=\"weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>"
        "<graph edgedefault=\"undirected\">";
    for (const auto& node : graph.nodes) {
        out += "<node id=\"n";
        append_size(out, node.id);
        out += "\"/>";
    }
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const auto& e = graph.edges[i];
        if (!names_nodes(graph, e)) continue;
        out += "<edge id=\"e";
        append_size(out, i);
        out += "\" source=\"n";
        append_size(out, graph.nodes[e.source].id);
        out += "\" target=\"n";
        append_size(out, graph.nodes[e.target].id);
        out += "\"><data key=\"weight\">";
        append_weight(out, static_cast<double>(e.weight));
        out += "</data></edge>";
    }
    out += "</graph></graphml>";
    return out;
}

template std::string export_to_json<float>(const MapperGraph<float>&);
template std::string export_to_json<double>(const MapperGraph<double>&);
template std::string export_to_graphml<float>(const MapperGraph<float>&);
template std::string export_to_graphml<double>(const MapperGraph<double>&);

}  // namespace kelvo::algorithms
