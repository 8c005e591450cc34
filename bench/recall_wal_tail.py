"""Full recall's latency tail against the write-ahead log's checkpoints.

    HF_HUB_OFFLINE=1 python bench/recall_wal_tail.py [--memories 10000] [--queries 300]
        [--store existing.db] [--rounds 1]

A file store of real sentences (bench/recall_corpus.py) is filled through record_batch; once the
vector index holds every record, each query runs one full recall (reinforcement on) and the WAL
header's checkpoint sequence number is read before and after it. A changed number means the log
restarted during that recall's writes: the log had been copied back by a checkpoint just before
(the checkpoint thread's pass, or, with SQLite's own automatic checkpoint, the commit before). Printed: p50/p95 of all recalls and of those away from a restart, how many restarted the log and
their latencies, and the
WAL frames one full recall writes (measured on a truncated log).

--store copies an existing 64-dimension store (one without a live log) into the temporary
folder and runs on the copy instead of building one; --rounds runs every query that many
times (the first round's cold reads included).
"""
from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time

import recall_corpus
import velmoradb


def wal_sequence(path: str) -> int:
    with open(path + "-wal", "rb") as f:
        header = f.read(32)
    return int.from_bytes(header[12:16], "big") if len(header) == 32 else -1


def pct(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memories", type=int, default=10000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--store", default=None, help="an existing store to copy instead of building one")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    texts = [] if args.store else recall_corpus.sentences(args.memories)
    queries = [q for _, q, _ in recall_corpus.query_pairs()][: args.queries]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "store.db")
        if args.store:
            shutil.copyfile(args.store, path)
        db = velmoradb.VelmoraDB(path, embedding_dim=64)
        if args.store:
            texts = [None] * db.stats()["vec_index_entries"]
        for start in range(0, len(texts) if not args.store else 0, 256):
            rows = [{"text": t} for t in texts[start:start + 256]]
            while True:
                try:
                    db.record_batch(rows)
                    break
                except velmoradb.Backpressure:  # the delta is full until the compactor folds it
                    time.sleep(0.05)
        while db.stats()["vec_index_entries"] < len(texts):
            time.sleep(0.1)
        time.sleep(2.0)  # let the materializer settle

        # The truncating checkpoint goes through the store's own connection: a second SQLite
        # library in this process (the stdlib's) would not share the engine's file locks.
        frames = []
        for q in queries[:5]:
            db._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            db.recall(query=q, top_k=10)
            frames.append((os.path.getsize(path + "-wal") - 32) // (4096 + 24))

        times, restarts = [], []
        for idx, q in enumerate(queries * args.rounds):
            before = wal_sequence(path)
            t0 = time.perf_counter()
            db.recall(query=q, top_k=10)
            times.append((time.perf_counter() - t0) * 1000.0)
            if wal_sequence(path) != before:
                restarts.append(idx)
        db.close()
    # The log restarts at the first write after a checkpoint completed: with SQLite's own
    # checkpoint (in the commit that crosses the threshold) that is the same recall or the next
    # one, so a restart marks its recall and the one before it; with the checkpoint thread the
    # restart only shows when its pass ended.
    near = {j for idx in restarts for j in (idx - 1, idx) if j >= 0}
    restarted = [times[idx] for idx in restarts]
    quiet = [t for idx, t in enumerate(times) if idx not in near]
    print(f"{len(texts)} memories, {len(times)} full recalls, load {os.getloadavg()[0]:.1f}")
    print(f"WAL frames per full recall: {frames}")
    print(f"all: p50 {pct(times, 0.5):.2f} ms, p95 {pct(times, 0.95):.2f} ms")
    print(f"without the recalls at a restart and just before one: p50 {pct(quiet, 0.5):.2f} ms, p95 {pct(quiet, 0.95):.2f} ms")
    print(f"recalls that restarted the log: {len(restarted)}; their ms: {sorted(round(t, 1) for t in restarted)}")


if __name__ == "__main__":
    main()
