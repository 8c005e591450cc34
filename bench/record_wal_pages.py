"""Which pages a record() one per call writes: WAL frames per record, by table and index.

    python bench/record_wal_pages.py [--base 50000] [--records 300] [--store STORE] [--named]

Without --store a file store of BASE memories is built first (record_batch of 1,000, random
vectors, record_peer.py's texts); with --store a copy of STORE is used. Then RECORDS records are
written one per call (with --named, texts whose people and places recur, so most of their
entities are known), the materializer is let drain them, and every WAL frame appended meanwhile
is read from the WAL file itself: each frame header names its page and whether it ends a commit,
and dbstat names the b-tree each page belongs to. A read transaction held open for the whole run
(on a frame of its own, written first) keeps the checkpoints from restarting the WAL, so every
frame of the run is still there to count. The same records are then written by a raw SQLite
peer (record_peer.py's writer: a row, its FTS5 row and one op-log row per record, one
transaction each), counted the same way.

Reported: frames and commits per record, then per kind of commit (the record's own, the one that
writes the namespace importance statistics; the background ones after it, the materializer's)
the frames each b-tree got. Two SQLite libraries never hold the file at once in one process: the
held reader runs in a child process, and the pages are named once the engine has closed.
"""
from __future__ import annotations

import argparse
import collections
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velmoradb

sys.path.insert(0, str(Path(__file__).resolve().parent))
from record_peer import make_peer, peer_record  # noqa: E402


PEOPLE = ["Alice", "Bob", "Carol", "Dmitri", "Erin", "Farah", "Goran", "Hana"]
PLACES = ["Paris", "Berlin", "Lisbon", "Oslo", "Vienna", "Prague", "Madrid", "Dublin"]


def note(k: int) -> str:
    return f"single note {k} about the garden and the {k % 17} tomatoes"


def named_note(k: int) -> str:
    """A text naming people and places that recur across the store, as notes about one's own
    circle do: most of its entities are known already."""
    return (f"{PEOPLE[k % 8]} met {PEOPLE[(k // 8) % 8]} in {PLACES[(k // 3) % 8]} to talk about the garden "
            f"and the tomatoes")


# The reader that keeps the WAL from restarting runs in a process of its own: two SQLite
# libraries in one process (the engine's and Python's) lose each other's file locks.
HOLDER = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("CREATE TABLE IF NOT EXISTS bench_wal_marker (x)")
conn.execute("INSERT INTO bench_wal_marker VALUES (1)")
conn.execute("BEGIN")
conn.execute("SELECT count(*) FROM bench_wal_marker").fetchone()
print("ready", flush=True)
sys.stdin.readline()
conn.execute("COMMIT")
"""


def wal_frames(wal: Path) -> list[tuple[int, int]]:
    """(page number, commit size) of every frame of the WAL's current generation."""
    data = wal.read_bytes()
    if len(data) < 32:
        return []
    page_size = struct.unpack(">I", data[8:12])[0]
    salts = data[16:24]
    out = []
    pos = 32
    while pos + 24 + page_size <= len(data):
        pgno, commit = struct.unpack(">II", data[pos:pos + 8])
        if data[pos + 8:pos + 16] != salts:
            break
        out.append((pgno, commit))
        pos += 24 + page_size
    return out


def page_owners(db_path: Path) -> dict[int, str]:
    conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    owners = {pageno: name for name, pageno in conn.execute("SELECT name, pageno FROM dbstat")}
    conn.close()
    return owners


def wait_drained(db, timeout: float = 120.0) -> None:
    end = time.time() + timeout
    while time.time() < end:
        if next(iter(db._conn.execute("SELECT count(*) FROM oplog WHERE applied = 0").fetchone().values())) == 0:
            break
        time.sleep(0.2)


def build_store(path: Path, base: int, dim: int) -> None:
    db = velmoradb.VelmoraDB(str(path), embedding_dim=dim)
    rng = np.random.default_rng(7)
    for first in range(0, base, 1000):
        items = [{"text": note(first + k), "embedding": rng.standard_normal(dim).astype(np.float32).tolist()}
                 for k in range(min(1000, base - first))]
        while True:
            try:
                db.record_batch(items)
                break
            except velmoradb.Backpressure:
                time.sleep(0.1)
    wait_drained(db, timeout=600)
    db.close()


def measure(db_path: Path, write, records: int, drained) -> list[tuple[int, int]]:
    """Frames the writes append."""
    wal = Path(str(db_path) + "-wal")
    hold = subprocess.Popen([sys.executable, "-c", HOLDER, str(db_path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert hold.stdout.readline().strip() == "ready"
    before = len(wal_frames(wal))
    for k in range(records):
        write(k)
    drained()
    frames = wal_frames(wal)[before:]
    hold.communicate("done\n")
    return frames


def transactions(frames: list[tuple[int, int]]) -> list[list[int]]:
    """The pages of each committed transaction, in log order."""
    out, pages = [], []
    for pgno, commit in frames:
        pages.append(pgno)
        if commit:
            out.append(pages)
            pages = []
    return out


def report(label: str, frames: list[tuple[int, int]], owners: dict[int, str], records: int, own: str) -> None:
    """`own` names a b-tree only the record's own commit writes; the other commits are the
    background work that follows it."""
    txns = transactions(frames)
    kinds = {"record commit": [t for t in txns if any(owners.get(p) == own for p in t)]}
    kinds["other commits"] = [t for t in txns if not any(owners.get(p) == own for p in t)]
    print(f"\n{label}: {len(frames) / records:.1f} WAL frames per record, {len(txns) / records:.2f} commits per record")
    for kind, group in kinds.items():
        if not group:
            continue
        n = sum(len(t) for t in group)
        by = collections.Counter(owners.get(p, "(freed or new since)") for t in group for p in t)
        print(f"\n{kind}: {len(group)} ({len(group) / records:.2f} per record), {n / len(group):.1f} frames each")
        print("| b-tree | frames per commit |")
        print("|---|---:|")
        for name, c in by.most_common():
            print(f"| {name} | {c / len(group):.2f} |")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, default=50000)
    ap.add_argument("--records", type=int, default=300)
    ap.add_argument("--store")
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--named", action="store_true", help="texts whose entities recur (named_note)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        path = Path(tmp) / "ours.db"
        if args.store:
            shutil.copyfile(args.store, path)
        else:
            build_store(path, args.base, args.dim)
        db = velmoradb.VelmoraDB(str(path), embedding_dim=args.dim)
        rows = db.stats()["active_memories"]
        wait_drained(db)
        texts = [(named_note if args.named else note)(10_000_000 + k) for k in range(args.records)]
        vecs = [db.embed(t) for t in texts]

        def ours(k: int) -> None:
            while True:
                try:
                    db.record(texts[k], embedding=vecs[k])
                    return
                except velmoradb.Backpressure:
                    time.sleep(0.05)

        def drained() -> None:
            wait_drained(db)
            time.sleep(0.5)

        frames = measure(path, ours, args.records, drained)
        db.close()
        owners = page_owners(path)
        report(f"ours at {rows:,} memories (load {os.getloadavg()[0]:.1f})", frames, owners, args.records,
               "namespace_importance_stats")

        peer_path = Path(tmp) / "peer.db"
        peer = make_peer(peer_path, rows, args.dim)
        frames = measure(peer_path, lambda k: peer_record(peer, texts[k], vecs[k]), args.records, lambda: None)
        peer.close()
        owners = page_owners(peer_path)
        report(f"raw SQLite peer at {rows:,} rows", frames, owners, args.records, "docs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
