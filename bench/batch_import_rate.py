"""Sustained record_batch rate, run by hand (not a test).

Back-to-back batches of B records (1000 by default; each with its own vector, so no embedding
cost is measured) into a file store at the default settings. Every record gets a vector of its
own, drawn before its batch and outside the timed span: reusing one batch's vectors would make a
large import a graph of exact duplicates, whose groups the connectivity repair must relink. The batch route folds the vector
delta itself when it has no room, so no refusal is expected; one would be retried after the
delay its message names and counted. Reported: records per second over the whole import, the
number of refusals, the share of the wall time spent sleeping in retries, and the caller's own
thread CPU per record (time.thread_time over the calls: the write path, not the fold beside it).

    python bench/batch_import_rate.py [TOTAL] [BATCH] [DIM] [RETRY_MS]

RETRY_MS, when given, replaces a refusal's own delay (the store's hint is 50 ms).
"""
from __future__ import annotations

import re
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from velmoradb import Backpressure, VelmoraDB


def import_all(db, total: int, batch: int, dim: int, retry_ms: int) -> tuple[float, int, float, float]:
    rng = np.random.default_rng(7)
    refusals = 0
    slept = 0.0
    wall = 0.0
    cpu = 0.0
    for first in range(0, total, batch):
        count = min(batch, total - first)
        vectors = rng.uniform(-1, 1, (count, dim)).astype(np.float32).tolist()
        items = [{"text": f"imported note {first + k} about item {k}", "embedding": vectors[k]} for k in range(count)]
        start = time.perf_counter()
        start_cpu = time.thread_time()
        while True:
            try:
                db.record_batch(items)
                break
            except Backpressure as exc:
                refusals += 1
                m = re.search(r"retry after (\d+)ms", str(exc))
                pause = retry_ms / 1000 if retry_ms else (int(m.group(1)) / 1000 if m else 0.05)
                time.sleep(pause)
                slept += pause
        wall += time.perf_counter() - start
        cpu += time.thread_time() - start_cpu
    return wall, refusals, slept, cpu


def main() -> None:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    dim = int(sys.argv[3]) if len(sys.argv) > 3 else 384
    retry_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    with tempfile.TemporaryDirectory() as tmp:
        db = VelmoraDB(str(Path(tmp) / "import.db"), embedding_dim=dim)
        wall, refusals, slept, cpu = import_all(db, total, batch, dim, retry_ms)
        db.close()
    delay = f"{retry_ms} ms" if retry_ms else "the hinted delay"
    print(f"{total} records in batches of {batch} (dim {dim}, retry after {delay}): {total / wall:.0f} records/s, "
          f"{refusals} refusals, {100 * slept / wall:.0f}% of {wall:.1f}s sleeping in retries, "
          f"caller's thread {1e6 * cpu / total:.0f} us CPU per record")


if __name__ == "__main__":
    main()
