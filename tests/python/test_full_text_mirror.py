"""The full-text lane's keyword matches follow every change of the memory texts (records,
forgets, texts changed through the pass-through connection, rolled-back changes) and survive a
reopen, whichever of its two sources (FTS5 itself or the engine's in-memory mirror of it, built
in the background after open) answers."""

from velmoradb import VelmoraDB

from store_support import sql


def far_vec(dim=8):
    # Far from the query vector, so a memory is only ever found through its words.
    v = [0.0] * dim
    v[2] = 1.0
    return v


QUERY_VEC = [1.0] + [0.0] * 7


def keyword_hits(db, word):
    got = db.recall(word, query_embedding=QUERY_VEC, top_k=20, skip_reinforce=True)
    return sorted(r["text"] for r in got if "keyword_match" in r["why_retrieved"])


def test_keyword_matches_follow_the_texts(tmp_path):
    path = str(tmp_path / "store.db")
    db = VelmoraDB(path, embedding_dim=8)
    rids = {t: db.record(t, embedding=far_vec()) for t in
            ["zebra crossing at noon", "the Zebra café", "river walk", "Café au lait with a zebra"]}
    assert keyword_hits(db, "zebra") == ["Café au lait with a zebra", "the Zebra café", "zebra crossing at noon"]
    assert keyword_hits(db, "CAFE") == ["Café au lait with a zebra", "the Zebra café"]

    db.forget(rids["the Zebra café"])
    sql(db, "UPDATE memories SET text = 'river crossing' WHERE rid = ?", [rids["zebra crossing at noon"]])
    conn = db._conn
    conn.executescript("BEGIN; UPDATE memories SET text = 'zebra zebra' WHERE text = 'river walk'; ROLLBACK;")
    del conn
    assert keyword_hits(db, "zebra") == ["Café au lait with a zebra"]
    assert keyword_hits(db, "river") == ["river crossing", "river walk"]
    db.close()

    again = VelmoraDB(path, embedding_dim=8)
    assert keyword_hits(again, "zebra") == ["Café au lait with a zebra"]
    again.record("a zebra again", embedding=far_vec())
    assert keyword_hits(again, "zebra") == ["Café au lait with a zebra", "a zebra again"]
    again.close()
