#!/usr/bin/env bash
# The checked build: the engine and the C++ tests built optimised but with assert() kept (no
# NDEBUG, -DVELMORADB_ASSERTS=ON), then all of ctest. Every other build defines NDEBUG, so the
# engine's own guards (recall's pool keys, the HNSW block bounds, the cache's prefix index, ...)
# run only here. The Python module is not built.
#
# Environment:
#   CHECKED_BUILD_DIR   build folder (default build/checked)
#   VELMORADB_JOBS      build and ctest parallelism (default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VELMORADB_JOBS:-$(nproc)}"
dir="${CHECKED_BUILD_DIR:-build/checked}"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
mkdir -p "$(dirname "$dir")"
echo "run_checked_tests: building the C++ tests with assertions on in $dir"
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVELMORADB_ASSERTS=ON \
  -DVELMORADB_BUILD_TESTS=ON -DVELMORADB_BUILD_MODULE=OFF >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --target velmoradb_tests -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
