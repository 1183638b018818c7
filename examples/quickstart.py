"""Quick start: what tarsel computes, on real data."""

from pathlib import Path

import kelvo_addons
import kelvo_mapper
import numpy as np
import tarsel_core
from kelvo_addons import algorithms as alg

print("modules:", tarsel_core.__name__, kelvo_mapper.__name__, kelvo_addons.__name__)

# --- Persistent homology of a point cloud (tarsel_core) -----------------------
# 120 points sampled around the unit circle with Gaussian noise.  The
# Vietoris-Rips filtration adds the edge between two points once the
# filtration value reaches their distance (values are edge lengths, as
# ripser's thresh, not ball radii); persistent homology records when each
# connected component (dimension 0) and each loop (dimension 1) is born and
# when it dies.  A circle shows up as exactly one long-lived loop; the noise
# only makes short-lived ones.

rng = np.random.default_rng(0)
theta = rng.uniform(0.0, 2.0 * np.pi, 120)
noisy_circle = np.column_stack([np.cos(theta), np.sin(theta)]) + rng.normal(0.0, 0.05, (120, 2))

options = tarsel_core.PersistenceOptions()
options.max_radius = 2.0  # an edge length, about the circle's diameter: long enough to fill the loop in
options.max_dim = 1
persistence = tarsel_core.compute_persistence(noisy_circle, options)

pairs = persistence["pairs"]  # (birth, death, dimension), sorted by dimension, birth, death
components = [p for p in pairs if p[2] == 0]
loops = [p for p in pairs if p[2] == 1]
print(
    f"persistence: {len(pairs)} pairs, {len(components)} in dimension 0, {len(loops)} in dimension 1,"
    f" betti numbers {persistence['betti_numbers']}"
)
print("persistence: dimension-1 pairs, longest-lived first:")
for birth, death, dim in sorted(loops, key=lambda p: p[1] - p[0], reverse=True):
    print(f"    birth {birth:.6f}  death {death:.6f}  persistence {death - birth:.6f}")
long_lived = [p for p in loops if p[1] - p[0] > 0.5]
print(
    "persistence:",
    len(long_lived),
    "long-lived loop (the circle), computed in",
    f"{persistence['diagnostics']['elapsed_ms']:.1f} ms",
)

# The persistence diagram as a picture: one point (birth, death) per pair.  The
# circle's loop is the orange point far above the diagonal; points near the
# diagonal are noise.  Dimension-0 classes are all born at 0.
out_dir = Path(__file__).resolve().parents[1] / "build" / "examples"
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("persistence: matplotlib is not installed, so no picture (pip install matplotlib)")
else:
    diagram = np.array(pairs).reshape(-1, 3)
    finite = diagram[np.isfinite(diagram[:, 1])]
    top = 1.1 * finite[:, 1].max()
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.plot([0, top], [0, top], color="grey", linewidth=0.8)
    ax.axhline(top, color="grey", linewidth=0.8, linestyle="--")
    ax.annotate("never dies", (0.02 * top, top), textcoords="offset points", xytext=(4, -12), color="grey")
    for dim, colour in ((0, "tab:blue"), (1, "tab:orange")):
        rows = diagram[diagram[:, 2] == dim]
        deaths = np.where(np.isfinite(rows[:, 1]), rows[:, 1], top)  # never dies: drawn at the top
        ax.scatter(rows[:, 0], deaths, s=14, color=colour, label=f"H{dim}")
    ax.set_xlabel("birth (edge length)")
    ax.set_ylabel("death (edge length)")
    ax.set_title("Persistence diagram of a noisy circle")
    ax.legend(loc="lower right")
    out_dir.mkdir(parents=True, exist_ok=True)
    png = out_dir / "persistence_diagram.png"
    fig.savefig(png, dpi=120)
    plt.close(fig)
    print("persistence: diagram written to", png)

# --- From diagram to features (kelvo_addons) ----------------------------------
# Machine-learning pipelines want fixed-length vectors, not diagrams.  The
# loops of the circle (dimension-1 pairs) become a Betti curve (how many loops
# are alive at each edge length), a persistence landscape (the loop's "tent"
# sampled on a grid) and a 16 x 16 persistence image.
loop_diagram = np.array([[b, d] for b, d, dim in pairs if dim == 1])
betti_curve = alg.compute_betti_curve_f64(loop_diagram)
alive = max(count for _, count in betti_curve)
print(f"features: Betti curve with {len(betti_curve)} steps, at most {alive} loops alive at once")
landscape = alg.compute_landscape_f64(loop_diagram, 2, 0.01)
top = max(landscape.landscape_levels[0])
print(
    f"features: landscape of {landscape.num_levels} levels x {len(landscape.landscape_levels[0])} samples,"
    f" highest tent {top:.3f} (half the loop's persistence)"
)
image = alg.compute_persistence_image_f64(loop_diagram, 16, 1.0)
print("features: persistence image", repr(image))

# --- Mapper graph (kelvo_mapper) ----------------------------------------------
# A noisy circle of 400 points in the plane.  The filter is the first
# coordinate, covered by 8 intervals overlapping by 30%.  From Python, Mapper
# always runs the default clustering, where every point of a cover set is its
# own cluster: a node is one (point, cover set) pair, and a point that lies in
# two overlapping intervals gives two nodes joined by an edge of weight 1.  So
# the graph has about one node per point and cover set, and its connected
# components are tiny (one per point: a single node, or the two or three nodes
# of a point in an overlap) - this is the construction, not a bug.  A real
# clusterer (a C++ extension point) would merge nearby points into one node and
# show the circle as a loop of nodes.

rng = np.random.default_rng(7)
angles = rng.uniform(0.0, 2.0 * np.pi, 400)
circle = np.column_stack([np.cos(angles), np.sin(angles)]) + rng.normal(0.0, 0.05, (400, 2))

mapper_config = kelvo_mapper.MapperConfigMapperAlgorithmD()
mapper_config.cover_resolution = 8
mapper_config.cover_overlap = 0.3
mapper_result = kelvo_mapper.MapperAlgorithmD(mapper_config).compute(circle, 400, 2)
mapper_graph = mapper_result.graph
print(
    "mapper:",
    mapper_graph.n_nodes(),
    "nodes,",
    mapper_graph.n_edges(),
    "edges,",
    len(mapper_result.cover_sets),
    "cover sets, metadata",
    mapper_result.metadata,
)
print("mapper: cover set sizes", [len(s) for s in mapper_result.cover_sets])
first_edge = mapper_graph.edges[0]
print(
    "mapper: first edge",
    first_edge.source,
    "->",
    first_edge.target,
    "weight",
    first_edge.weight,
    "node",
    mapper_graph.nodes[first_edge.source].point_indices,
    "centroid",
    [round(c, 3) for c in mapper_graph.nodes[first_edge.source].centroid],
)
components = kelvo_mapper.connected_components(mapper_graph)
print(
    "mapper:",
    len(components),
    "connected components (one per point, see above), largest has",
    max(len(c) for c in components),
    "nodes",
)

# --- Distance matrix and nearest neighbours (kelvo_mapper) --------------------
# Fifteen flowers from Fisher's iris measurements (sepal length, sepal width,
# petal length, petal width, in cm): five each of setosa, versicolor and
# virginica.  pairwise_distances gives the dense Euclidean matrix, knn the k
# nearest other flowers of every flower (nearest first, ties by smaller index).

iris = np.array(
    [
        [5.1, 3.5, 1.4, 0.2],
        [4.9, 3.0, 1.4, 0.2],
        [4.7, 3.2, 1.3, 0.2],
        [4.6, 3.1, 1.5, 0.2],
        [5.0, 3.6, 1.4, 0.2],
        [7.0, 3.2, 4.7, 1.4],
        [6.4, 3.2, 4.5, 1.5],
        [6.9, 3.1, 4.9, 1.5],
        [5.5, 2.3, 4.0, 1.3],
        [6.5, 2.8, 4.6, 1.5],
        [6.3, 3.3, 6.0, 2.5],
        [5.8, 2.7, 5.1, 1.9],
        [7.1, 3.0, 5.9, 2.1],
        [6.3, 2.9, 5.6, 1.8],
        [6.5, 3.0, 5.8, 2.2],
    ],
    dtype=np.float32,
)
species = ["setosa"] * 5 + ["versicolor"] * 5 + ["virginica"] * 5
n_flowers, n_features = iris.shape

distances = kelvo_mapper.pairwise_distances(iris, n_flowers, n_features)  # float32, 15 x 15
print("distances: matrix", distances.shape, distances.dtype, "- first two flowers of each species:")
picked = [0, 1, 5, 6, 10, 11]
print("distances: " + " " * 14 + "".join(f"{j:>7d}" for j in picked))
for i in picked:
    print(f"distances: {i:>2d} {species[i]:<11s}" + "".join(f"{distances[i, j]:7.2f}" for j in picked))
far = np.unravel_index(distances.argmax(), distances.shape)
print(
    f"distances: farthest pair {far[0]} ({species[far[0]]}) and {far[1]} ({species[far[1]]}),"
    f" {distances[far]:.3f} cm apart"
)

knn_distances, knn_indices = kelvo_mapper.knn(iris, n_flowers, n_features, k=3)  # float32, uint64
print("knn: 3 nearest neighbours of every flower, as index (distance):")
for i in range(n_flowers):
    row = "  ".join(f"{j:2d} ({d:.2f})" for j, d in zip(knn_indices[i], knn_distances[i]))
    print(f"knn: {i:2d} {species[i]:<11s} {row}")
same = np.mean([species[j] == species[i] for i in range(n_flowers) for j in knn_indices[i]])
print(f"knn: {100 * same:.0f}% of the neighbours are of the same species")

# The configurable classes: float64 and the Manhattan distance.
knn_config = kelvo_mapper.KNNConfigKNNComputerD()
knn_config.k = 2
knn_config.metric = kelvo_mapper.KNNMetricKNNComputerD.MANHATTAN
manhattan = kelvo_mapper.KNNComputerD(knn_config).compute(iris.astype(np.float64), n_flowers, n_features)
print("knn: Manhattan 2-NN of flower 0:", manhattan.indices[:2], "at", [round(d, 2) for d in manhattan.distances[:2]])
