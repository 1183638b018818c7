"""Benchmark of DiagramConv1DF/D.forward against a NumPy reference.

Run: .venv/bin/python bench/bench_diagram_conv.py [--quick]

Input: a batch of 64 diagrams of 256 pairs, 8 input and 16 output channels,
kernel 5, persistence gate on.  The NumPy reference pads the features, takes
sliding windows, contracts them with the kernel by einsum, then adds the bias
and applies the log1p gate.  It rebuilds the layer's initial weights from the
size hash, so both sides compute the same outputs; the script checks that
before timing.  Each line prints the best-of-N wall time of both sides and the
ratio reference / kelvo (above 1: kelvo_mapper is faster).  The
`optimize=True` line lets einsum hand the contraction to BLAS (multi-threaded),
the strongest NumPy spelling of the same computation.
"""

import argparse

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import kelvo_mapper as km
from timing import best

TARGET = 5.0


def initial_weights(in_ch, out_ch, kernel, dtype):
    """The layer's initial kernel: MT19937 seeded with the size hash, 53-bit
    canonical doubles mapped to [-1, 1), scaled by sqrt(1 / (in * kernel))."""
    seed = ((out_ch * 19349663) ^ (in_ch * 73856093) ^ (kernel * 83492791)) & 0xFFFFFFFF
    n = 2 * in_ch * out_ch * kernel
    words = np.random.RandomState(seed).randint(0, 2**32, size=2 * n, dtype=np.uint32).astype(np.float64)
    u = np.minimum((words[0::2] + words[1::2] * 2.0**32) / 2.0**64, np.nextafter(1.0, 0.0))
    v = u * 2.0 - 1.0
    q = 2.0 / ((2.0 * in_ch) * kernel)
    w = v.astype(np.float32) * np.sqrt(np.float32(q)) if dtype == np.float32 else v * np.sqrt(q)
    return w[: out_ch * in_ch * kernel].reshape(out_ch, in_ch, kernel)


def numpy_forward(diagram, features, weights, bias, batch, n, kernel, optimize):
    x = features.reshape(batch, -1, n)
    h = kernel // 2
    xp = np.pad(x, ((0, 0), (0, 0), (h, kernel - 1 - h)))
    windows = sliding_window_view(xp, kernel, axis=2)  # (batch, in, n, kernel)
    y = np.einsum("bipj,oij->bop", windows, weights, optimize=optimize)
    y += bias[None, :, None]
    d = diagram.reshape(batch, n, 3)
    pers = d[:, :, 1] - d[:, :, 0]
    gate = np.where(pers > 0, np.log1p(np.maximum(pers, 0)), 1).astype(y.dtype)
    y *= gate[:, None, :]
    return y.reshape(batch, -1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repeats")
    args = ap.parse_args()
    batch, n, in_ch, out_ch, kernel = 64, 256, 8, 16, 5
    repeat = 5 if args.quick else 20
    rng = np.random.default_rng(0)
    birth = rng.uniform(0, 2, size=(batch, n))
    death = birth + rng.uniform(-0.5, 2, size=(batch, n))
    diagram64 = np.stack([birth, death, np.zeros_like(birth)], axis=-1)
    features64 = rng.normal(size=(batch, in_ch, n))

    print(f"DiagramConv1D.forward: batch {batch}, pairs {n}, in {in_ch}, out {out_ch}, kernel {kernel}, gate on")
    ratios = []
    for suffix, dtype in (("F", np.float32), ("D", np.float64)):
        config = getattr(km, "DiagramConvConfigDiagramConv1D" + suffix)()
        config.in_channels, config.out_channels, config.kernel_size = in_ch, out_ch, kernel
        layer = getattr(km, "DiagramConv1D" + suffix)(config)
        diagram = np.ascontiguousarray(diagram64, dtype=dtype)
        features = np.ascontiguousarray(features64, dtype=dtype)
        weights = initial_weights(in_ch, out_ch, kernel, dtype)
        bias = np.zeros(out_ch, dtype=dtype)

        ours_out = layer.forward(diagram, features, batch, n)
        ref_out = numpy_forward(diagram, features, weights, bias, batch, n, kernel, False)
        tol = 1e-4 if dtype == np.float32 else 1e-12
        np.testing.assert_allclose(ours_out, ref_out, rtol=tol, atol=tol)

        ours = best(lambda: layer.forward(diagram, features, batch, n), repeat)
        for label, opt in (("einsum", False), ("einsum optimize=True", True)):
            base = best(lambda: numpy_forward(diagram, features, weights, bias, batch, n, kernel, opt), repeat)
            ratio = base / ours
            if not opt:
                ratios.append(ratio)
            print(
                f"  {suffix} ({np.dtype(dtype).name})  kelvo {ours * 1e3:8.3f} ms   NumPy {label:<21}"
                f" {base * 1e3:8.3f} ms   ratio {ratio:7.2f}"
            )
    verdict = "met" if min(ratios) >= TARGET else "NOT met"
    print(
        f"target: at least {TARGET:.0f}x faster than the einsum reference: {verdict}"
        f" (lowest ratio {min(ratios):.2f})"
    )


if __name__ == "__main__":
    main()
