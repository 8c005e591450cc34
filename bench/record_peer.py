"""record() one by one on a large store against a raw SQLite peer writing the same rows.

    python bench/record_peer.py STORE [--records 1000]

STORE is a file store built by scale_peers.py (--keep); it gains the records written here, so run
it on a copy. The peer is a fresh SQLite file (WAL, synchronous=NORMAL, temp_store=MEMORY) holding
as many rows as STORE, filled untimed: per record a `docs` row (rid, text, vector blob, created_at),
its FTS5 row (external content, by trigger) and an op-log row (op id, rid, payload, embedding
hash), one transaction each. Both sides get the same texts and vectors (db.embed, untimed). The
two runs alternate in blocks of 100 so that both meet the same drift of a shared machine. Ours
runs at the settings it is given (the defaults unless VELMORADB_DELTA_MAX and the like are set):
a Backpressure refusal is waited out for the delay its message names, inside the timed span, and
counted, so the figure is what a caller of record() meets.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import sqlite3
import sys
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np

import velmoradb

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scale_peers import call_waiting  # noqa: E402


def make_peer(path: Path, rows: int, dim: int):
    conn = sqlite3.connect(str(path), isolation_level=None)
    conn.executescript("""
        PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;
        CREATE TABLE docs (rid TEXT PRIMARY KEY, text TEXT NOT NULL, embedding BLOB NOT NULL, created_at REAL);
        CREATE VIRTUAL TABLE docs_fts USING fts5(text, content='docs', content_rowid='rowid');
        CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN
          INSERT INTO docs_fts(rowid, text) VALUES (new.rowid, new.text);
        END;
        CREATE TABLE oplog (op_id TEXT PRIMARY KEY, rid TEXT, payload TEXT, embedding_hash BLOB, hlc BLOB);
        CREATE INDEX oplog_rid ON oplog(rid);
    """)
    blob = np.zeros(dim, dtype=np.float32).tobytes()
    conn.execute("BEGIN")
    for k in range(rows):
        conn.execute("INSERT INTO docs VALUES (?, ?, ?, ?)", (str(uuid.uuid4()), f"filler text {k}", blob, time.time()))
        conn.execute("INSERT INTO oplog VALUES (?, ?, ?, ?, ?)", (str(uuid.uuid4()), None, "{}", None, None))
    conn.execute("COMMIT")
    return conn


def peer_record(conn, text: str, vec) -> None:
    blob = np.asarray(vec, dtype=np.float32).tobytes()
    rid = str(uuid.uuid4())
    conn.execute("BEGIN")
    conn.execute("INSERT INTO docs VALUES (?, ?, ?, ?)", (rid, text, blob, time.time()))
    conn.execute("INSERT INTO oplog VALUES (?, ?, ?, ?, ?)",
                 (str(uuid.uuid4()), rid, json.dumps({"rid": rid, "text": text}), hashlib.blake2b(blob).digest(),
                  os.urandom(12)))
    conn.execute("COMMIT")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("store")
    ap.add_argument("--records", type=int, default=1000)
    args = ap.parse_args()
    db = velmoradb.VelmoraDB(args.store, embedding_dim=64)
    rows = db.stats()["active_memories"]
    texts = [f"single note {k} about the garden and the {k % 17} tomatoes" for k in range(args.records)]
    vecs = [db.embed(t) for t in texts]
    with tempfile.TemporaryDirectory() as tmp:
        peer = make_peer(Path(tmp) / "peer.db", rows, 64)
        ours_s = peer_s = slept = 0.0
        refusals = 0
        for first in range(0, args.records, 100):
            block = range(first, min(first + 100, args.records))
            t0 = time.perf_counter()
            for k in block:
                r, z = call_waiting(lambda: db.record(texts[k], embedding=vecs[k]))
                refusals += r
                slept += z
            t1 = time.perf_counter()
            for k in block:
                peer_record(peer, texts[k], vecs[k])
            t2 = time.perf_counter()
            ours_s += t1 - t0
            peer_s += t2 - t1
        peer.close()
    db.close()
    n = args.records
    delta = os.environ.get("VELMORADB_DELTA_MAX", "default")
    print(f"| record() one by one at {rows:,} (delta max {delta}) | ours rec/s | refusals | slept | raw SQLite rec/s "
          f"| ours / raw |")
    print("|---|---:|---:|---:|---:|---:|")
    print(f"| {n} records, load {os.getloadavg()[0]:.1f} | {n / ours_s:,.0f} | {refusals} | "
          f"{100 * slept / ours_s:.0f}% | {n / peer_s:,.0f} | {peer_s / ours_s:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
