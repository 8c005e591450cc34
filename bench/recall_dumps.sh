#!/usr/bin/env bash
# Dumps recall results over bench_recall_dump's fixed store under several recall tunings, one
# file per tuning in <out dir>. Run it on two builds and compare the folders (diff -r): a change
# that must leave recall as it was leaves them byte-identical.
#
#   bash bench/recall_dumps.sh <bench_recall_dump binary> <out dir>
set -euo pipefail
bin="$1"
out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
run() {
  local name="$1"
  shift
  env "$@" "$bin" "$work/$name.db" "$out/$name.jsonl"
}
run default
run novelty VELMORADB_NOVELTY_WEIGHT=0.6
run quotas VELMORADB_QUOTA_VECTOR=0.5 VELMORADB_QUOTA_LEXICAL=0.3 VELMORADB_QUOTA_CLAIMS=0.2 \
  VELMORADB_QUOTA_GRAPH=0.2 VELMORADB_QUOTA_EXPLORATION=0.2
run mmr VELMORADB_MMR_LAMBDA=0.5
run boosts VELMORADB_KEYWORD_BOOST=0.3 VELMORADB_LANE_LIFT_MAX=0.3 VELMORADB_PW_AGREEMENT=0.4
run novelty_debug VELMORADB_NOVELTY_WEIGHT=0.3 VELMORADB_DEBUG_NOVELTY=1 2>"$out/novelty_debug.stderr"
echo "recall_dumps: $(ls "$out" | wc -l) files in $out"
