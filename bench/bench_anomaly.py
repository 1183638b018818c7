"""Anomaly statistics against SciPy, statsmodels and scikit-learn (single-threaded).

Our library calls run in a small C++ driver (bench/anomaly_driver.cpp, built
here through CMake) so that Python list conversion does not hide them; the
peers run on the same arrays in this process:

- KS statistic through BettiChangeDetector::computePValue vs scipy.stats.ks_2samp
  (method="asymp", the same asymptotic p-value family); statistics must agree;
- 1-D Wasserstein distance of equal-size float32 samples
  (LifetimeDriftDetector::computeSlicedWassersteinDistance) vs
  scipy.stats.wasserstein_distance; values must agree;
- BH-style adjustment (OnlinePValueCalculator::benjaminiHochbergFdr) vs
  statsmodels multipletests(method="fdr_bh"): timing only (the rules differ);
- 10 Lloyd iterations from the evenly spaced initial centroids
  (RegimeChangeDetector::clusterFeatures, D = 8, k = 3) vs sklearn KMeans(init=C0,
  n_init=1, max_iter=10, tol=0, algorithm="lloyd"); centroids must agree.

Targets (ratio = ours / peer): at most 0.5 for the statistics and BH, at most
1.0 for k-means.  Run: .venv/bin/python bench/bench_anomaly.py [--quick]
"""

import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import importlib.util  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best  # noqa: E402
from timing import driver as build_driver  # noqa: E402

DRIVER = None


def run(*args):
    out = subprocess.run([str(DRIVER), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def save(tmp, name, array):
    path = Path(tmp) / name
    np.ascontiguousarray(array).tofile(path)
    return path


def report(label, ours, peer, target):
    ratio = ours / peer
    flag = "ok" if ratio <= target else "MISS"
    print(
        f"{label:<42} ours {ours * 1e3:10.3f} ms   peer {peer * 1e3:10.3f} ms   ratio {ratio:6.3f}"
        f"  (target <= {target}) {flag}"
    )


def repeats(n):
    return 20 if n <= 10**4 else (5 if n <= 10**5 else 3)


def bench_ks(tmp, sizes, rng):
    from scipy.stats import ks_2samp

    for n in sizes:
        a = rng.normal(size=n)
        b = rng.normal(0.01, 1.0, size=n)
        res = run("ks", save(tmp, "a.f64", a), save(tmp, "b.f64", b), repeats(n))
        peer = best(lambda: ks_2samp(a, b, method="asymp"), repeats(n))
        stat = ks_2samp(a, b, method="asymp").statistic
        assert abs(res["statistic"] - stat) <= 1e-12, (res["statistic"], stat)
        report(f"KS statistic + p-value, n = m = {n}", res["time"], peer, 0.5)


def bench_wasserstein(tmp, sizes, rng):
    from scipy.stats import wasserstein_distance

    for n in sizes:
        a = rng.exponential(size=n).astype(np.float32)
        b = (rng.exponential(size=n) * 1.1).astype(np.float32)
        a64, b64 = a.astype(np.float64), b.astype(np.float64)
        res = run("wasserstein", save(tmp, "a.f32", a), save(tmp, "b.f32", b), repeats(n))
        peer = best(lambda: wasserstein_distance(a64, b64), repeats(n))
        ref = wasserstein_distance(a64, b64)
        assert abs(res["value"] - ref) <= 1e-9 * max(1.0, ref), (res["value"], ref)
        report(f"1-D Wasserstein, n = m = {n}", res["time"], peer, 0.5)


def bench_bh(tmp, sizes, rng):
    from statsmodels.stats.multitest import multipletests

    for n in sizes:
        p = rng.uniform(size=n) ** 2
        res = run("bh", save(tmp, "p.f64", p), repeats(n))
        peer = best(lambda: multipletests(p, method="fdr_bh"), repeats(n))
        report(f"BH-style adjustment, m = {n}", res["time"], peer, 0.5)


def bench_kmeans(tmp, sizes, rng):
    import warnings

    from sklearn.cluster import KMeans

    dim, k = 8, 3
    for n in sizes:
        centres = rng.normal(0, 4, size=(k, dim))
        labels = rng.integers(0, k, size=n)
        # The evenly spaced initial picks come from distinct clusters, so no
        # cluster empties (scikit-learn relocates empty clusters, we keep them).
        labels[[c * n // k for c in range(k)]] = np.arange(k)
        x = (centres[labels] + rng.normal(size=(n, dim))).astype(np.float32)
        c0 = x[[c * n // k for c in range(k)]]
        res = run("kmeans", save(tmp, "x.f32", x), dim, k, 3 if n <= 10**5 else 1)

        def fit():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return KMeans(n_clusters=k, init=c0, n_init=1, max_iter=10, tol=0, algorithm="lloyd").fit(x)

        try:
            from threadpoolctl import threadpool_limits
        except ImportError:  # pragma: no cover
            threadpool_limits = None
        if threadpool_limits is not None:
            with threadpool_limits(limits=1):
                peer = best(fit, 3 if n <= 10**5 else 1)
                centers = fit().cluster_centers_
        else:
            peer = best(fit, 3 if n <= 10**5 else 1)
            centers = fit().cluster_centers_
        ours = np.asarray(res["centroids"])
        assert np.allclose(ours, centers, rtol=1e-3, atol=1e-3), (ours, centers)
        report(f"k-means 10 Lloyd iterations, n = {n}", res["time"], peer, 1.0)


def main():
    global DRIVER
    quick = "--quick" in sys.argv
    missing = [m for m in ("scipy", "statsmodels", "sklearn") if importlib.util.find_spec(m) is None]
    if missing:
        print(
            f"skipped peers not installed: {', '.join(missing)} "
            f"(.venv/bin/pip install scipy statsmodels scikit-learn)"
        )
    DRIVER = build_driver("anomaly_driver")
    rng = np.random.default_rng(0)
    sizes = [10**3, 10**4, 10**5] if quick else [10**3, 10**4, 10**5, 10**6]
    km_sizes = [10**4, 10**5] if quick else [10**4, 10**5, 10**6]
    with tempfile.TemporaryDirectory() as tmp:
        if "scipy" not in missing:
            bench_ks(tmp, sizes, rng)
            bench_wasserstein(tmp, sizes, rng)
        if "statsmodels" not in missing:
            bench_bh(tmp, sizes, rng)
        if "sklearn" not in missing:
            bench_kmeans(tmp, km_sizes, rng)


if __name__ == "__main__":
    main()
