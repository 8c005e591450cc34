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


def graph_rows(db):
    """The extraction's rows as `_conn` shows them: entities in the order they were first written,
    the mention names in id order and the memory_entities view."""
    entities = sql(db, "SELECT name, entity_type, mention_count FROM entities ORDER BY rowid")
    names = sql(db, "SELECT name_id, name FROM mention_names ORDER BY name_id")
    links = sql(db, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY memory_rid, entity_name")
    return (
        [(r["name"], r["entity_type"], r["mention_count"]) for r in entities],
        [(r["name_id"], r["name"]) for r in names],
        [(r["memory_rid"], r["entity_name"]) for r in links],
    )


# Names repeated within a batch and across its slices, typed ones ("NASA", "Grace Hopper") and
# the same memory text twice.
BATCH_TEXTS = [
    "Grace Hopper met Bob at NASA.",
    "Bob called Alice about Kubernetes.",
    "Alice and Grace Hopper wrote to Bob.",
    "Quinn joined NASA in May.",
    "Bob called Alice about Kubernetes.",
    "Mira and Quinn visited Oslo.",
    "Oslo hosts NASA and Bob.",
]


@pytest.mark.parametrize("slice_ops", [1, 3, 1000])
def test_a_peer_replaying_a_batch_in_slices_writes_the_batchs_graph_rows(slice_ops):
    """record_batch writes a batch's entity rows and links together; a peer that applies the
    batch's ops in slices of any size writes them slice by slice. Each entity is counted once per
    memory that names it, and the names take their ids in the order they were first met."""
    src = VelmoraDB(":memory:", embedding_dim=DIM)
    dst = VelmoraDB(":memory:", embedding_dim=DIM)
    try:
        rids = src.record_batch([{"text": t, "embedding": vec(k)} for k, t in enumerate(BATCH_TEXTS)])
        mark = None
        while True:
            ops = src.extract_ops_since(mark and mark["hlc"], mark and mark["op_id"], dst.actor_id, slice_ops)
            if not ops:
                break
            dst.apply_ops(ops, peer=src.actor_id, since=mark)
            mark = dst.get_peer_watermark(src.actor_id)
        want = graph_rows(src)
        entities, names, links = want
        assert ("Bob", "unknown", 5) in entities
        assert ("Kubernetes", "tech", 2) in entities  # two memories of one text
        assert ("Grace Hopper", "person", 2) in entities
        assert [n for _, n in names][:3] == ["Grace Hopper", "Bob", "NASA"]
        assert (rids[4], "Kubernetes") in links and len(set(rids)) == len(rids)
        assert graph_rows(dst) == want
    finally:
        src.close()
        dst.close()
