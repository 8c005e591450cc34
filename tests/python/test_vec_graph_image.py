"""A reopened store answers from the vector graph its close stored: the same recalls as before
the close and as a graph rebuilt from the rows, on plain and encrypted stores."""

import random
import struct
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


def blob_literal(data):
    # `_conn` binds no bytes: a blob goes into the SQL as a literal.
    return f"x'{data.hex()}'"


def blob(v):
    return blob_literal(struct.pack(f"<{len(v)}f", *v))


@pytest.mark.parametrize("change", ["corrected", "deleted", "added", "foreign_image"])
def test_a_change_through_conn_is_caught_by_the_next_open(tmp_path, change):
    # The first open after a close checks the stored image and stamps it, the second takes it by
    # its stamp; SQL through `_conn` during the third changes what the image stands for, and the
    # open after it must answer from the rows as they are, as a graph built from them does.
    rng = random.Random(9)
    path = tmp_path / "store.db"
    db = VelmoraDB(str(path), embedding_dim=DIM)
    vectors = [vec(rng) for _ in range(150)]
    rids = db.record_batch([{"text": f"note {i}", "embedding": v} for i, v in enumerate(vectors)])
    db.close()
    for _ in range(2):
        VelmoraDB(str(path), embedding_dim=DIM).close()

    new_vec = vec(rng)
    db = VelmoraDB(str(path), embedding_dim=DIM)
    conn = db._conn
    if change == "corrected":
        conn.execute(f"UPDATE memories SET embedding = {blob(new_vec)} WHERE rid = ?", (rids[5],))
        target = rids[5]
    elif change == "deleted":
        conn.execute("DELETE FROM memories WHERE rid = ?", (rids[5],))
        target = None
    elif change == "added":
        target = "0190aaaa-0000-7000-8000-000000000001"
        conn.execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) "
                     f"VALUES (?, 'added around the engine', {blob(new_vec)}, 1.0, 1.0, 1.0)", (target,))
    else:
        other = VelmoraDB(str(tmp_path / "other.db"), embedding_dim=DIM)
        other.record_batch([{"text": f"other {i}", "embedding": vec(rng)} for i in range(150)])
        other.close()
        with sqlite3.connect(tmp_path / "other.db") as src:
            parts = src.execute("SELECT part, body FROM vec_graph_image ORDER BY part").fetchall()
        assert parts
        conn.execute("DELETE FROM vec_graph_image")
        for part, body in parts:
            conn.execute(f"INSERT INTO vec_graph_image (part, body) VALUES (?, {blob_literal(body)})", (part,))
        target = rids[5]
        new_vec = vectors[5]
    del conn
    db.close()

    queries = [vec(rng) for _ in range(12)]
    db = VelmoraDB(str(path), embedding_dim=DIM)
    if target is not None:
        top = db.recall(query_embedding=new_vec, top_k=1, skip_reinforce=True)
        assert [r["rid"] for r in top] == [target]
    after = ranked(db, queries)
    if change == "deleted":
        assert rids[5] not in {rid for hits in after for rid in hits}
    db.close()
    with sqlite3.connect(path) as raw:
        raw.execute("DELETE FROM vec_graph_image")
    db = VelmoraDB(str(path), embedding_dim=DIM)  # no image: the graph is built from the rows
    assert ranked(db, queries) == after
    db.close()
