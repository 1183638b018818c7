"""Diagram vectorisation (kelvo_addons.algorithms) against GUDHI's
representations on the same diagrams.

Run: .venv/bin/python bench/bench_vectorisation.py [--quick]

Diagrams of 10^3 to 10^5 pairs (births on a 1e-6 grid in [0, 1), short
persistences).  For each size:
  * Betti curves: compute_betti_curve_f64 vs GUDHI BettiCurve(resolution=None)
    (fit + transform); GUDHI's counts at our event values must equal ours.
  * Persistence images 64^2 and 256^2, sigma = 1 cell: compute_persistence_image_f64
    vs GUDHI PersistenceImage (weight 1, same grid, bandwidth sigma * Rb / L);
    timing only.
  * Landscapes, 5 levels, S = 100, 10^3, 10^4 samples: compute_landscape_f64 vs
    GUDHI Landscape(resolution=S, sample_range=[x_min, x_max],
    keep_endpoints=True), whose values divided by sqrt(2) must equal ours to
    1e-9.
GUDHI's image holds (pairs, res, res) arrays: on the large cases it runs on a
prefix of the diagram and its time is scaled linearly (the line says so).
Each line prints the best wall time of our Python call, of the library call
alone (bench/vectorisation_driver.cpp), of GUDHI, and the ratio ours / GUDHI
(targets: at most 0.2 for Betti curves and landscapes, 0.1 for images).  The
landscape lines also print the library's peak memory growth.  Without GUDHI
(`.venv/bin/pip install gudhi scikit-learn`) only our timings are printed.
"""

import argparse
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best, driver as build_driver  # noqa: E402

import kelvo_addons  # noqa: E402

alg = kelvo_addons.algorithms

try:
    from gudhi.representations import BettiCurve, Landscape, PersistenceImage
except ImportError:  # pragma: no cover - optional peer
    BettiCurve = Landscape = PersistenceImage = None

TARGETS = {"betti": 0.2, "image": 0.1, "landscape": 0.2}
GUDHI_IMAGE_CELLS = 2 * 10**7


def make_diagram(n, seed):
    rng = np.random.default_rng(seed)
    births = np.round(rng.random(n), 6)
    deaths = births + np.round(rng.exponential(0.02, n), 6) + 1e-6
    return np.ascontiguousarray(np.c_[births, deaths])


class Driver:
    def __init__(self):
        self.exe = build_driver("vectorisation_driver")
        self.tmp = tempfile.TemporaryDirectory()

    def run(self, diagram, kind, a=0.0, b=0.0, repeat=5):
        path = Path(self.tmp.name) / "diagram.bin"
        diagram.astype(np.float64).tofile(path)
        out = subprocess.run(
            [str(self.exe), str(path), str(len(diagram)), kind, repr(a), repr(b), str(repeat)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        ms, rss = out.split()
        return float(ms) / 1e3, int(rss)


def line(label, ours_py, ours_lib, peer, kind, extra=""):
    if peer is None:
        print(f"{label:<34} ours {ours_py * 1e3:9.2f} ms (library {ours_lib * 1e3:9.2f} ms){extra}")
        return
    ratio = ours_py / peer
    mark = "ok" if ratio <= TARGETS[kind] else "ABOVE TARGET"
    print(
        f"{label:<34} ours {ours_py * 1e3:9.2f} ms (library {ours_lib * 1e3:9.2f} ms)  "
        f"gudhi {peer * 1e3:10.2f} ms  ratio {ratio:6.3f} (target {TARGETS[kind]}) {mark}{extra}"
    )


def bench_betti(d, drv, repeat):
    ours = best(lambda: alg.compute_betti_curve_f64(d), repeat)
    lib, _ = drv.run(d, "betti", repeat=repeat)
    peer = None
    if BettiCurve is not None:

        def gudhi_betti():
            bc = BettiCurve(resolution=None)
            return bc, bc.fit_transform([d])

        bc, values = gudhi_betti()
        curve = alg.compute_betti_curve_f64(d)
        xs = np.array([p[0] for p in curve])
        counts = np.array([p[1] for p in curve])
        at = np.searchsorted(bc.grid_, xs)
        assert (bc.grid_[at] == xs).all(), "event values differ from GUDHI's grid"
        assert (values[0][at] == counts).all(), "Betti counts differ from GUDHI"
        peer = best(gudhi_betti, max(1, repeat // 2))
    line(f"betti    n={len(d):>6}", ours, lib, peer, "betti")


def bench_image(d, drv, res, repeat):
    sigma = 1.0
    extra = ""
    ours = best(lambda: alg.compute_persistence_image_f64(d, res, sigma), repeat)
    lib, _ = drv.run(d, "image", res, sigma, repeat)
    peer = None
    if PersistenceImage is not None:
        im = alg.compute_persistence_image_f64(d, res, sigma)
        rb = im.birth_max - im.birth_min
        pi = PersistenceImage(
            bandwidth=sigma * rb / (res - 1),
            weight=lambda x: 1,
            resolution=[res, res],
            im_range=[im.birth_min, im.birth_max, im.persistence_min, im.persistence_max],
        )
        # GUDHI evaluates every pair on the whole grid in (pairs, res, res)
        # arrays; beyond GUDHI_IMAGE_CELLS cells it runs on a prefix of the
        # diagram and its time is scaled up linearly in the pair count.
        m = min(len(d), max(1, GUDHI_IMAGE_CELLS // (res * res)))
        peer = best(lambda: pi.fit_transform([d[:m]]), 1) * len(d) / m
        if m < len(d):
            extra = f"  (GUDHI timed on {m} pairs, scaled)"
    line(f"image    n={len(d):>6} {res}x{res}", ours, lib, peer, "image", extra)


def bench_landscape(d, drv, samples, repeat):
    levels = 5
    x_min, x_max = float(d[:, 0].min()), float(d[:, 1].max())
    resolution = (x_max - x_min) / (samples + 0.5)
    ours = best(lambda: alg.compute_landscape_f64(d, levels, resolution), repeat)
    lib, rss = drv.run(d, "landscape", levels, resolution, repeat)
    land = alg.compute_landscape_f64(d, levels, resolution)
    assert len(land.landscape_levels[0]) == samples
    peer = None
    if Landscape is not None:
        ls = Landscape(num_landscapes=levels, resolution=samples, sample_range=[x_min, x_max], keep_endpoints=True)
        values = ls.fit_transform([d])[0].reshape(levels, samples) / math.sqrt(2)
        diff = np.abs(values - np.array(land.landscape_levels)).max()
        assert diff <= 1e-9, f"landscapes differ from GUDHI by {diff}"
        peer = best(lambda: ls.fit_transform([d]), 1)
    line(f"landscape n={len(d):>6} S={samples:>5}", ours, lib, peer, "landscape", f"  peak +{rss / 1024:.0f} KB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="sizes up to 10^4 pairs only")
    args = ap.parse_args()
    sizes = [1_000, 10_000] if args.quick else [1_000, 10_000, 100_000]
    if BettiCurve is None:
        print("GUDHI is not installed: printing our timings only " "(.venv/bin/pip install gudhi scikit-learn)")
    drv = Driver()
    for n in sizes:
        d = make_diagram(n, n)
        repeat = 5 if n <= 10_000 else 3
        bench_betti(d, drv, repeat)
        for res in (64, 256):
            bench_image(d, drv, res, repeat)
        for samples in (100, 1_000, 10_000):
            bench_landscape(d, drv, samples, repeat)


if __name__ == "__main__":
    main()
