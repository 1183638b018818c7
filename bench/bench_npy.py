"""kelvo_addons.npy file functions against NumPy's own.

    .venv/bin/python bench/bench_npy.py            # 10 elements to 32M (256 MB)
    .venv/bin/python bench/bench_npy.py --quick    # up to 1M elements

For each size, a float64 array is saved with `save_numpy_to_npy` and with
`numpy.save` to a file in the same directory, and loaded back with
`load_npy_to_numpy` and `numpy.load`.  Saving replaces an existing file on
both sides (ours through a new file renamed over the old one, which is part
of what is measured).  The files are compared byte for byte first.

Prints best-of-N times and the ratio ours / NumPy (below 1: ours is faster).
Targets: at most 1.2 for arrays of 8 MB and more, at most 0.5 for tiny ones.
Use --dir to put the files on a particular filesystem (default: a temporary
directory under the system's temporary directory).
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best  # noqa: E402

import kelvo_addons  # noqa: E402

npy = kelvo_addons.npy


def repeats(nbytes):
    if nbytes >= 64 << 20:
        return 3
    if nbytes >= 1 << 20:
        return 7
    return 200


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="stop at 1M elements")
    parser.add_argument("--dir", help="directory for the files")
    args = parser.parse_args()
    sizes = [10, 1000, 100_000, 1 << 20, 4 << 20, 32 << 20]
    if args.quick:
        sizes = sizes[:4]
    work = Path(tempfile.mkdtemp(prefix="bench-npy-", dir=args.dir))
    try:
        ours_path = str(work / "ours.npy")
        theirs_path = str(work / "theirs.npy")
        print(f"files in {work}")
        print(
            f"{'elements':>10} {'MB':>8} | {'save ours':>10} {'np.save':>10} {'ratio':>6} | "
            f"{'load ours':>10} {'np.load':>10} {'ratio':>6}"
        )
        rng = np.random.default_rng(7)
        for n in sizes:
            array = rng.standard_normal(n)
            npy.save_numpy_to_npy(ours_path, array)
            np.save(theirs_path, array)
            assert Path(ours_path).read_bytes() == Path(theirs_path).read_bytes()
            loaded = npy.load_npy_to_numpy(ours_path)
            assert np.array_equal(loaded, np.load(theirs_path))
            del loaded
            r = repeats(array.nbytes)
            t_save = best(lambda: npy.save_numpy_to_npy(ours_path, array), r)
            t_np_save = best(lambda: np.save(theirs_path, array), r)
            t_load = best(lambda: npy.load_npy_to_numpy(ours_path), r)
            t_np_load = best(lambda: np.load(theirs_path), r)
            print(
                f"{n:>10} {array.nbytes / 2**20:>8.2f} | {t_save * 1e3:>8.3f}ms {t_np_save * 1e3:>8.3f}ms "
                f"{t_save / t_np_save:>6.2f} | {t_load * 1e3:>8.3f}ms {t_np_load * 1e3:>8.3f}ms "
                f"{t_load / t_np_load:>6.2f}"
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
