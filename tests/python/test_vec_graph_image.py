"""A reopened store answers from the vector graph its close stored: the same recalls as before
the close and as a graph rebuilt from the rows, on plain and encrypted stores."""

import random
import sqlite3

import pytest

from velmoradb import VelmoraDB

DIM = 16
KEY = bytes(range(32))


def vec(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def ranked(db, queries):
    # The rids in rank order: scores carry a recency term that moves with the clock.
    return [[r["rid"] for r in db.recall(query_embedding=q, top_k=8, skip_reinforce=True)] for q in queries]


def open_store(path, encrypted):
    return VelmoraDB(str(path), embedding_dim=DIM, encryption_key=KEY) if encrypted else VelmoraDB(str(path),
                                                                                               embedding_dim=DIM)


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_reopen_answers_as_before_and_as_a_rebuilt_graph(tmp_path, encrypted):
    rng = random.Random(4)
    path = tmp_path / "store.db"
    db = open_store(path, encrypted)
    db.record_batch([{"text": f"note {i}", "embedding": vec(rng)} for i in range(200)])
    forgotten = db.record("to be forgotten", embedding=vec(rng))
    db.forget(forgotten)
    queries = [vec(rng) for _ in range(12)]
    before = ranked(db, queries)
    db.close()

    db = open_store(path, encrypted)
    assert ranked(db, queries) == before
    db.close()
    with sqlite3.connect(path) as conn:
        assert conn.execute("SELECT COUNT(*) FROM vec_graph_image").fetchone()[0] > 0
        conn.execute("DELETE FROM vec_graph_image")
    db = open_store(path, encrypted)  # no image: the graph is built from the rows
    assert ranked(db, queries) == before
    assert forgotten not in {rid for hits in before for rid in hits}
    db.close()
