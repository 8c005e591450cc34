"""Two builds' recall side by side on one store: builds a store of real sentences with the
velmoradb module on the path, then runs the `bench_recall` binaries of the builds in turn
(A B A B ...), and prints each run's whole-recall p50 per mode and, at the end, the median and
range over the runs. For a change that must leave recall's speed as it was.

    python recall_ab.py --size 10000 --queries 200 --rounds 3 --runs 6 \
        before=<old build>/bench/bench_recall after=<new build>/bench/bench_recall

The store is built once (by the module imported, untimed) and read by both binaries, so the two
must share the store's schema version. The corpus and queries are recall_corpus.py's.
"""
from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

import recall_corpus
import velmoradb


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=10000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--modes", nargs="+", default=["text", "full", "vec"])
    ap.add_argument("builds", nargs="+", help="NAME=path of bench_recall")
    args = ap.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    texts = recall_corpus.sentences(args.size)
    queries = list(dict.fromkeys(q for _, q, _ in recall_corpus.query_pairs()))[: args.queries]
    tmp = Path(tempfile.mkdtemp(prefix="velmora-recall-ab-"))
    try:
        db = velmoradb.VelmoraDB(str(tmp / "store.db"), embedding_dim=64)
        qvecs = [db.embed(q) for q in queries]
        for i in range(0, len(texts), 500):
            db.record_batch([{"text": t} for t in texts[i : i + 500]])
        db.close()
        (tmp / "queries.json").write_text(json.dumps(queries))
        np.asarray(qvecs, dtype=np.float32).tofile(tmp / "queries.f32")
        p50s: dict[str, dict[str, list[float]]] = {name: {} for name in builds}
        for run in range(args.runs):
            for name, binary in builds.items():
                out = subprocess.run([binary, str(tmp / "store.db"), str(tmp / "queries.json"),
                                      str(tmp / "queries.f32"), "64", str(args.rounds), *args.modes],
                                     check=True, capture_output=True, text=True).stdout
                for line in out.splitlines():
                    row = json.loads(line)
                    p50s[name].setdefault(row["mode"], []).append(row["p50_us"]["total"] / 1e3)
                print(f"run {run} {name}: " + ", ".join(f"{m} {v[-1]:.2f} ms" for m, v in p50s[name].items()),
                      flush=True)
        print("\n| mode | " + " | ".join(f"{name} p50 ms (range)" for name in builds) + " |")
        print("|---|" + "---:|" * len(builds))
        for mode in args.modes:
            cells = [f"{np.median(p50s[n][mode]):.2f} ({min(p50s[n][mode]):.2f}-{max(p50s[n][mode]):.2f})"
                     for n in builds]
            print(f"| {mode} | " + " | ".join(cells) + " |")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
