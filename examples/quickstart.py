"""Quick start: what tarsel computes, on real data."""
import kelvo_addons
import kelvo_mapper
import tarsel_core

print("modules:", tarsel_core.__name__, kelvo_mapper.__name__, kelvo_addons.__name__)

# --- Mapper graph (kelvo_mapper) ----------------------------------------------
# A noisy circle of 400 points in the plane.  The filter is the first
# coordinate, covered by 8 intervals overlapping by 30%; Python runs the
# default clustering, where every point of a cover set is its own node, so a
# point in two overlapping intervals gives two nodes joined by an edge of
# weight 1.
import numpy as np

rng = np.random.default_rng(7)
angles = rng.uniform(0.0, 2.0 * np.pi, 400)
circle = np.column_stack([np.cos(angles), np.sin(angles)]) + rng.normal(0.0, 0.05, (400, 2))

mapper_config = kelvo_mapper.MapperConfigMapperAlgorithmD()
mapper_config.cover_resolution = 8
mapper_config.cover_overlap = 0.3
mapper_result = kelvo_mapper.MapperAlgorithmD(mapper_config).compute(circle, 400, 2)
mapper_graph = mapper_result.graph
print("mapper:", mapper_graph.n_nodes(), "nodes,", mapper_graph.n_edges(), "edges,",
      len(mapper_result.cover_sets), "cover sets, metadata", mapper_result.metadata)
print("mapper: cover set sizes", [len(s) for s in mapper_result.cover_sets])
first_edge = mapper_graph.edges[0]
print("mapper: first edge", first_edge.source, "->", first_edge.target,
      "weight", first_edge.weight, "node", mapper_graph.nodes[first_edge.source].point_indices,
      "centroid", [round(c, 3) for c in mapper_graph.nodes[first_edge.source].centroid])
components = kelvo_mapper.connected_components(mapper_graph)
print("mapper:", len(components), "connected components, largest has",
      max(len(c) for c in components), "nodes")
