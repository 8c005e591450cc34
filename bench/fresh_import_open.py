"""The first open after a fresh import against a later open, run by hand (not a test).

Imports N sentences of the scale corpus (`scale_peers.texts_for`, the built-in model's vectors,
cached beside the store as STORE.vecs.npy) by `record_batch` of 1,000 into a new store, closes
it, then opens it in fresh processes: the first open after the import (it finds the image the
close stored) and `--later` opens after it. Each open answers one recall by text and is closed;
printed per process: the open, the recall, the close and how much write-ahead log the open left
before its close. Another build's module is measured by putting its package first on
`PYTHONPATH`; run the two alternately.

    python bench/fresh_import_open.py STORE --size 100000 [--later 2] [--keep]

A store over 300,000 memories is a run for the machine-wide lock (`flock /work/locks/big`).
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

OPEN_ONCE = r"""
import os, sys, time
import velmoradb
path = sys.argv[1]
wal = lambda: os.path.getsize(path + "-wal") if os.path.exists(path + "-wal") else 0
t0 = time.perf_counter()
db = velmoradb.VelmoraDB(path, embedding_dim=64)
t1 = time.perf_counter()
db.recall("how to compute eigenvalues of a matrix", top_k=10)
t2 = time.perf_counter()
left = wal()
db.close()
t3 = time.perf_counter()
print(f"{t1 - t0:.2f} {t2 - t1:.3f} {t3 - t2:.2f} {left / 1e6:.1f}")
"""


def vectors_for(texts: list[str], cache: Path) -> list[list[float]]:
    if cache.exists():
        vecs = np.load(cache)
        if len(vecs) == len(texts):
            return vecs.tolist()
    import velmoradb

    embedder = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
    vecs = np.asarray([embedder.embed(t) for t in texts], dtype=np.float32)
    np.save(cache, vecs)
    return vecs.tolist()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("store")
    ap.add_argument("--size", type=int, default=100000)
    ap.add_argument("--later", type=int, default=2)
    ap.add_argument("--keep", action="store_true", help="keep the store afterwards")
    args = ap.parse_args()
    import scale_peers

    path = Path(args.store)
    for leftover in path.parent.glob(path.name + "*"):
        if not leftover.name.endswith(".vecs.npy"):
            leftover.unlink()
    texts = scale_peers.texts_for(args.size)
    vecs = vectors_for(texts, path.with_name(path.name + ".vecs.npy"))
    wall, refusals, _, db = scale_peers.import_ours(path, texts, vecs, 1000)
    t0 = time.perf_counter()
    db.close()
    print(f"import of {args.size}: {args.size / wall:,.0f} records/s, {refusals} refusals, close "
          f"{time.perf_counter() - t0:.2f} s, load {os.getloadavg()[0]:.1f}", flush=True)
    for label in ["first open after the import"] + ["later open"] * args.later:
        out = subprocess.run([sys.executable, "-c", OPEN_ONCE, str(path)], check=True, capture_output=True, text=True)
        opened, recall, closed, wal_mb = out.stdout.split()
        print(f"{label}: open {opened} s, first recall {recall} s, close {closed} s, log before the close "
              f"{wal_mb} MB, load {os.getloadavg()[0]:.1f}", flush=True)
    if not args.keep:
        for leftover in path.parent.glob(path.name + "*"):
            if not leftover.name.endswith(".vecs.npy"):
                leftover.unlink()


if __name__ == "__main__":
    main()
