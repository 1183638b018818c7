# Shared set-up for the project's commands (sourced, not run).
# Creates .venv from a CPython 3.12 interpreter, installs the build and test
# requirements, and builds + installs the package incrementally into it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
VENV="$ROOT/.venv"
BUILD_DIR="$ROOT/build/pkg"

find_python312() {
    local c
    for c in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)"/versions/3.12.*/bin/python3.12 \
             "$HOME"/.pyenv/versions/3.12.*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        [ -n "$c" ] || continue
        if "$c" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1; then
            command -v "$c" 2>/dev/null || echo "$c"
            return 0
        fi
    done
    return 1
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(0 if sys.version_info[:2]==(3,12) else 1)' 2>/dev/null; then
        local py
        if ! py="$(find_python312)"; then
            echo "error: CPython 3.12 is required but none was found." >&2
            echo "Install it (for example 'pyenv install 3.12' or 'apt-get install python3.12 python3.12-venv')" >&2
            echo "and make sure 'python3.12' is on PATH." >&2
            exit 1
        fi
        echo "== creating .venv from $py"
        rm -rf "$VENV"
        "$py" -m venv "$VENV"
    fi
    # Build and test requirements (pybind11 pinned; the same list as pyproject).
    # networkx is for tests only: it reads back the Mapper GraphML export.
    if ! "$VENV/bin/python" -c 'import pybind11, numpy, pytest, scikit_build_core, networkx; assert pybind11.__version__ == "3.1.0"' 2>/dev/null; then
        echo "== installing build and test requirements"
        "$VENV/bin/python" -m pip install -q --upgrade pip
        "$VENV/bin/python" -m pip install -q "pybind11==3.1.0" "scikit-build-core>=0.10" numpy pytest networkx cmake ninja
    fi
}

ensure_gtest() {
    if [ ! -e /usr/lib/x86_64-linux-gnu/libgtest.a ] && [ ! -e /usr/lib/libgtest.a ] && [ ! -e /usr/local/lib/libgtest.a ]; then
        echo "== installing GoogleTest (libgtest-dev)"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        $sudo apt-get install -y -qq libgtest-dev >/dev/null
    fi
}

# build_package [extra cmake defines...]: build + install of the three modules
# into .venv, incremental when build/pkg holds an earlier build.  Prints one line per
# build step with the elapsed time; the whole log goes to build/build.log.
build_package() {
    local defines=()
    local d
    for d in "$@"; do defines+=(-C "cmake.define.$d"); done
    mkdir -p "$ROOT/build"
    local log="$ROOT/build/build.log"
    # A build directory without a CMake cache has never been configured: every
    # file is compiled.
    if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
        echo "== building tarsel (incremental, $BUILD_DIR; log in $log)"
    else
        echo "== building tarsel (first build, $BUILD_DIR; log in $log)"
        echo "   every file is compiled: this takes several minutes"
    fi
    local start=$SECONDS rc=0
    set +e
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    "$VENV/bin/python" -m pip install -v --no-build-isolation --no-deps \
        -C build-dir="$BUILD_DIR" -C cmake.build-type=Release "${defines[@]}" "$ROOT" 2>&1 \
        | tee "$log" \
        | while IFS= read -r line; do
              line="${line#"${line%%[![:space:]]*}"}"
              case "$line" in
                  \[[0-9]*/[0-9]*\]\ *) printf '  %4ds %s\n' "$((SECONDS - start))" "${line:0:150}" ;;
              esac
          done
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -ne 0 ]; then
        echo "error: the build failed; the end of $log:" >&2
        tail -n 60 "$log" >&2
        exit "$rc"
    fi
    echo "== built and installed in $((SECONDS - start)) s"
}
