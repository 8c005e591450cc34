#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs each for a set time.
# A crash, a sanitizer report, a broken invariant, a timeout or an input that makes a parser
# allocate past the limits below is a finding: its input is kept in the artifacts folder and
# the script exits non-zero once every target has had its turn.
#
# Environment:
#   FUZZ_BUILD_DIR   build folder                      (default build/h5-fuzz)
#   FUZZ_SECONDS     run time of each target           (default 60)
#   FUZZ_TARGETS     space-separated subset of targets (default: all)
#   FUZZ_JOBS        build parallelism                 (default nproc)
#   FUZZ_CC, FUZZ_CXX  compilers                       (default clang-19, clang++-19)
#   FUZZ_TIMEOUT     seconds one input may take before it counts as a hang (default 25)
# Artifacts: <build>/artifacts/<target>/; corpus grown by the run: <build>/corpus/<target>/
# (the seeds in fuzz/corpus/ are read, never written).
# Reproduce a finding: <build>/<target> <artifact file>
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${FUZZ_BUILD_DIR:-build/h5-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
cc="${FUZZ_CC:-clang-19}"
cxx="${FUZZ_CXX:-clang++-19}"
per_input_timeout="${FUZZ_TIMEOUT:-25}"
all_targets=(fuzz_tokenizer fuzz_static_model fuzz_archive fuzz_zstd fuzz_sealing fuzz_codec
  fuzz_sanitize fuzz_datetext fuzz_chunking fuzz_extraction fuzz_match_shape fuzz_hnsw_links
  fuzz_pack_manifest fuzz_op_payload)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

command -v "$cxx" >/dev/null 2>&1 || { echo "run_fuzz: $cxx not found (apt-get install clang-19 libfuzzer-19-dev libclang-rt-19-dev)" >&2; exit 2; }

elapsed() { local s=$(( $(date +%s) - $1 )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

start=$(date +%s)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
mkdir -p "$build_dir"
CC="$cc" CXX="$cxx" cmake -S fuzz -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" --target "${targets[@]}" -j "$jobs"
echo "run_fuzz: built ${#targets[@]} targets in $(elapsed "$start")"

build_abs="$(cd "$build_dir" && pwd)"
scratch="$build_abs/scratch"
mkdir -p "$scratch"
status=0
summary=()
for target in "${targets[@]}"; do
  t0=$(date +%s)
  artifacts="$build_abs/artifacts/$target"
  grown="$build_abs/corpus/$target"
  mkdir -p "$artifacts" "$grown"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  log="$build_abs/$target.log"
  echo "run_fuzz: $target for ${seconds}s (log $log)"
  # halt_on_error / abort: a UBSan report is a crash, not a line in the log. detect_leaks is on:
  # a parser that leaks on refusal is a finding too.
  if FUZZ_TMPDIR="$scratch" \
     ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0" \
     UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
     "$build_abs/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
       -timeout="$per_input_timeout" -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$grown" "${seeds[@]}" >"$log" 2>&1; then
    result=ok
  else
    result="FOUND (see $artifacts)"
    status=1
    grep -m 5 -E "ERROR: |invariant broken|runtime error|SUMMARY|Test unit written" "$log" || true
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  summary+=("$target: $result, ${runs:-?} runs, $(elapsed "$t0")")
done

echo "run_fuzz: summary (total $(elapsed "$start"))"
for line in "${summary[@]}"; do echo "  $line"; done
exit "$status"
