#!/usr/bin/env bash
# Runs every test: installs what is missing (system packages through install_build_deps.sh,
# the Python test tools into the current Python environment), then one build in build/tests
# (engine, C++ tests, benchmarks and module together, through pip so that the module is
# installed from it), the C++ tests through ctest, and pytest against the installed package.
# A second run with nothing changed rebuilds nothing. VELMORADB_JOBS sets the parallelism,
# VELMORADB_BUILD_TYPE the build type (Release, as the wheel is built, by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VELMORADB_JOBS:-$(nproc)}"
build_type="${VELMORADB_BUILD_TYPE:-Release}"
build_dir=build/tests

bash tools/install_build_deps.sh

# The test tools (mypy type-checks the pages and examples against the package's stubs, and its stubtest
# compares the stubs with the installed module; both run offline), and cmake/ninja from PyPI only where the
# machine's are missing or too old for scikit-build-core (which the --no-build-isolation build
# below takes from this environment).
version_ge() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$2" ]; }
tools=(pytest numpy "scikit-build-core>=0.10" "mypy>=1.10")
v="$(cmake --version 2>/dev/null | sed -n '1s/.* //p')"
{ [ -n "$v" ] && version_ge "$v" 3.25; } || tools+=("cmake>=3.25")
v="$(ninja --version 2>/dev/null || true)"
{ [ -n "$v" ] && version_ge "$v" 1.10; } || tools+=("ninja>=1.10")
python3 -m pip install --quiet "${tools[@]}"

# One build for everything: scikit-build-core configures build/tests with the C++ tests and the
# benchmarks on, builds all of it and installs the module. The benchmarks are only built here,
# never run: a benchmark nobody compiles stops compiling unnoticed. They share the core library
# of this build, so they add their own sources and links and nothing else. Without build
# isolation the build folder is reused from one run to the next (an isolated build starts from
# an empty one each time).
echo "run_tests: building engine, C++ tests, benchmarks and module in $build_dir ($build_type), installing the module"
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python3 -m pip install --quiet --no-build-isolation \
  --config-settings=build-dir="$build_dir" \
  --config-settings=cmake.build-type="$build_type" \
  --config-settings=cmake.define.VELMORADB_BUILD_TESTS=ON \
  --config-settings=cmake.define.VELMORADB_BUILD_BENCH=ON .
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
# Run pytest from outside the source tree so that the installed package is the one imported.
( cd tests/python && python3 -m pytest -q -p no:cacheprovider . )
