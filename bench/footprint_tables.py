"""Where a store's bytes go: each table and index's share of the file, per memory, by dbstat.

    python bench/footprint_tables.py STORE [--top 25]

STORE is a file store (for instance one kept by scale_peers.py --keep). It is opened read-only
through Python's own sqlite3 (built with the dbstat table); the engine is not involved, so the
figures are what the file holds, free pages included. Per memory divides by the store's count of
`memories` rows.
"""
from __future__ import annotations

import argparse
import sqlite3
import sys


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("store")
    ap.add_argument("--top", type=int, default=25, help="rows to print, largest first")
    args = ap.parse_args()
    conn = sqlite3.connect(f"file:{args.store}?mode=ro", uri=True)
    memories = conn.execute("SELECT count(*) FROM memories").fetchone()[0]
    page_size = conn.execute("PRAGMA page_size").fetchone()[0]
    page_count = conn.execute("PRAGMA page_count").fetchone()[0]
    free = conn.execute("PRAGMA freelist_count").fetchone()[0]
    owners = dict(conn.execute("SELECT name, tbl_name FROM sqlite_schema WHERE type IN ('table', 'index')"))
    rows = conn.execute("SELECT name, sum(pgsize), sum(payload), count(*) FROM dbstat GROUP BY name "
                        "ORDER BY sum(pgsize) DESC").fetchall()
    total = page_size * page_count
    print(f"| {args.store}: {memories:,} memories, {total / 1e6:,.1f} MB, {total / max(1, memories):,.0f} "
          f"bytes per memory | of table | bytes per memory | payload per memory | share |")
    print("|---|---|---:|---:|---:|")
    for name, size, payload, _ in rows[:args.top]:
        table = owners.get(name, name)
        print(f"| {name} | {table if table != name else ''} | {size / max(1, memories):,.0f} | "
              f"{payload / max(1, memories):,.0f} | {100 * size / total:.1f}% |")
    rest = sum(size for _, size, _, _ in rows[args.top:])
    if rest:
        print(f"| {len(rows) - args.top} others | | {rest / max(1, memories):,.0f} | | {100 * rest / total:.1f}% |")
    print(f"| free pages | | {free * page_size / max(1, memories):,.0f} | | {100 * free * page_size / total:.1f}% |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
