"""The entity graph from Python: manual relations, edge and entity reads, memory-entity links,
the mention backfill and the co-occurrence pass."""

import json

import pytest

from velmoradb import VelmoraDB

from store_support import poll, sql, vec, wait_for_materializer

DIM = 8
EDGE_KEYS = ["edge_id", "src", "dst", "rel_type", "weight"]
ENTITY_KEYS = ["name", "entity_type", "first_seen", "last_seen", "mention_count"]


class TestRelate:
    def test_defaults_and_the_edge_dict(self, db):
        eid = db.relate("Ada", "Babbage")
        assert isinstance(eid, str) and len(eid) == 36
        for name in ("Ada", "Babbage"):
            edges = db.get_edges(name)
            assert edges == [{"edge_id": eid, "src": "Ada", "dst": "Babbage", "rel_type": "related_to", "weight": 1.0}]
            assert list(edges[0]) == EDGE_KEYS

    def test_a_repeat_updates_the_one_relation_and_returns_its_id(self, db):
        first = db.relate("Ada", "Babbage", "colleagues", 0.5)
        second = db.relate("Ada", "Babbage", rel_type="colleagues", weight=0.9)
        assert second == first
        edges = db.get_edges("Ada")
        assert len(edges) == 1
        assert edges[0]["weight"] == 0.9 and edges[0]["edge_id"] == first
        ops = sql(db, "SELECT target_rid, payload FROM oplog WHERE op_type = 'relate' ORDER BY hlc")
        assert [r["target_rid"] for r in ops] == [first, first]
        assert [json.loads(r["payload"])["weight"] for r in ops] == [0.5, 0.9]
        counts = sql(db, "SELECT mention_count FROM entities ORDER BY name")
        assert [r["mention_count"] for r in counts] == [2, 2]

    def test_relate_links_memories_that_mention_the_names(self, db):
        # Lower-case texts: the background extraction finds no names in them, so every link
        # below is relate's own (and none races with the materializer).
        rid = db.record("notes that ada lovelace wrote on the engine", embedding=vec(1))
        db.record("nothing relevant here", embedding=vec(2))
        wait_for_materializer(db)
        assert sql(db, "SELECT memory_rid FROM memory_entities") == []
        db.relate("Ada Lovelace", "Analytical Engine")
        links = sql(db, "SELECT memory_rid, entity_name FROM memory_entities")
        assert [(r["memory_rid"], r["entity_name"]) for r in links] == [(rid, "Ada Lovelace")]

    @pytest.mark.parametrize(
        "kwargs, arg",
        [({"rel_type": None}, "rel_type"), ({"weight": None}, "weight"), ({"weight": "x"}, "weight")],
    )
    def test_default_bearing_arguments_refuse_none(self, db, kwargs, arg):
        with pytest.raises(TypeError, match=f"argument '{arg}'"):
            db.relate("a", "b", **kwargs)

    def test_names_must_be_str(self, db):
        with pytest.raises(TypeError, match="argument 'src'"):
            db.relate(1, "b")


class TestReads:
    def test_get_edges_is_exact_and_empty_for_unknown_names(self, db):
        db.relate("alice", "bob")
        assert db.get_edges("ALICE") == []
        assert db.get_edges("nobody") == []

    def test_search_entities(self, db):
        for src, dst in [("Alice Smith", "Acme"), ("NASA", "Bob"), ("Carol", "Dave")]:
            db.relate(src, dst)
        found = db.search_entities()
        assert len(found) == 6 and all(list(e) == ENTITY_KEYS for e in found)
        assert [e["last_seen"] for e in found] == sorted((e["last_seen"] for e in found), reverse=True)
        assert db.search_entities(limit=0) == []
        assert [e["name"] for e in db.search_entities("nas")] == ["NASA"]
        assert {e["name"] for e in db.search_entities(pattern="a", limit=20)} >= {"Alice Smith", "Acme", "NASA"}
        assert db.search_entities(entity_type="no-such-type") == []
        entity = db.search_entities("Carol")[0]
        assert isinstance(entity["first_seen"], float) and entity["mention_count"] == 1

    def test_search_entities_limit_checks(self, db):
        with pytest.raises(OverflowError):
            db.search_entities(limit=-1)
        with pytest.raises(TypeError, match="argument 'limit'"):
            db.search_entities(limit=None)


class TestLinks:
    def test_link_memory_entity_needs_neither_side(self, db):
        assert db.link_memory_entity("no-such-rid", "Nobody") is None
        assert db.link_memory_entity("no-such-rid", "Nobody") is None
        # Kept once, by rid, until a memory of that rid exists; the view shows keyed rows only.
        assert sql(db, "SELECT COUNT(*) AS n FROM pending_mentions")[0]["n"] == 1
        assert sql(db, "SELECT COUNT(*) AS n FROM memory_entities")[0]["n"] == 0

    def test_memory_entities_through_conn_reads_and_writes_the_keyed_rows(self, db):
        rid = db.record("A note about nothing much.", embedding=vec(1))
        wait_for_materializer(db)
        sql(db, "INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, 'Ada'), (?, 'Acme')", (rid, rid))
        sql(db, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?, 'Ada')", (rid,))
        def names():
            rows = sql(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ? ORDER BY 1", (rid,))
            return [r["entity_name"] for r in rows]

        assert names() == ["Acme", "Ada"]
        with pytest.raises(RuntimeError, match="no memory has this memory_rid"):
            sql(db, "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('no-such-rid', 'Ada')")
        with pytest.raises(RuntimeError, match="UNIQUE constraint failed"):
            sql(db, "INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, 'Ada')", (rid,))
        sql(db, "UPDATE memory_entities SET entity_name = 'Acme Corp' WHERE memory_rid = ? AND entity_name = 'Acme'", (rid,))
        sql(db, "DELETE FROM memory_entities WHERE memory_rid = ? AND entity_name = 'Ada'", (rid,))
        assert names() == ["Acme Corp"]
        assert sql(db, "SELECT COUNT(*) AS n FROM memory_mentions")[0]["n"] == 1

    def test_backfill_counts_every_match_and_adds_nothing_twice(self, db):
        assert db.backfill_memory_entities() == 0
        r1 = db.record("Kim joined Lumen Labs.", embedding=vec(1))
        r2 = db.record("lumen-labs and kim, again", embedding=vec(2))
        db.record("No names at all.", embedding=vec(3))
        sql(db, "INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES ('Kim', 1, 1), ('Lumen Labs', 1, 1)")
        assert db.backfill_memory_entities() == 4
        assert db.backfill_memory_entities() == 4
        links = sql(db, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY memory_rid, entity_name")
        assert sorted((r["memory_rid"], r["entity_name"]) for r in links) == sorted(
            [(r1, "Kim"), (r1, "Lumen Labs"), (r2, "Kim"), (r2, "Lumen Labs")]
        )


class TestAutoRelate:
    def fill(self, db, counts):
        rows, mem = [], 0
        for (a, b), n in counts.items():
            for _ in range(n):
                rows += [(f"m{mem}", a), (f"m{mem}", b)]
                mem += 1
        conn = db._conn
        for m in range(mem):
            conn.execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES (?, 't', 1, 1, 1)",
                         (f"m{m}",))
        for rid, name in rows:
            conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, ?)", (rid, name))
        conn.commit()

    def test_dry_run_by_default_then_weights(self, db):
        self.fill(db, {("A", "B"): 3, ("C", "D"): 25, ("E", "F"): 1})
        report = db.auto_relate()
        assert report == {"dry_run": True, "pairs_considered": 3, "edges_upserted": 0}
        assert list(report) == ["dry_run", "pairs_considered", "edges_upserted"]
        assert sql(db, "SELECT COUNT(*) AS n FROM claims")[0]["n"] == 0
        assert db.auto_relate(dry_run=False, max_edges=500) == {
            "dry_run": False, "pairs_considered": 3, "edges_upserted": 3,
        }
        weights = {r["src"] + r["dst"]: r["weight"] for r in sql(db, "SELECT src, dst, weight FROM claims")}
        assert weights == {"AB": 0.3, "CD": 1.0, "EF": 0.1}

    def test_nothing_to_relate(self, db):
        assert db.auto_relate(dry_run=False) == {"dry_run": False, "pairs_considered": 0, "edges_upserted": 0}

    def test_arguments(self, db):
        with pytest.raises(TypeError, match="argument 'dry_run'"):
            db.auto_relate(dry_run=1)
        with pytest.raises(OverflowError):
            db.auto_relate(max_edges=-1)


def test_signatures():
    assert VelmoraDB.relate.__text_signature__ == '($self, src, dst, rel_type="related_to", weight=1.0)'
    assert VelmoraDB.get_edges.__text_signature__ == "($self, entity)"
    assert VelmoraDB.search_entities.__text_signature__ == "($self, pattern=None, entity_type=None, limit=20)"
    assert VelmoraDB.link_memory_entity.__text_signature__ == "($self, memory_rid, entity_name)"
    assert VelmoraDB.backfill_memory_entities.__text_signature__ == "($self)"
    assert VelmoraDB.auto_relate.__text_signature__ == "($self, dry_run=True, max_edges=500)"


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.relate("a", "b"),
        lambda d: d.get_edges("a"),
        lambda d: d.search_entities(),
        lambda d: d.link_memory_entity("r", "a"),
        lambda d: d.backfill_memory_entities(),
        lambda d: d.auto_relate(),
    ],
)
def test_closed(call):
    d = VelmoraDB(":memory:", embedding_dim=DIM)
    d.close()
    with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
        call(d)


def wait_for(db, statement, want, timeout=10.0):
    """The rows of `statement` as tuples, once they equal `want` (the background materializer
    writes them) or the timeout passed."""
    return poll(lambda: [tuple(r.values()) for r in sql(db, statement)], done=lambda rows: rows == want,
                deadline_s=timeout)


class TestExtraction:
    def test_a_recorded_sentence_yields_its_claim_and_entities(self, db):
        rid = db.record("Alice is the CEO of Acme", embedding=vec(1))
        claims = wait_for(
            db,
            "SELECT src, rel_type, dst, polarity, modality, extractor, source_memory_rid FROM claims",
            [("Alice", "ceo_of", "Acme", 1, "asserted", "heuristic_v1", rid)],
        )
        assert claims == [("Alice", "ceo_of", "Acme", 1, "asserted", "heuristic_v1", rid)]
        assert {e["name"] for e in db.search_entities()} >= {"Alice", "Acme"}
        assert [e["rel_type"] for e in db.get_edges("Acme")] == ["ceo_of"]

    def test_an_encrypted_store_extracts_only_after_opting_in(self):
        key = bytes(range(32))
        d = VelmoraDB(":memory:", embedding_dim=DIM, encryption_key=key)
        try:
            d.record("Alice is the CEO of Acme", embedding=vec(1))
            pending = "SELECT applied FROM oplog WHERE op_type = 'materialize_record_post'"
            assert wait_for(d, pending, [(1,)]) == [(1,)]
            assert sql(d, "SELECT COUNT(*) AS n FROM entities")[0]["n"] == 0
            sql(d, "INSERT INTO meta (key, value) VALUES ('extract_sealed_text', '1')")
            rid = d.record("Bob is the CTO of Initech", embedding=vec(2))
            rows = wait_for(d, "SELECT src, source_memory_rid FROM claims", [("Bob", rid)])
            assert rows == [("Bob", rid)]
            assert d.search_entities("Alice") == []
        finally:
            d.close()
