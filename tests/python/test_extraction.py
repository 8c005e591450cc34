"""Entities extracted from recorded text, as the materializer stores them."""
import pytest

from velmoradb import VelmoraDB

from store_support import poll, sql

DIM = 8


def vec(k):
    v = [0.0] * DIM
    v[k % DIM] = 1.0
    return v


@pytest.mark.parametrize(
    "text, entities",
    [
        ("Alice is the CEO of Acme.", [("Acme", "unknown"), ("Alice", "unknown"), ("CEO", "tech")]),
        ("In 2024 Alice Smith met Bob on Kubernetes.",
         [("2024 Alice Smith", "unknown"), ("Bob", "unknown"), ("Kubernetes", "tech")]),
        # Bare numbers are names too, typed "tech" (no lower-case letter), as docs/guide.md says.
        ("my number is 555 0100.", [("555 0100", "tech")]),
        ("we meet at 10:30 on the bridge.", [("10 30", "tech")]),
        ("card 4111 1111 1111 1111 expired.", [("4111 1111 1111 1111", "tech")]),
    ],
)
def test_recorded_text_gives_entities_and_links(text, entities):
    db = VelmoraDB(":memory:", embedding_dim=DIM)
    try:
        rid = db.record(text, embedding=vec(1))
        # The background materializer writes them.
        rows = poll(
            lambda: sql(db, "SELECT name, entity_type FROM entities ORDER BY name"),
            done=lambda got: len(got) >= len(entities),
        )
        assert [(r["name"], r["entity_type"]) for r in rows] == entities
        links = sql(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 ORDER BY entity_name", (rid,))
        assert [r["entity_name"] for r in links] == [name for name, _ in entities]
    finally:
        db.close()


def test_encrypted_store_writes_no_names(tmp_path):
    db = VelmoraDB(str(tmp_path / "sealed.db"), embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        db.record("Alice is the CEO of Acme.", embedding=vec(2))
        # Every pending op applied shows that the materializer has run over the record.
        pending = poll(lambda: sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE applied = 0")[0]["n"], done=lambda n: n == 0)
        assert pending == 0
        assert sql(db, "SELECT COUNT(*) AS n FROM entities")[0]["n"] == 0
        assert sql(db, "SELECT COUNT(*) AS n FROM memory_entities")[0]["n"] == 0
    finally:
        db.close()
