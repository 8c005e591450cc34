"""Replication sync rate, run by hand (not a test).

Untimed setup: a file store holding TOTAL records (each with its own vector, so no embedding
cost at the source), written with record_batch. Timed: pulling all of its ops into an empty file
store in batches of BATCH (extract_ops_since, then apply_ops told the peer and the watermark,
which stores the next one), as the README's loop does: ops applied per second and the whole
catch-up time; then 1,000 new records on the source and the incremental sync of their ops into
the caught-up store. The receiver embeds every received record with its own model. The peer,
side by side in the same script: writing the same TOTAL records locally with record_batch into
another empty file store, so the ratio says what applying a peer's op costs against writing the
record here. Then resident memory: every op of the source applied in one batch into a third
empty store, the peak resident size over the call set beside the size before it. Checked once:
the stores end with the same op ids. The load average is printed with each number, and the
calling thread's own CPU time beside each timed sync and write (time.thread_time), which a busy
machine changes less than the wall time: the apply's serial work is on that thread.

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


def apply(to, frm, ops, mark) -> int:
    """apply_ops told the peer and the watermark; a build from before apply_ops took them (run
    for the before/after table) applies the batch and then stores the watermark itself."""
    try:
        return to.apply_ops(ops, peer=frm.actor_id, since=mark or None)["ops_applied"]
    except TypeError:
        applied = to.apply_ops(ops)["ops_applied"]
        to.set_peer_watermark(frm.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])
        return applied


def sync(to, frm, batch: int) -> int:
    applied = 0
    while True:
        mark = to.get_peer_watermark(frm.actor_id) or {}
        ops = frm.extract_ops_since(mark.get("hlc"), mark.get("op_id"), to.actor_id, batch)
        if not ops:
            return applied
        applied += apply(to, frm, ops, mark)


def rss_kib(field: str) -> int:
    """VmRSS (now) or VmHWM (the peak since the last reset) of this process, in KiB."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak_rss() -> None:
    Path("/proc/self/clear_refs").write_text("5")


def load() -> str:
    return f"load {os.getloadavg()[0]:.1f}"


def op_ids(db, origin: str) -> list[str]:
    """The ids of the ops that arose at `origin` (a receiver adds ops of its own: its extraction)."""
    return sorted(op["op_id"] for op in db.extract_ops_since(limit=2**62) if op["origin_actor"] == origin)


def main() -> None:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    dim = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    with tempfile.TemporaryDirectory() as tmp:
        source = VelmoraDB(str(Path(tmp) / "source.db"), embedding_dim=dim)
        write(source, 0, total, dim)
        target = VelmoraDB(str(Path(tmp) / "target.db"), embedding_dim=dim)
        local = VelmoraDB(str(Path(tmp) / "local.db"), embedding_dim=dim)

        start_load = load()
        start, start_cpu = time.perf_counter(), time.thread_time()
        applied = sync(target, source, batch)
        catch_up, catch_up_cpu = time.perf_counter() - start, time.thread_time() - start_cpu
        catch_up_load = f"{start_load} -> {load()}"

        start_load = load()
        start, start_cpu = time.perf_counter(), time.thread_time()
        write(local, 0, total, dim)
        local_write, local_cpu = time.perf_counter() - start, time.thread_time() - start_cpu
        local_load = f"{start_load} -> {load()}"

        write(source, total, 1000, dim)
        start_load = load()
        start, start_cpu = time.perf_counter(), time.thread_time()
        incremental = sync(target, source, batch)
        incremental_s, incremental_cpu = time.perf_counter() - start, time.thread_time() - start_cpu
        incremental_load = f"{start_load} -> {load()}"

        whole = VelmoraDB(str(Path(tmp) / "whole.db"), embedding_dim=dim)
        every = source.extract_ops_since(exclude_actor=whole.actor_id, limit=2**62)
        before_kib = rss_kib("VmRSS")
        reset_peak_rss()
        start_load = load()
        start = time.perf_counter()
        whole_applied = apply(whole, source, every, None)
        whole_s = time.perf_counter() - start
        peak_kib = rss_kib("VmHWM")
        after_kib = rss_kib("VmRSS")
        whole_load = f"{start_load} -> {load()}"
        del every

        want = op_ids(source, source.actor_id)
        assert want == op_ids(target, source.actor_id) == op_ids(whole, source.actor_id), "the stores differ"
        for db in (source, target, local, whole):
            db.close()
    print(f"{total} records, dim {dim}, batches of {batch}")
    print(f"catch-up ({catch_up_load}): {applied} ops in {catch_up:.2f} s = {applied / catch_up:.0f} ops/s applied; "
          f"calling thread on a CPU {catch_up_cpu:.2f} s = {1e6 * catch_up_cpu / applied:.0f} us per op")
    print(f"peer, record_batch of the same records here ({local_load}): {local_write:.2f} s = "
          f"{total / local_write:.0f} records/s; calling thread on a CPU {local_cpu:.2f} s")
    print(f"apply / local write time: {catch_up / local_write:.2f}")
    print(f"incremental ({incremental_load}): {incremental} ops into a store of {total} in {incremental_s:.3f} s; "
          f"calling thread on a CPU {incremental_cpu:.3f} s")
    print(f"one batch of {whole_applied} ops into an empty store ({whole_load}) in {whole_s:.2f} s: resident "
          f"{before_kib / 1024:.0f} MiB before, peak {peak_kib / 1024:.0f} MiB during "
          f"(+{(peak_kib - before_kib) / 1024:.0f} MiB), {after_kib / 1024:.0f} MiB after")


if __name__ == "__main__":
    main()
