"""Where did the topology change?  A calm stream of noisy circles gains a
second loop at a known step; the Betti vectors of the stream go through
BettiChangeDetector as the README describes (threshold calibrated on a calm
stretch), and two rules place the change:

- the largest change magnitude of each run of flagged positions;
- the position where the two windows' mean Betti vectors differ most
  (sum of |betti_after - betti_before|, over every position).

The change magnitude saturates at 1.0 once every number of the later mean
exceeds every number of the earlier one, so the first rule tends to pick the
first flag of a run, long before the change; the second follows the size of
the change.  Prints, for a second loop set 1 and 0.5 away from the first, how
far each rule lands from the change.

    .venv/bin/python examples/betti_change_location.py [streams]
"""
import sys

import numpy as np
import tarsel_core
from kelvo_addons import anomaly as an

POINTS, NOISE, RADIUS = 40, 0.05, 0.8  # per circle; persistence up to RADIUS
WINDOW, CHANGE, LENGTH, CALM = 50, 200, 400, 300

opts = tarsel_core.PersistenceOptions()
opts.max_dim, opts.max_radius = 1, RADIUS


def cloud(rng, loops, gap):
    """`loops` unit circles side by side, `gap` apart, with Gaussian noise."""
    parts = []
    for k in range(loops):
        a = rng.uniform(0, 2 * np.pi, POINTS)
        parts.append(np.c_[np.cos(a) + (2 + gap) * k, np.sin(a)] + rng.normal(0, NOISE, (POINTS, 2)))
    return np.vstack(parts)


def betti(points):
    """[b0, b1] at RADIUS: betti_numbers padded to two entries."""
    b = tarsel_core.compute_persistence(points, opts)["betti_numbers"]
    return [float(x) for x in (b + [0, 0])[:2]]


def moved(p):
    return sum(abs(a - b) for a, b in zip(p.betti_after, p.betti_before))


def detector(threshold):
    cfg = an.ChangeConfig()
    cfg.min_window_size, cfg.min_change_threshold = WINDOW, threshold
    return an.BettiChangeDetector(cfg)


def one_stream(seed, gap):
    """(step placed by the largest magnitude of the first run or None when
    nothing was flagged, step placed by the largest mean shift)."""
    rng = np.random.default_rng(seed)
    calm = [betti(cloud(rng, 1, gap)) for _ in range(CALM)]
    stream = [betti(cloud(rng, 1, gap)) for _ in range(CHANGE)]
    stream += [betti(cloud(rng, 2, gap)) for _ in range(LENGTH - CHANGE)]
    calm_scores = [p.change_magnitude for p in detector(0.0).detect_changes(calm, list(range(CALM)))]
    flagged = detector(1.1 * max(calm_scores)).detect_changes(stream, list(range(LENGTH)))
    by_magnitude = None
    if flagged:
        first_run = [flagged[0]]
        for p in flagged[1:]:
            if p.timestamp_ns != first_run[-1].timestamp_ns + 1:
                break
            first_run.append(p)
        by_magnitude = max(first_run, key=lambda p: p.change_magnitude).timestamp_ns
    every = detector(0.0).detect_changes(stream, list(range(LENGTH)))
    return by_magnitude, max(every, key=moved).timestamp_ns


def main():
    streams = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    for gap in (1.0, 0.5):
        results = [one_stream(seed, gap) for seed in range(streams)]
        mag = np.array([m - CHANGE for m, _ in results if m is not None])
        shift = np.array([s - CHANGE for _, s in results])
        print(f"second loop {gap} away, change at step {CHANGE}, {streams} streams:")
        print(f"  largest mean shift: within 2 steps in {np.sum(np.abs(shift) <= 2)}, "
              f"at most {np.abs(shift).max()} steps off")
        early = -mag[mag < -5]
        print(f"  largest magnitude of the first run: nothing flagged in {streams - len(mag)}, "
              f"within 2 steps in {np.sum(np.abs(mag) <= 2)}, more than 5 steps early in {len(early)}"
              + (f" ({early.min()}-{early.max()} steps)" if len(early) else ""))


if __name__ == "__main__":
    main()
