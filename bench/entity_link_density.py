"""Entity mention links per memory on real prose, run by hand (not a test).

Memories are the first N distinct sentences of CPython's bundled documentation topics
(pydoc_data.topics), split as bench/recall_corpus.py splits them, recorded in batches
into an in-memory 64-dimension store (the built-in model embeds them). Reported: memories,
entities, memory_entities rows and rows per memory, and the names linked to the most memories.

    python bench/entity_link_density.py [N]
"""
from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from recall_corpus import add_sentences  # noqa: E402

from velmoradb import VelmoraDB  # noqa: E402


def topic_sentences(n: int) -> list[str]:
    import pydoc_data.topics as topics
    seen: set[str] = set()
    out: list[str] = []
    for text in topics.topics.values():
        add_sentences(text, seen, out)
    return out[:n]


def rows(db, statement):
    conn = db._conn
    got = conn.execute(statement).fetchall()
    del conn
    return got


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    texts = topic_sentences(n)
    db = VelmoraDB(":memory:", embedding_dim=64)
    for first in range(0, len(texts), 200):
        batch = [{"text": t} for t in texts[first:first + 200]]
        while True:
            try:
                db.record_batch(batch)
                break
            except Exception as exc:  # Backpressure: the compactor frees the delta shortly
                if type(exc).__name__ != "Backpressure":
                    raise
                time.sleep(0.05)
    memories = rows(db, "SELECT COUNT(*) AS n FROM memories")[0]["n"]
    entities = rows(db, "SELECT COUNT(*) AS n FROM entities")[0]["n"]
    links = rows(db, "SELECT COUNT(*) AS n FROM memory_entities")[0]["n"]
    top = rows(db, "SELECT entity_name, COUNT(*) AS n FROM memory_entities GROUP BY entity_name "
                   "ORDER BY n DESC LIMIT 15")
    print(f"memories {memories}  entities {entities}  memory_entities {links}  "
          f"links per memory {links / max(memories, 1):.2f}")
    print("most linked:", ", ".join(f"{r['entity_name']} {r['n']}" for r in top))
    db.close()


if __name__ == "__main__":
    main()
