#!/usr/bin/env bash
# Builds the C++ test suite twice and runs it under the sanitizers:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (-DVELMORADB_ASAN=ON): all of ctest.
#   2. ThreadSanitizer (-DVELMORADB_TSAN=ON): the suites that start threads (TSAN_ALL=1: all of ctest).
# The Python module is not built (a sanitized extension needs a sanitized interpreter to load it).
# Exits non-zero on the first failing part; prints how long each part took.
#
# Environment:
#   ASAN_BUILD_DIR   build folder of the ASan/UBSan build   (default build/h5-asan)
#   TSAN_BUILD_DIR   build folder of the TSan build          (default build/h5-tsan)
#   SANITIZER_JOBS   build and ctest parallelism            (default nproc)
#   SKIP_ASAN=1, SKIP_TSAN=1   leave a part out
#   TSAN_ALL=1       run every test under TSan, not only the threaded suites
#   CTEST_TIMEOUT    per-test timeout in seconds under the sanitizers (default 1200)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="${SANITIZER_JOBS:-$(nproc)}"
asan_dir="${ASAN_BUILD_DIR:-build/h5-asan}"
tsan_dir="${TSAN_BUILD_DIR:-build/h5-tsan}"
test_timeout="${CTEST_TIMEOUT:-1200}"

# Suites whose tests start threads (std::thread, background workers, the compactor, racing
# writers). A suite added here must exist under this exact name in tests/cpp.
tsan_suites=(Workers Drain QueuedDrain CompactorThread DeltaStress DeltaCompaction DeltaBackpressure
  DeltaSearch ReadConn ReembedGate SearchStatePublish RecordIdempotency HlcClock OpLog
  RebuildVecIndex Capture Uuid StaticModel BuiltinFiles SharedCell DegradedWorkers TextIndex TextIndexStress
  WalCheckpoint RecallWrites LaneWorkers LanesSideBySide LanesSideBySideStress ClosingWrites
  RecordMetaCacheThreads HnswBatch UpdateVecIndex)

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

elapsed() { local s=$(( $(date +%s) - $1 )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

configure_and_build() {  # dir, sanitizer option
  local dir="$1" option="$2"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -D"$option"=ON -DVELMORADB_BUILD_TESTS=ON -DVELMORADB_BUILD_MODULE=OFF >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" --target velmoradb_tests -j "$jobs"
}

status=0
summary=()

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  start=$(date +%s)
  mkdir -p "$(dirname "$asan_dir")"
  echo "run_sanitizers: ASan+UBSan build in $asan_dir"
  part=ok
  if configure_and_build "$asan_dir" VELMORADB_ASAN; then
    built="$(elapsed "$start")"
    # detect_leaks: a leak is a finding too. halt_on_error: a UBSan report fails the test
    # instead of scrolling past in its output.
    if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
         UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
         ctest --test-dir "$asan_dir" --output-on-failure -j "$jobs" --timeout "$test_timeout"; then
      part=FAILED
    fi
  else
    built="(build failed)"
    part="BUILD FAILED"
  fi
  [ "$part" = ok ] || status=1
  summary+=("asan+ubsan: $part, build $built, total $(elapsed "$start")")
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  start=$(date +%s)
  mkdir -p "$(dirname "$tsan_dir")"
  echo "run_sanitizers: TSan build in $tsan_dir"
  part=ok
  if configure_and_build "$tsan_dir" VELMORADB_TSAN; then
    built="$(elapsed "$start")"
    filter=()
    if [ "${TSAN_ALL:-0}" != 1 ]; then
      regex="^($(IFS='|'; echo "${tsan_suites[*]}"))\\."
      filter=(-R "$regex")
    fi
    # The suppressions file names each report we know to be outside our code, with the reason.
    if ! TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
         ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout "$test_timeout" \
           "${filter[@]}"; then
      part=FAILED
    fi
  else
    built="(build failed)"
    part="BUILD FAILED"
  fi
  [ "$part" = ok ] || status=1
  summary+=("tsan: $part, build $built, total $(elapsed "$start")")
fi

echo "run_sanitizers: summary"
for line in "${summary[@]}"; do echo "  $line"; done
exit "$status"
