#include "mapper/graph_export.hpp"

#include <charconv>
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
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const auto& e = graph.edges[i];
        if (i) out += ',';
        out += "{\"source\":";
        append_size(out, e.source);
        out += ",\"target\":";
        append_size(out, e.target);
        out += ",\"weight\":";
        append_weight(out, static_cast<double>(e.weight));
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
    out += "<graphml><graph edgedefault=\"undirected\">";
    for (const auto& node : graph.nodes) {
        out += "<node id=\"n";
        append_size(out, node.id);
        out += "\"/>";
    }
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const auto& e = graph.edges[i];
        out += "<edge id=\"e";
        append_size(out, i);
        out += "\" source=\"n";
        append_size(out, e.source);
        out += "\" target=\"n";
        append_size(out, e.target);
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
