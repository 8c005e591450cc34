#!/usr/bin/env bash
# Builds the engine, runs the C++ tests through ctest, installs the package and runs pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VELMORADB_JOBS:-$(nproc)}"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORADB_BUILD_TESTS=ON
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"
python3 -m pip install --quiet --no-build-isolation .
# Run pytest from outside the source tree so that the installed package is the one imported.
( cd tests/python && python3 -m pytest -q -p no:cacheprovider . )
