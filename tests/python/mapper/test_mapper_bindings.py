"""Mapper from Python: configuration, algorithm, result views and components."""

import gc
import math
import types
import weakref

import numpy as np
import pytest

import kelvo_mapper as km

PRECISIONS = [
    pytest.param(("F", np.float32), id="F"),
    pytest.param(("D", np.float64), id="D"),
]


def classes(suffix):
    name = "MapperAlgorithm" + suffix
    return types.SimpleNamespace(
        algo=getattr(km, name),
        config=getattr(km, "MapperConfig" + name),
        result=getattr(km, "MapperResult" + name),
        graph=getattr(km, "MapperGraph" + name),
        node=getattr(km, "MapperNode" + name),
        edge=getattr(km, "MapperEdge" + name),
    )


def run(suffix, points, resolution=2, overlap=0.0, **flags):
    k = classes(suffix)
    cfg = k.config()
    cfg.cover_resolution = resolution
    cfg.cover_overlap = overlap
    for name, value in flags.items():
        setattr(cfg, name, value)
    pts = np.asarray(points)
    return k.algo(cfg).compute(pts, pts.shape[0], pts.shape[1])


THREE = [[0.0], [0.5], [1.0]]


def snapshot(result):
    g = result.graph
    return (
        [(n.id, n.point_indices, n.centroid) for n in g.nodes],
        [(e.source, e.target, e.weight, e.overlap_size) for e in g.edges],
        result.filter_values,
        result.cover_sets,
        result.metadata,
    )


@pytest.fixture(params=PRECISIONS)
def prec(request):
    suffix, dtype = request.param
    return types.SimpleNamespace(suffix=suffix, dtype=dtype, k=classes(suffix))


# --- configuration -----------------------------------------------------------


def test_config_defaults_and_default_argument(prec):
    cfg = prec.k.config()
    assert (cfg.cover_resolution, cfg.cover_overlap, cfg.return_graph, cfg.compute_meta) == (10, 0.25, True, True)
    pts = np.random.default_rng(0).normal(size=(60, 2)).astype(prec.dtype)
    a = prec.k.algo().compute(pts, 60, 2)
    b = prec.k.algo(config=prec.k.config()).compute(pts, 60, 2)
    assert snapshot(a) == snapshot(b)
    assert a is not b


def test_overlap_precision():
    for suffix, expected in (("F", 0.30000001192092896), ("D", 0.3)):
        cfg = classes(suffix).config()
        cfg.cover_overlap = 0.3
        assert cfg.cover_overlap == expected


@pytest.mark.parametrize(
    "value, ok",
    [(0, True), (-5, True), (2**31 - 1, True), (-(2**31), True), (2**31, False), (-(2**31) - 1, False), (1.5, False)],
)
def test_resolution_int_range(prec, value, ok):
    cfg = prec.k.config()
    if ok:
        cfg.cover_resolution = value
        assert cfg.cover_resolution == value
    else:
        with pytest.raises(TypeError):
            cfg.cover_resolution = value
        assert cfg.cover_resolution == 10


def test_resolution_below_one_acts_as_one(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype), resolution=-3)
    assert r.cover_sets == [[0, 1, 2]]


def test_nan_overlap_accepted_then_rejected_by_compute(prec):
    cfg = prec.k.config()
    cfg.cover_overlap = float("nan")
    assert math.isnan(cfg.cover_overlap)
    algo = prec.k.algo(cfg)
    with pytest.raises(ValueError, match="^cover overlap must be finite$"):
        algo.compute(np.array(THREE, prec.dtype), 3, 1)


def test_flags_and_config_copy(prec):
    pts = np.array(THREE, prec.dtype)
    base = snapshot(run(prec.suffix, pts))
    assert snapshot(run(prec.suffix, pts, return_graph=False)) == base
    assert run(prec.suffix, pts, compute_meta=False).metadata == {}
    cfg = prec.k.config()
    cfg.cover_resolution, cfg.cover_overlap = 2, 0.0
    algo = prec.k.algo(cfg)
    cfg.cover_resolution = 1  # the algorithm kept its own copy
    assert snapshot(algo.compute(pts, 3, 1)) == base


def test_wrong_precision_and_argument_errors(prec):
    other = classes("D" if prec.suffix == "F" else "F")
    with pytest.raises(TypeError):
        prec.k.algo(other.config())
    with pytest.raises(TypeError):
        prec.k.algo().compute(np.zeros((3, 1)), -1, 1)
    with pytest.raises(ValueError, match="^point_cloud row count must be positive$"):
        prec.k.algo().compute(np.zeros((0, 1)), 0, 1)
    bad = np.array([[0.0], [np.inf]])
    with pytest.raises(ValueError, match="^point_cloud must contain only finite values$"):
        prec.k.algo().compute(bad, 2, 1)
    for cls in (prec.k.result, prec.k.graph, prec.k.node, prec.k.edge):
        with pytest.raises(TypeError):
            cls()


# --- end to end --------------------------------------------------------------


def test_three_point_example(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    assert isinstance(r, prec.k.result)
    g = r.graph
    assert [n.id for n in g.nodes] == [0, 1, 2, 3]
    assert [n.point_indices for n in g.nodes] == [[0], [1], [1], [2]]
    assert [n.centroid for n in g.nodes] == [[0.0], [0.5], [0.5], [1.0]]
    assert [n.size() for n in g.nodes] == [1, 1, 1, 1]
    assert [(e.source, e.target, e.weight, e.overlap_size) for e in g.edges] == [(1, 2, 1.0, 1)]
    assert (g.n_nodes(), g.n_edges()) == (4, 1)
    assert r.filter_values == [0.0, 0.5, 1.0]
    assert r.cover_sets == [[0, 1], [1, 2]]
    assert r.metadata == {"n_points": 3.0, "n_nodes": 4.0, "n_edges": 1.0}
    assert km.connected_components(g) == [[0], [1, 2], [3]]


def test_every_point_lands_in_a_node(prec):
    # The float pair {0, 0.1} at resolution 10 used to lose its top value.
    r = run(prec.suffix, np.array([[0.0], [0.1]], prec.dtype), resolution=10, overlap=0.0)
    assert sorted(i for n in r.graph.nodes for i in n.point_indices) == [0, 1]


def test_connected_components_overloads():
    rf = run("F", np.array(THREE, np.float32))
    rd = run("D", np.array(THREE))
    assert km.connected_components(rf.graph) == km.connected_components(graph=rd.graph)
    for bad in (rf, [[0, 1]], rf.graph.nodes[0]):
        with pytest.raises(TypeError):
            km.connected_components(bad)


def test_none_for_a_bound_object_is_an_empty_runtime_error(prec):
    # None where a configuration or graph object is expected: RuntimeError
    # with an empty message, and nothing changes.
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    before = snapshot(r)
    for call in (
        lambda: prec.k.algo(None),
        lambda: prec.k.algo(config=None),
        lambda: km.connected_components(None),
        lambda: setattr(r, "graph", None),
    ):
        with pytest.raises(RuntimeError, match="^$"):
            call()
    assert snapshot(r) == before


# --- views -------------------------------------------------------------------


def test_views_write_through_and_keep_identity(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    assert r.graph is r.graph
    node = r.graph.nodes[0]
    assert node is r.graph.nodes[0]
    r.graph.nodes[0].id = 7
    r.graph.edges[0].overlap_size = 5
    node.centroid = [2.5]
    node.point_indices = (i for i in (4, 5))
    assert r.graph.nodes[0].id == 7
    assert r.graph.nodes[0].centroid == [2.5]
    assert r.graph.nodes[0].size() == 2
    assert r.graph.edges[0].overlap_size == 5
    # getters of lists hand out fresh lists
    r.graph.nodes.append(node)
    r.filter_values.append(9.0)
    r.cover_sets[0].append(9)
    assert r.graph.n_nodes() == 4
    assert r.filter_values == [0.0, 0.5, 1.0]
    assert r.cover_sets == [[0, 1], [1, 2]]


def test_node_view_keeps_result_alive(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    probe = weakref.ref(r)
    node = r.graph.nodes[3]
    edge = r.graph.edges[0]
    del r
    gc.collect()
    assert probe() is not None
    assert node.point_indices == [2] and edge.target == 2
    del node, edge
    gc.collect()
    assert probe() is None


def test_stale_views_after_truncation(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    g = r.graph
    old = g.nodes
    old_edge = g.edges[0]
    g.nodes = [old[2]]  # a copy of node 2 becomes the only node
    assert g.n_nodes() == 1 and g.nodes[0].point_indices == [1]
    assert g.nodes[0] is not old[2]
    for view in old:
        with pytest.raises(RuntimeError, match="stale MapperNode view"):
            view.id
        with pytest.raises(RuntimeError, match="stale MapperNode view"):
            view.id = 1
        with pytest.raises(RuntimeError, match="stale MapperNode view"):
            view.size()
    with pytest.raises(RuntimeError, match="stale MapperNode view"):
        g.nodes = [old[0]]
    assert old_edge.source == 1  # the edge list was not replaced
    g.edges = []
    with pytest.raises(RuntimeError, match="stale MapperEdge view"):
        old_edge.weight


def test_whole_graph_assignment_copies_everything(prec):
    dst = run(prec.suffix, np.array(THREE, prec.dtype))
    src = run(prec.suffix, np.array([[0.0], [0.4], [0.6], [1.0]], prec.dtype), overlap=0.3)
    dst_graph = dst.graph
    old_node, old_edge = dst_graph.nodes[0], dst_graph.edges[0]
    src.graph.edges = []  # the neighbour lists follow the new edges
    src_components = km.connected_components(src.graph)
    assert src_components == [[i] for i in range(src.graph.n_nodes())]

    dst.graph = src.graph
    assert dst.graph is dst_graph  # the view shows the new content
    assert [n.point_indices for n in dst_graph.nodes] == [n.point_indices for n in src.graph.nodes]
    assert dst_graph.n_edges() == 0
    assert km.connected_components(dst_graph) == src_components
    for view in (old_node, old_edge):
        with pytest.raises(RuntimeError, match="stale"):
            view.source if view is old_edge else view.id
    src.graph.nodes[0].id = 99  # a copy, not shared
    assert dst_graph.nodes[0].id == 0
    dst_graph.build_adjacency()
    assert km.connected_components(dst_graph) == [[i] for i in range(dst_graph.n_nodes())]
    dst.graph = dst.graph  # self-assignment keeps the content
    assert dst_graph.n_nodes() == src.graph.n_nodes()


def test_element_conversions(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    other = run("D" if prec.suffix == "F" else "F", np.array(THREE, np.float64 if prec.suffix == "F" else np.float32))
    node, edge = r.graph.nodes[0], r.graph.edges[0]
    edge.weight = 0.1
    assert edge.weight == (0.10000000149011612 if prec.suffix == "F" else 0.1)
    for bad in (-1, 1.5, "3"):
        with pytest.raises(TypeError):
            node.id = bad
    with pytest.raises(TypeError):
        node.point_indices = "12"
    with pytest.raises(TypeError):
        node.point_indices = [1, -2]
    assert node.point_indices == [0]
    node.point_indices = {3}
    node.point_indices = {4: 0}.keys()
    assert node.point_indices == [4]
    with pytest.raises(TypeError):
        r.graph.nodes = [other.graph.nodes[0]]
    with pytest.raises(TypeError):
        r.graph.nodes = [None]
    with pytest.raises(TypeError):
        r.graph = other.graph
    assert r.graph.n_nodes() == 4
    with pytest.raises(AttributeError):
        node.label = 1
    with pytest.raises(AttributeError):
        r.extra = 1


def test_result_fields_roundtrip(prec):
    r = run(prec.suffix, np.array(THREE, prec.dtype))
    r.filter_values = (1.5, 2)
    r.cover_sets = [(0,), [1, 2]]
    r.metadata = types.MappingProxyType({"a": 1})
    assert (r.filter_values, r.cover_sets, r.metadata) == ([1.5, 2.0], [[0], [1, 2]], {"a": 1.0})
    with pytest.raises(TypeError):
        r.metadata = {1: 2.0}
    with pytest.raises(TypeError):
        r.cover_sets = [[-1]]
    assert r.metadata == {"a": 1.0}
