"""Where did the Betti numbers change?  Measures the README's rule for
placing a change found by BettiChangeDetector.detect_changes: the reported
position whose two windows' mean Betti vectors moved most (the sum of
|betti_after - betti_before|).

Streams of Betti vectors [1, b1] with b1 ~ Poisson(2) (noise deviation
sqrt 2), seeded:

1. one change: b1's mean rises by `delta` at step 3 x window of a stream of
   6 x window steps; every position reported (threshold 0), the rule applied
   over all of them.  Prints, per delta / sqrt 2 and per window (50 and the
   default 100), how many streams it placed within 2 steps of the change,
   and the median and 90th percentile of the error in steps.
2. two changes (mean 2 -> 4 at step 150 -> 2 at step 300, window 50), the
   threshold calibrated on a calm stream (1.1 x its highest magnitude): how
   many changes lie within 2 steps of a placed position when the rule takes
   one maximum over every flag, the largest shift of each maximal run of
   consecutive flags, or of each run with gaps of up to 25 steps joined; and
   how many placed positions lie more than 10 steps from both changes.

With `--seeds N` it instead runs the README's drift example with seeds
0 ... N-1 (false alarms on calm windows, the lowest score inside the drift
against the threshold) and every seeded block of the README's anomaly
section and of docs/anomaly-detection.md with the same seeds, counting the seeds whose asserts fail (the
alert lines those blocks send to standard error are dropped).

    .venv/bin/python examples/betti_change_location.py [streams] [--seeds N]
"""

import os
import re
import sys
import tempfile
from contextlib import contextmanager, redirect_stdout
from multiprocessing import Pool
from pathlib import Path

import numpy as np
from kelvo_addons import anomaly as an

SIGMA = np.sqrt(2.0)  # the calm b1's noise deviation (Poisson with mean 2)


def betti(rng, mean, n):
    return [[1.0, float(b)] for b in rng.poisson(mean, n)]


def moved(p):
    return sum(abs(a - b) for a, b in zip(p.betti_after, p.betti_before))


def detector(window, threshold):
    cfg = an.ChangeConfig()
    cfg.min_window_size, cfg.min_change_threshold = window, threshold
    return an.BettiChangeDetector(cfg)


def located(points, gap):
    """The largest shift of each run of flags, flags at most `gap` steps apart
    forming one run (gap 1: maximal runs of consecutive positions; a gap
    longer than the stream: one maximum over every flag)."""
    runs = []
    for p in points:
        if runs and p.timestamp_ns - runs[-1][-1].timestamp_ns <= gap:
            runs[-1].append(p)
        else:
            runs.append([p])
    return [max(run, key=moved).timestamp_ns for run in runs]


def one_change(streams, seed=1):
    rng = np.random.default_rng(seed)
    print(f"one change of b1's mean 2 -> 2 + delta, {streams} streams per row; error = placed - true step")
    print("  delta/sd  window  within 2 steps  median |error|  90th pct |error|")
    for window in (50, 100):
        det, change = detector(window, 0.0), 3 * window
        for ratio in (0.5, 1.0, 1.5, 2.0, 3.0, 4.0):
            errors = []
            for _ in range(streams):
                stream = betti(rng, 2, change) + betti(rng, 2 + ratio * SIGMA, change)
                points = det.detect_changes(stream, list(range(2 * change)))
                errors.append(abs(max(points, key=moved).timestamp_ns - change))
            errors = np.array(errors)
            print(
                f"  {ratio:8.1f}  {window:6d}  {np.sum(errors <= 2):5d} of {streams:<5d}"
                f"  {np.median(errors):14.0f}  {np.percentile(errors, 90):16.0f}"
            )


def two_changes(streams, seed=2):
    rng = np.random.default_rng(seed)
    changes = (150, 300)
    rules = {"one maximum": 10**9, "each maximal run": 1, "runs joined over gaps <= 25": 25}
    found, placed, astray = dict.fromkeys(rules, 0), dict.fromkeys(rules, 0), dict.fromkeys(rules, 0)
    for _ in range(streams):
        calm = betti(rng, 2, 300)
        scores = [p.change_magnitude for p in detector(50, 0.0).detect_changes(calm, list(range(300)))]
        stream = betti(rng, 2, 150) + betti(rng, 4, 150) + betti(rng, 2, 150)
        points = detector(50, 1.1 * max(scores)).detect_changes(stream, list(range(450)))
        for rule, gap in rules.items():
            at = located(points, gap)
            found[rule] += sum(any(abs(t - c) <= 2 for t in at) for c in changes)
            placed[rule] += len(at)
            astray[rule] += sum(all(abs(t - c) > 10 for c in changes) for t in at)
    print(
        f"two changes (b1 mean 2 -> 4 at 150 -> 2 at 300, window 50, threshold 1.1 x a calm stream's highest "
        f"magnitude), {streams} streams, {2 * streams} changes:"
    )
    for rule in rules:
        print(
            f"  {rule}: {found[rule]} changes within 2 steps of a placed position; "
            f"{placed[rule]} positions placed, {astray[rule]} of them more than 10 steps from both changes"
        )


def drift_windows(seeds):
    """The drift example of the README over many seeds: false alarms on calm
    windows not used for calibration (threshold from the same reference and
    from another one) and the lowest score inside the drift over the threshold."""
    false_same = false_other = streams_with_false = 0
    lowest = []
    for seed in range(seeds):
        rng = np.random.default_rng(seed)

        def lifetimes(scale, n, rng=rng):
            return [list(rng.exponential(scale, 30)) for _ in range(n)]

        reference, calibration, fresh, drifted = lifetimes(1, 20), lifetimes(1, 60), lifetimes(1, 60), lifetimes(3, 40)
        other = lifetimes(1, 80)  # another calm stream with its own reference
        cfg = an.DriftConfig()
        cfg.reference_window_size, cfg.detection_window_size = 20, 10
        cfg.enable_adaptive_threshold, cfg.drift_threshold = False, 0.0

        def threshold(calm):
            return 1.1 * max(p.drift_score for p in an.LifetimeDriftDetector(cfg).detect_drift(calm, list(range(80))))

        tests = an.LifetimeDriftDetector(cfg).detect_drift(reference + fresh + drifted, list(range(120)))
        calm_scores = [p.drift_score for p in tests if p.timestamp_ns <= 70]
        same, elsewhere = threshold(reference + calibration), threshold(other)
        false_same += sum(s > same for s in calm_scores)
        false_other += sum(s > elsewhere for s in calm_scores)
        streams_with_false += any(s > same for s in calm_scores)
        lowest.append(min(p.drift_score for p in tests if p.timestamp_ns >= 80) / same)
    print(
        f"drift example, {seeds} seeds, {51 * seeds} calm tests: false alarms {false_same} "
        f"(in {streams_with_false} streams), {false_other} with a threshold from another reference; "
        f"lowest score inside the drift / threshold: {min(lowest):.2f}"
    )


def anomaly_blocks():
    """The Python blocks of the README's anomaly section, then of
    docs/anomaly-detection.md, that draw from a seeded default_rng."""
    root = Path(__file__).resolve().parents[1]
    text = (root / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Anomaly detection") :]
    section = section[: section.index("\n## ", 1)]
    section += (root / "docs" / "anomaly-detection.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    return [b for b in blocks if "default_rng(0)" in b]


ALERT = b"[kelvo::anomaly] "


@contextmanager
def alert_lines_dropped():
    """Drops the anomaly manager's alert lines written while the block runs
    and passes every other line of standard error on.  send_alerts writes
    them to file descriptor 2 from C++ and the library has no switch to
    silence them, so descriptor 2 points at a temporary file meanwhile."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as caught:
        os.dup2(caught.fileno(), 2)
        try:
            yield
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            caught.seek(0)
            for line in caught:
                if not line.startswith(ALERT):
                    sys.stderr.buffer.write(line)
            sys.stderr.flush()


def run_block(job):
    number, seed = job
    code = anomaly_blocks()[number].replace("default_rng(0)", f"default_rng({seed})")
    try:
        with open(os.devnull, "w") as quiet, redirect_stdout(quiet), alert_lines_dropped():
            exec(compile(code, f"block{number}", "exec"), {"__name__": "readme_block"})
        return None
    except AssertionError:
        return seed


def check_blocks(seeds):
    """Runs each seeded block of the anomaly section with seeds 0 ... seeds - 1."""
    # One process per run: the blocks share the process-wide anomaly manager,
    # and a block that configures it must not change the next run.
    with Pool(4, maxtasksperchild=1) as pool:
        for number, block in enumerate(anomaly_blocks()):
            failed = [s for s in pool.map(run_block, [(number, s) for s in range(seeds)]) if s is not None]
            first = block.strip().splitlines()[-1].strip()[:60]
            print(f"README block {number} (ends '{first}'): failed for {len(failed)} of {seeds} seeds {failed[:10]}")


def main():
    args = sys.argv[1:]
    if "--seeds" in args:
        seeds = int(args[args.index("--seeds") + 1])
        drift_windows(seeds)
        check_blocks(seeds)
        return
    streams = int(args[0]) if args else 300
    one_change(streams)
    two_changes(streams)


if __name__ == "__main__":
    main()
