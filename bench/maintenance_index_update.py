"""The vector-graph update after a maintenance repair, at store scale, from Python (run by hand).

    HF_HUB_OFFLINE=1 python bench/maintenance_index_update.py STORE [--artifacts 1000]

STORE is a file store, for example the 100,000-memory one `scale_peers.py --keep DIR` leaves
(DIR/ours-100000.db); the script works on a copy. It records `--artifacts` memories and appends a
leaked tool call to their stored text through the SQL pass-through (the write path strips one
given to it), untimed, then times, in one process:
- `repair_tool_call_artifacts(dry_run=False)`: the texts are cut, re-embedded and written back,
  and the graph is brought to the rows by changing only the rewritten vectors;
- `rebuild_vec_index()`: the full build from every row, which the repair ran after its writes
  before (the peer);
- `run_maintenance_cycle(repair_artifacts=True)` after as many artifacts again: the whole cycle.
Each result is checked once (every artifact repaired, the live count of the graph).
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import tempfile
import time
from pathlib import Path

import velmoradb

INVOKE = '\n</text>\n<invoke name="remember">\n<parameter name="x">1</parameter>\n</invoke>'


def add_artifacts(db, count: int, tag: str) -> None:
    rids = db.record_batch([{"text": f"Maintenance note {tag} {k} about the garden hose."} for k in range(count)])
    for rid in rids:
        db._conn.execute("UPDATE memories SET text = text || ? WHERE rid = ?", (INVOKE, rid))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("store")
    ap.add_argument("--artifacts", type=int, default=1000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "copy.db"
        shutil.copy(args.store, path)
        db = velmoradb.VelmoraDB(str(path), embedding_dim=64)
        n = db.stats()["active_memories"]
        add_artifacts(db, args.artifacts, "a")
        print(f"store of {n} memories + {args.artifacts} with an artifact, load {os.getloadavg()[0]:.1f}\n")
        print("| step | seconds |")
        print("|---|---:|")
        t0 = time.perf_counter()
        report = db.repair_tool_call_artifacts(dry_run=False)
        repair_s = time.perf_counter() - t0
        repaired = report["repaired"] if isinstance(report, dict) else json.loads(report)["repaired"]
        assert repaired >= args.artifacts, report["repaired"]
        print(f"| repair_tool_call_artifacts ({repaired} rewritten), graph updated in place | {repair_s:.2f} |")
        t0 = time.perf_counter()
        live = db.rebuild_vec_index()
        print(f"| rebuild_vec_index, the full build from the rows (peer; {live} vectors) | "
              f"{time.perf_counter() - t0:.2f} |")
        add_artifacts(db, args.artifacts, "b")
        t0 = time.perf_counter()
        db.run_maintenance_cycle(repair_artifacts=True)
        print(f"| run_maintenance_cycle(repair_artifacts=True), {args.artifacts} artifacts | "
              f"{time.perf_counter() - t0:.2f} |")
        print(f"\nload {os.getloadavg()[0]:.1f} at the end")
        db.close()


if __name__ == "__main__":
    main()
