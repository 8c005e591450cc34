"""Replication sync rate, run by hand (not a test).

Untimed setup: a file store holding TOTAL records (each with its own vector, so no embedding
cost), written with record_batch. Timed: pulling all of its ops into an empty file store in
batches of BATCH (extract_ops_since, apply_ops, set_peer_watermark per batch): ops applied per
second and the whole catch-up time; then 1,000 new records on the source and the incremental
sync of their ops into the caught-up store. The peer, side by side in the same script: writing
the same TOTAL records locally with record_batch into another empty file store, so the ratio
says what applying a peer's op costs against writing the record here. Checked once: both
stores end with the same op ids.

    python bench/replication_sync.py [TOTAL] [BATCH] [DIM]
"""
from __future__ import annotations

import os
import random
import sys
import tempfile
import time
from pathlib import Path

from velmoradb import Backpressure, VelmoraDB


def write(db, first: int, count: int, dim: int, batch: int = 250) -> None:
    """record_batch in parts the vector delta takes, retrying a part refused with Backpressure."""
    rng = random.Random(first)
    for start in range(first, first + count, batch):
        items = [{"text": f"note {k} about item {k % 97}", "embedding": [rng.uniform(-1, 1) for _ in range(dim)]}
                 for k in range(start, min(start + batch, first + count))]
        while True:
            try:
                db.record_batch(items)
                break
            except Backpressure:
                time.sleep(0.01)


def sync(to, frm, batch: int) -> int:
    applied = 0
    while True:
        mark = to.get_peer_watermark(frm.actor_id) or {}
        ops = frm.extract_ops_since(mark.get("hlc"), mark.get("op_id"), to.actor_id, batch)
        if not ops:
            return applied
        applied += to.apply_ops(ops)["ops_applied"]
        to.set_peer_watermark(frm.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])


def op_ids(db) -> list[str]:
    return sorted(op["op_id"] for op in db.extract_ops_since(limit=2**62))


def main() -> None:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    dim = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    with tempfile.TemporaryDirectory() as tmp:
        source = VelmoraDB(str(Path(tmp) / "source.db"), embedding_dim=dim)
        write(source, 0, total, dim)
        target = VelmoraDB(str(Path(tmp) / "target.db"), embedding_dim=dim)
        local = VelmoraDB(str(Path(tmp) / "local.db"), embedding_dim=dim)

        start = time.perf_counter()
        applied = sync(target, source, batch)
        catch_up = time.perf_counter() - start

        start = time.perf_counter()
        write(local, 0, total, dim)
        local_write = time.perf_counter() - start

        write(source, total, 1000, dim)
        start = time.perf_counter()
        incremental = sync(target, source, batch)
        incremental_s = time.perf_counter() - start

        assert op_ids(source) == op_ids(target), "the stores hold different ops"
        for db in (source, target, local):
            db.close()
    print(f"load average {os.getloadavg()[0]:.1f}; {total} records, dim {dim}, batches of {batch}")
    print(f"catch-up: {applied} ops in {catch_up:.2f} s = {applied / catch_up:.0f} ops/s applied")
    print(f"peer, record_batch of the same records here: {local_write:.2f} s = {total / local_write:.0f} records/s")
    print(f"apply / local write time: {catch_up / local_write:.2f}")
    print(f"incremental: {incremental} ops into a store of {total} in {incremental_s:.3f} s")


if __name__ == "__main__":
    main()
