// MapperAlgorithmF / MapperAlgorithmD from Python: configuration, algorithm,
// result, graph, node and edge classes and the connected_components function.
//
// Ownership and views.  A result object owns the library's Result.  Its
// `graph` is handed out as a view object that keeps the result alive; the
// graph's `nodes` and `edges` are handed out as lists of view objects that
// keep the graph view (and so the result) alive.  While a view is alive the
// same record is always reached through the same Python object, and writes
// through it change the record stored in the result.
//
// A node or edge view names its record by position in a list and by the
// "generation" of that list.  Replacing the list (assigning `nodes` or
// `edges`, or assigning a whole graph to the result) starts a new
// generation: views of the old list are then stale, and every access through
// one raises RuntimeError instead of touching storage that no longer holds
// their record.
//
// The graph's neighbour lists are derived from its edges.  Replacing `nodes`
// or `edges`, or writing an edge's `source` or `target`, marks them stale;
// `connected_components` rebuilds stale lists before it reads them, so every
// answer describes the graph as it stands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/common/containers.hpp"
#include "bindings/mapper/arrays.hpp"
#include "bindings/mapper/enums.hpp"
#include "bindings/mapper/registrations.hpp"
#include "mapper/mapper_algorithm.hpp"

namespace kelvo::bindings::mapper {
namespace {

using kelvo::algorithms::MapperAlgorithm;
using kelvo::algorithms::MapperEdge;
using kelvo::algorithms::MapperGraph;
using kelvo::algorithms::MapperNode;

// Live element views of one list generation, by position.  Pointers are
// borrowed: a view removes itself when it is destroyed.
struct ViewRegistry {
    std::uint64_t generation = 0;
    std::unordered_map<std::size_t, std::pair<PyObject*, const void*>> live;

    void replace_list() {
        ++generation;
        live.clear();
    }
};

// The native value of a result object.
template <typename T>
struct ResultBox {
    explicit ResultBox(typename MapperAlgorithm<T>::Result r) : result(std::move(r)) {}
    ResultBox(const ResultBox&) = delete;
    ResultBox& operator=(const ResultBox&) = delete;

    typename MapperAlgorithm<T>::Result result;
    PyObject* graph_view = nullptr;  // borrowed: the live graph view, if any
    ViewRegistry nodes;
    ViewRegistry edges;
    // The graph's neighbour lists no longer describe its nodes and edges (a
    // list was replaced or an edge end rewritten from Python): the next
    // reader rebuilds them first.
    bool adjacency_stale = false;

    // The graph with neighbour lists that match its nodes and edges.
    const MapperGraph<T>& current_graph() {
        if (adjacency_stale) {
            result.graph.build_adjacency();
            adjacency_stale = false;
        }
        return result.graph;
    }
};

// The native value of a graph object: a view of a result's graph.
template <typename T>
struct GraphView {
    GraphView(py::object owner_, ResultBox<T>* box_) : owner(std::move(owner_)), box(box_) {}
    GraphView(const GraphView&) = delete;
    GraphView& operator=(const GraphView&) = delete;
    ~GraphView() {
        // `owner` is still held here, so the box is alive.
        if (box->graph_view != nullptr && registered_as == box->graph_view) box->graph_view = nullptr;
    }

    MapperGraph<T>& graph() const { return box->result.graph; }

    py::object owner;  // the result object, kept alive by this view
    ResultBox<T>* box;
    PyObject* registered_as = nullptr;
};

template <typename T>
struct NodeList {
    using Record = MapperNode<T>;
    static constexpr const char* kStale =
        "stale MapperNode view: the graph's node list was replaced after this node was taken from it";
    static std::vector<Record>& list(MapperGraph<T>& g) { return g.nodes; }
    static ViewRegistry& registry(ResultBox<T>& b) { return b.nodes; }
};

template <typename T>
struct EdgeList {
    using Record = MapperEdge<T>;
    static constexpr const char* kStale =
        "stale MapperEdge view: the graph's edge list was replaced after this edge was taken from it";
    static std::vector<Record>& list(MapperGraph<T>& g) { return g.edges; }
    static ViewRegistry& registry(ResultBox<T>& b) { return b.edges; }
};

// The native value of a node or edge object: position and generation of its
// record in the viewed graph's list.
template <typename T, typename List>
struct ElementView {
    using Record = typename List::Record;

    ElementView(py::object graph_owner_, GraphView<T>* graph_, std::size_t index_, std::uint64_t generation_)
        : graph_owner(std::move(graph_owner_)), graph(graph_), index(index_), generation(generation_) {}
    ElementView(const ElementView&) = delete;
    ElementView& operator=(const ElementView&) = delete;
    ~ElementView() {
        ViewRegistry& reg = List::registry(*graph->box);
        if (reg.generation != generation) return;
        auto it = reg.live.find(index);
        if (it != reg.live.end() && it->second.second == this) reg.live.erase(it);
    }

    bool valid() const {
        return List::registry(*graph->box).generation == generation && index < List::list(graph->graph()).size();
    }

    Record& record() const {
        if (!valid()) throw std::runtime_error(List::kStale);
        return List::list(graph->graph())[index];
    }

    py::object graph_owner;  // the graph object, kept alive by this view
    GraphView<T>* graph;
    std::size_t index;
    std::uint64_t generation;
};

template <typename T>
using NodeView = ElementView<T, NodeList<T>>;
template <typename T>
using EdgeView = ElementView<T, EdgeList<T>>;

// The graph view of a result object, reusing the live one.
template <typename T>
py::object graph_view_of(const py::object& result_obj) {
    auto& box = result_obj.cast<ResultBox<T>&>();
    if (box.graph_view != nullptr) return py::reinterpret_borrow<py::object>(box.graph_view);
    auto* view = new GraphView<T>(result_obj, &box);
    py::object obj = py::cast(view, py::return_value_policy::take_ownership);
    view->registered_as = obj.ptr();
    box.graph_view = obj.ptr();
    return obj;
}

// A new list of element views of the graph's current list, reusing live ones.
template <typename T, typename List>
py::list element_views_of(const py::object& graph_obj) {
    auto& gv = graph_obj.cast<GraphView<T>&>();
    ViewRegistry& reg = List::registry(*gv.box);
    const std::size_t n = List::list(gv.graph()).size();
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = reg.live.find(i);
        py::object item;
        if (it != reg.live.end()) {
            item = py::reinterpret_borrow<py::object>(it->second.first);
        } else {
            auto* view = new ElementView<T, List>(graph_obj, &gv, i, reg.generation);
            item = py::cast(view, py::return_value_policy::take_ownership);
            reg.live[i] = {item.ptr(), view};
        }
        out[i] = std::move(item);
    }
    return out;
}

// Replaces the graph's list by copies of the given records (views of any
// graph of this precision); views of the old list become stale, and the
// neighbour lists are marked stale, so that the next reader rebuilds them
// from the graph as it now stands.  `items` holds a reference to every element for the whole call:
// when the value assigned is a generator (or any iterable that is not a list
// of the views already), the temporary sequence made of it is the elements'
// only owner, so a borrowed pointer would outlive its view.
template <typename T, typename List>
void assign_elements(GraphView<T>& gv, const std::vector<py::object>& items) {
    using View = ElementView<T, List>;
    std::vector<typename List::Record> copy;
    copy.reserve(items.size());
    for (const py::object& item : items) {
        if (item.is_none()) throw py::type_error("None is not a valid list element");
        if (!py::isinstance<View>(item)) {
            throw py::type_error(std::string("list elements must be ") +
                                 py::str(py::type::of<View>().attr("__name__")).cast<std::string>() + " objects, not " +
                                 py::str(py::type::of(item).attr("__name__")).cast<std::string>());
        }
        copy.push_back(item.cast<const View&>().record());
    }
    List::list(gv.graph()) = std::move(copy);
    List::registry(*gv.box).replace_list();
    gv.box->adjacency_stale = true;
}

// `links`: the field is an edge end, so writing it makes the neighbour lists
// stale.
template <typename T, typename Cls, typename V, typename Record>
void def_record_property(Cls& cls, const char* name, V Record::*field, bool links = false) {
    using View = typename Cls::type;
    cls.def_property(
        name, [field](const View& v) -> V { return v.record().*field; },
        [field, links](const View& v, V value) {
            v.record().*field = std::move(value);
            if (links) v.graph->box->adjacency_stale = true;
        });
}

template <typename T>
void bind_mapper_algorithm(py::module_& m, const std::string& owner) {
    using Algorithm = MapperAlgorithm<T>;
    using Config = typename Algorithm::Config;
    using Result = typename Algorithm::Result;

    // 1. node, edge, graph and result classes; none has a Python constructor.
    py::class_<NodeView<T>> node(m, aux_name("MapperNode", owner).c_str());
    def_record_property<T>(node, "id", &MapperNode<T>::id);
    def_record_property<T>(node, "point_indices", &MapperNode<T>::point_indices);
    def_record_property<T>(node, "centroid", &MapperNode<T>::centroid);
    node.def("size", [](const NodeView<T>& v) { return v.record().size(); });

    py::class_<EdgeView<T>> edge(m, aux_name("MapperEdge", owner).c_str());
    def_record_property<T>(edge, "source", &MapperEdge<T>::source, true);
    def_record_property<T>(edge, "target", &MapperEdge<T>::target, true);
    def_record_property<T>(edge, "weight", &MapperEdge<T>::weight);
    def_record_property<T>(edge, "overlap_size", &MapperEdge<T>::overlap_size);

    py::class_<GraphView<T>> graph(m, aux_name("MapperGraph", owner).c_str());
    graph.def_property(
        "nodes", [](py::object self) { return element_views_of<T, NodeList<T>>(self); },
        [](GraphView<T>& self, const std::vector<py::object>& items) { assign_elements<T, NodeList<T>>(self, items); });
    graph.def_property(
        "edges", [](py::object self) { return element_views_of<T, EdgeList<T>>(self); },
        [](GraphView<T>& self, const std::vector<py::object>& items) { assign_elements<T, EdgeList<T>>(self, items); });
    graph.def("n_nodes", [](const GraphView<T>& g) { return g.graph().n_nodes(); });
    graph.def("n_edges", [](const GraphView<T>& g) { return g.graph().n_edges(); });
    graph.def("build_adjacency", [](const GraphView<T>& g) {
        g.graph().build_adjacency();
        g.box->adjacency_stale = false;
    });

    py::class_<ResultBox<T>> result(m, aux_name("MapperResult", owner).c_str());
    result.def_property(
        "graph", [](py::object self) { return graph_view_of<T>(self); },
        [](ResultBox<T>& self, const GraphView<T>* source) {
            // Copy first: the source may be this very graph.
            const GraphView<T>& from = require_bound(source);
            MapperGraph<T> copy = from.graph();
            const bool stale = from.box->adjacency_stale;
            self.result.graph = std::move(copy);
            self.adjacency_stale = stale;
            self.nodes.replace_list();
            self.edges.replace_list();
        });
    result.def_property(
        "filter_values", [](const ResultBox<T>& r) { return r.result.filter_values; },
        [](ResultBox<T>& r, std::vector<T> v) { r.result.filter_values = std::move(v); });
    result.def_property(
        "cover_sets", [](const ResultBox<T>& r) { return r.result.cover_sets; },
        [](ResultBox<T>& r, std::vector<std::vector<std::size_t>> v) { r.result.cover_sets = std::move(v); });
    result.def_property(
        "metadata", [](const ResultBox<T>& r) { return r.result.metadata; },
        [](ResultBox<T>& r, std::unordered_map<std::string, T> v) { r.result.metadata = std::move(v); });

    // 2. configuration; the filter and clusterer fields stay empty.
    py::class_<Config> config(m, aux_name("MapperConfig", owner).c_str());
    config.def(py::init<>());
    def_value_property(config, "cover_resolution", &Config::cover_resolution);
    def_value_property(config, "cover_overlap", &Config::cover_overlap);
    def_value_property(config, "return_graph", &Config::return_graph);
    def_value_property(config, "compute_meta", &Config::compute_meta);

    // 3. the algorithm, copying its configuration at construction.
    py::class_<Algorithm> algorithm(m, owner.c_str());
    // None for `config` is RuntimeError with an empty message, as for every
    // bound-object argument of the Mapper classes.
    algorithm.def(py::init([](const Config* c) { return Algorithm(require_bound(c)); }), py::arg("config") = Config());
    algorithm.def(
        "compute",
        [](const Algorithm& self, ArrayArg<T> point_cloud, std::size_t n_points, std::size_t dim) {
            Result out =
                call_with_points<T>(std::move(point_cloud), n_points, dim, "point_cloud",
                                    [&](std::span<const T> rows) { return self.compute(rows, n_points, dim); });
            return std::make_unique<ResultBox<T>>(std::move(out));
        },
        py::arg("point_cloud"), py::arg("n_points"), py::arg("dim"), "Run mapper algorithm on point cloud");

    // 4. connected_components: the double routine adds its overload behind
    // the float one.
    m.def(
        "connected_components",
        [](const GraphView<T>* g) {
            return kelvo::algorithms::connected_components(require_bound(g).box->current_graph());
        },
        py::arg("graph"), "Find connected components of mapper graph");
}

}  // namespace

void bind_mapper_algorithms(py::module_& m) {
    bind_mapper_algorithm<float>(m, "MapperAlgorithmF");
    bind_mapper_algorithm<double>(m, "MapperAlgorithmD");
}

}  // namespace kelvo::bindings::mapper
