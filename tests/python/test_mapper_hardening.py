"""Mapper graphs edited from Python: node and edge lists assigned from any
iterable, and components that always describe the graph as it stands."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelvo_mapper as km


def mapper_graph(suffix, n=200, seed=0):
    x = np.random.default_rng(seed).standard_normal((n, 3))
    x = x.astype(np.float32 if suffix == "F" else np.float64)
    return getattr(km, "MapperAlgorithm" + suffix)().compute(x, n, 3).graph


def edge_tuples(g):
    return [(e.source, e.target, e.weight, e.overlap_size) for e in g.edges]


def node_tuples(g):
    return [(n.id, n.point_indices, n.centroid) for n in g.nodes]


def reference_components(g):
    """Components from the edge list as it stands: a union-find over the node
    positions, ignoring edges with an end at or beyond the node count."""
    n = g.n_nodes()
    parent = list(range(n))

    def root(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for e in g.edges:
        if e.source < n and e.target < n:
            parent[root(e.source)] = root(e.target)
    groups = {}
    for v in range(n):
        groups.setdefault(root(v), []).append(v)
    return sorted(groups.values())


def components(g):
    return sorted(sorted(c) for c in km.connected_components(g))


ASSIGN_FROM_ITERABLES = textwrap.dedent(
    """
    import gc, sys
    import numpy as np
    import kelvo_mapper as km

    suffix = sys.argv[1]
    dtype = np.float32 if suffix == "F" else np.float64
    x = np.random.default_rng(0).standard_normal((200, 3)).astype(dtype)
    result = getattr(km, "MapperAlgorithm" + suffix)().compute(x, 200, 3)
    g = result.graph
    edges = [(e.source, e.target, e.weight, e.overlap_size) for e in g.edges]
    nodes = [(n.id, n.point_indices, n.centroid) for n in g.nodes]
    makers = [
        lambda seq: (v for v in seq),             # a generator
        lambda seq: (v for v in list(seq)),       # a generator over a temporary list
        lambda seq: {v: 0 for v in seq}.keys(),   # a dict keys view
        lambda seq: tuple(seq),                   # a tuple
    ]
    for round_ in range(10):
        for make in makers:
            g.edges = make(g.edges)
            gc.collect()
            g.nodes = make(g.nodes)
            gc.collect()
            assert [(e.source, e.target, e.weight, e.overlap_size) for e in g.edges] == edges
            assert [(n.id, n.point_indices, n.centroid) for n in g.nodes] == nodes
    print("ok", len(nodes), len(edges))
    """
)


@pytest.mark.parametrize("suffix", ["F", "D"])
def test_lists_assigned_from_any_iterable_keep_their_content(suffix, tmp_path):
    # Each element's only owner may be the temporary sequence made of the
    # iterable: the assignment must not read it after that is released.  In
    # a child process, so a crash fails this test only.
    script = tmp_path / "assign.py"
    script.write_text(ASSIGN_FROM_ITERABLES)
    out = subprocess.run(
        [sys.executable, str(script), suffix],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, OMP_NUM_THREADS="2"),
    )
    assert out.returncode == 0, (out.returncode, out.stderr[-3000:])
    words = out.stdout.split()
    assert words[0] == "ok" and int(words[2]) > 0  # the fixture has edges to copy


@pytest.mark.parametrize("suffix", ["F", "D"])
def test_assignment_rejects_what_is_not_a_view_of_this_precision(suffix):
    g = mapper_graph(suffix)
    other = mapper_graph("D" if suffix == "F" else "F")
    before = edge_tuples(g), node_tuples(g)
    for bad in ([None], [1], (e for e in other.edges), [g.nodes[0]], "edges", 5):
        with pytest.raises(TypeError):
            g.edges = bad
    with pytest.raises(TypeError):
        g.nodes = (n for n in other.nodes)
    assert (edge_tuples(g), node_tuples(g)) == before


@pytest.mark.parametrize("suffix", ["F", "D"])
def test_components_follow_replaced_edges_and_nodes(suffix):
    g = mapper_graph(suffix)
    n = g.n_nodes()
    assert n > 50 and len(components(g)) < n  # the fixture has merged nodes
    assert components(g) == reference_components(g)

    g.edges = []
    assert components(g) == [[v] for v in range(n)]

    # A chain through every node, written through the views of the new list.
    g.edges = [mapper_graph(suffix).edges[0]] * (n - 1)
    for i, e in enumerate(g.edges):
        e.source, e.target = i + 1, i
    assert km.connected_components(g) == [list(range(n))]

    # Fewer nodes: edges beyond the node count are ignored.
    g.nodes = g.nodes[: n // 3]
    assert km.connected_components(g) == [list(range(n // 3))]
    g.nodes = list(mapper_graph(suffix).nodes)
    assert km.connected_components(g) == [list(range(n))]

    # One edge end rewritten: the chain splits in two.
    g.edges[n // 2].target = n // 2 + 1
    assert components(g) == reference_components(g)
    assert len(components(g)) == 2


@pytest.mark.parametrize("suffix", ["F", "D"])
def test_whole_graph_assignment_and_build_adjacency(suffix):
    src = getattr(km, "MapperAlgorithm" + suffix)().compute(np.random.default_rng(1).standard_normal((120, 3)), 120, 3)
    dst = getattr(km, "MapperAlgorithm" + suffix)().compute(np.random.default_rng(2).standard_normal((120, 3)), 120, 3)
    src.graph.edges = src.graph.edges[:3]
    dst.graph = src.graph  # copies nodes, edges and the (stale) neighbour lists
    assert components(dst.graph) == reference_components(dst.graph) == components(src.graph)
    dst.graph.build_adjacency()
    assert components(dst.graph) == reference_components(src.graph)
