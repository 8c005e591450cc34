"""What a settled recall costs the whole process, for two builds of the module side by side on
copies of one kept store: the recall's p50, the CPU time per recall of every thread of the
process (the caller's, the lane workers', the closing writes' and the checkpoints'), and the
bytes the process writes per recall (its reinforcement, impressions and op-log rows, their WAL
frames and the checkpoints that copy them back).

    HF_HUB_OFFLINE=1 python bench/recall_costs_ab.py STORE.db --rounds 6 [--busy 7] \
        before=<folder holding a velmoradb package> after=<another>

Each run is a fresh process on a fresh copy of STORE.db (a recall writes to its store), the
builds in turn (A B A B ...): `--settle` seconds of untimed recalls, then `--recalls` timed
ones, each `recall(query=q, top_k=10)` over the first `--queries` distinct queries of
recall_corpus.py (as scale_peers.py asks them). `--busy N` runs N busy loops beside each run
(bounded: they end with it, and each has a hard time limit). Prints one line per run and the
median of each figure per build, with the load average.
"""
from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

CHILD = r"""
import json, os, sys, time
import numpy as np
import velmoradb
sys.path.insert(0, sys.argv[5])
import recall_corpus
path, settle, recalls, queries = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
qs = list(dict.fromkeys(q for _, q, _ in recall_corpus.query_pairs()))[:queries]
db = velmoradb.VelmoraDB(path, embedding_dim=64)
end = time.perf_counter() + settle
while time.perf_counter() < end:
    for q in qs[:10]:
        db.recall(query=q, top_k=10)
def written():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])
lat = []
w0, c0 = written(), time.process_time()
for i in range(recalls):
    t0 = time.perf_counter()
    db.recall(query=qs[i % len(qs)], top_k=10)
    lat.append(time.perf_counter() - t0)
cpu, wrote = time.process_time() - c0, written() - w0
db.close()
print(json.dumps({"p50_ms": float(np.percentile(lat, 50)) * 1e3, "cpu_ms": cpu / recalls * 1e3,
                  "kb_written": wrote / recalls / 1024, "module": velmoradb.__file__}))
"""


def busy_loop(deadline: float) -> None:
    x = 0
    while time.time() < deadline:
        x += 1


def run_one(store: Path, package_dir: str, args) -> dict:
    with tempfile.TemporaryDirectory(prefix="velmora-costs-") as tmp:
        copy = Path(tmp) / "store.db"
        shutil.copyfile(store, copy)
        procs = []
        if args.busy:
            deadline = time.time() + args.settle + 120
            procs = [mp.Process(target=busy_loop, args=(deadline,), daemon=True) for _ in range(args.busy)]
            for p in procs:
                p.start()
        try:
            env = {**os.environ, "HF_HUB_OFFLINE": "1", "PYTHONPATH": package_dir}
            done = subprocess.run([sys.executable, "-c", CHILD, str(copy), str(args.settle), str(args.recalls),
                                   str(args.queries), str(Path(__file__).resolve().parent)],
                                  check=True, capture_output=True, text=True, env=env)
            load = os.getloadavg()[0]
        finally:
            for p in procs:
                p.terminate()
                p.join()
    out = json.loads(done.stdout.strip().splitlines()[-1])
    out["load"] = load
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("store", type=Path, help="a kept store (copied for every run, never opened itself)")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--settle", type=float, default=6.0)
    ap.add_argument("--recalls", type=int, default=600)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("builds", nargs="+", help="NAME=folder that holds the velmoradb package to import")
    args = ap.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    got: dict[str, list[dict]] = {name: [] for name in builds}
    for r in range(args.rounds):
        for name, folder in builds.items():
            out = run_one(args.store, folder, args)
            got[name].append(out)
            print(f"round {r + 1} {name}: p50 {out['p50_ms']:.2f} ms, CPU {out['cpu_ms']:.2f} ms/recall, "
                  f"written {out['kb_written']:.0f} KB/recall, load {out['load']:.1f} ({out['module']})", flush=True)
    print(f"\n| build | p50 ms | CPU ms per recall, all threads | KB written per recall | load |")
    print("|---|---:|---:|---:|---:|")
    for name, runs in got.items():
        med = {k: float(np.median([o[k] for o in runs])) for k in ("p50_ms", "cpu_ms", "kb_written")}
        loads = [o["load"] for o in runs]
        print(f"| {name} | {med['p50_ms']:.2f} | {med['cpu_ms']:.2f} | {med['kb_written']:.0f} | "
              f"{min(loads):.0f}-{max(loads):.0f} |")


if __name__ == "__main__":
    main()
