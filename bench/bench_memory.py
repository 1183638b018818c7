"""Memory services against the system allocator and NumPy.

    .venv/bin/python bench/bench_memory.py

C++ (bench/memory_driver.cpp): RawArrayPool.allocate of 64..4096 bytes with a
reset every 4096 blocks against malloc of the same sizes freed in the same
rhythm (target: at least 3x faster, i.e. ratio <= 0.33, at 1 thread and at all
cores); the page pool's allocate/deallocate cycle against mmap+munmap of 2 MiB
(target ratio <= 0.02) and aligned_alloc+free of 2 MiB (target <= 0.5);
NumaAwareAllocator at alignment 64 against aligned_alloc+free (target <= 1.2);
SizeClassAllocator over mixed sizes against malloc (reported).

Python: RawArrayPool.allocate against numpy.empty of the same byte size
(target: no slower), and the page pool's and the allocators' pairs beside it.
"""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from timing import best, driver as build_driver  # noqa: E402


def python_rows():
    import numpy as np
    from kelvo_addons import memory

    n = 20000
    sizes = [64 + (i * 61) % 4033 for i in range(n)]
    pool = memory.RawArrayPool(1 << 26)

    def ours():
        pool.reset()
        for s in sizes:
            pool.allocate(s)

    def numpy_empty():
        for s in sizes:
            np.empty(s, dtype=np.uint8)

    a, b = best(ours, 5), best(numpy_empty, 5)
    print(
        f"{'RawArrayPool.allocate vs numpy.empty (Python, ns/op)':<52} {a / n * 1e9:10.1f} {b / n * 1e9:10.1f}"
        f" {a / b:7.2f}x"
    )
    pages = memory.GlobalPagePool.instance()
    numa = memory.NumaAwareAllocator()

    def page_pair():
        for _ in range(2000):
            pages.deallocate_page(pages.allocate_page())

    def numa_pair():
        for _ in range(2000):
            numa.deallocate(numa.allocate(256), 256)

    print(f"{'page pool pair from Python (ns/op, reported)':<52} {best(page_pair, 5) / 2000 * 1e9:10.1f}")
    print(f"{'NumaAwareAllocator pair from Python (ns/op, reported)':<52} {best(numa_pair, 5) / 2000 * 1e9:10.1f}")


def main():
    exe = build_driver("memory_driver")
    print(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout, end="")
    python_rows()


if __name__ == "__main__":
    main()
