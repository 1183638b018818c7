"""Scaling benchmark of tarsel_core.update_persistence.

Run: .venv/bin/python bench/bench_update_persistence.py [--quick]

Two event streams over a triangulated strip (a ladder of square cells, each
split into two triangles; every cell adds 2 vertices, 4 edges, 2 triangles):

* grow:    the strip is added cell by cell (faces before cofaces);
* sliding: a window of 64 cells slides along the strip: every new cell is
           added and the cell that leaves the window is removed again
           (triangles, then edges, then vertices), so half the events are
           removals.

For each stream length (10^4 .. 10^5 events) the line shows the best-of-N
wall time, the time per event and the growth against the 10^4 run next to
the growth of the event count; linear scaling keeps the two close.  The grow
stream is also run through gudhi (SimplexTree insertions with the same
filtration values, then Z2 persistence) as an outside reference; "ratio" is
gudhi time / tarsel time (above 1: tarsel is faster).  The machine is shared,
so single numbers are noisy.
"""

import argparse

import tarsel_core as tc
from timing import best

try:
    import gudhi
except ImportError:  # the reference is optional
    gudhi = None


def cell_add(i):
    a0, b0, a1, b1 = 2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 3
    ev = []
    if i == 0:
        ev += [("add", [a0]), ("add", [b0]), ("add", [a0, b0])]
    ev += [
        ("add", [a1]),
        ("add", [b1]),
        ("add", [a1, b1]),
        ("add", [a0, a1]),
        ("add", [b0, b1]),
        ("add", [a0, b1]),
        ("add", [a0, a1, b1]),
        ("add", [a0, b0, b1]),
    ]
    return ev


def cell_remove(i):
    a0, b0, a1, b1 = 2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 3
    return [
        ("remove", [a0, a1, b1]),
        ("remove", [a0, b0, b1]),
        ("remove", [a0, b1]),
        ("remove", [a0, a1]),
        ("remove", [b0, b1]),
        ("remove", [a0, b0]),
        ("remove", [a0]),
        ("remove", [b0]),
    ]


def grow_stream(n_events):
    """Whole cells only: at least n_events events, a contractible strip."""
    ev, i = [], 0
    while len(ev) < n_events:
        ev += cell_add(i)
        i += 1
    return ev


def sliding_stream(n_events, window=64):
    """Whole cells only: at least n_events events, a contractible strip."""
    ev, i = [], 0
    while len(ev) < n_events:
        ev += cell_add(i)
        if i >= window:
            ev += cell_remove(i - window)
        i += 1
    return ev


def gudhi_run(events):
    st = gudhi.SimplexTree()
    for _, s in events:
        st.insert(s, filtration=float(len(s) - 1))
    st.compute_persistence(homology_coeff_field=2, persistence_dim_max=True)
    return st.betti_numbers()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repeats")
    args = parser.parse_args()
    sizes = [10_000, 100_000] if args.quick else [10_000, 20_000, 50_000, 100_000]
    repeat = 2 if args.quick else 5
    opts = tc.PersistenceOptions()

    for name, make in (("grow", grow_stream), ("sliding", sliding_stream)):
        base = None
        for n in sizes:
            events = make(n)
            res = tc.update_persistence(events, opts)
            t = best(lambda: tc.update_persistence(events, opts), repeat)
            n = len(events)
            if base is None:
                base = (n, t)
            growth_t = t / base[1]
            growth_n = n / base[0]
            line = (
                f"{name:<8} {n:>7} events  tarsel {t * 1e3:8.2f} ms  {t / n * 1e9:7.1f} ns/event"
                f"  time x{growth_t:5.2f} for events x{growth_n:5.2f}"
                f"  ops {res['diagnostics']['operations']:>7}  betti {res['betti_numbers']}"
            )
            if name == "grow" and gudhi is not None:
                g = best(lambda: gudhi_run(events), max(1, repeat // 2))
                line += f"  gudhi {g * 1e3:8.2f} ms  ratio {g / t:5.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
