"""Timing helper shared by the benchmarks."""

import time


def best(fn, repeat):
    """Best wall time of `repeat` calls of fn, after one warm-up call
    (page faults, thread-pool start)."""
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def driver(name):
    """Path of the C++ driver bench/<name>.cpp, built (incrementally) by CMake
    with the library's own flags in build/bench (TARSEL_BUILD_BENCH=ON)."""
    import os
    import shutil
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[1]
    build = root / "build" / "bench"
    venv_bin = root / ".venv" / "bin"
    cmake = str(venv_bin / "cmake") if (venv_bin / "cmake").exists() else (shutil.which("cmake") or "cmake")
    gen = ["-G", "Ninja"] if (venv_bin / "ninja").exists() or shutil.which("ninja") else []
    if not (build / "CMakeCache.txt").exists():
        env = dict(os.environ)
        env["PATH"] = f"{venv_bin}:{env.get('PATH', '')}"
        subprocess.run(
            [
                cmake,
                "-S",
                str(root),
                "-B",
                str(build),
                *gen,
                "-DCMAKE_BUILD_TYPE=Release",
                "-DTARSEL_BUILD_MODULES=OFF",
                "-DTARSEL_BUILD_BENCH=ON",
            ],
            check=True,
            env=env,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        [cmake, "--build", str(build), "--target", name, "-j", str(os.cpu_count() or 2)], check=True, stdout=sys.stderr
    )
    return build / "drivers" / name


def run_json(exe, *args):
    """Run a driver with the given arguments and parse the JSON it prints."""
    import json
    import subprocess

    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def worker_json(args, what, env=None, timeout=300):
    """Run `python <args>` in a fresh process and parse the JSON of its last
    output line; a failed worker raises RuntimeError with its stderr."""
    import json
    import subprocess
    import sys

    out = subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"worker {what} failed ({out.returncode}):\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])
