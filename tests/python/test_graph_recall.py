"""The entity graph as recall reads it: rebuild_graph_index, the claims lane and entity
expansion. Graph rows are written through SQL here, as claim ingestion leaves them."""

import math

import pytest

from velmoradb import VelmoraDB

from store_support import sql, wait_for_materializer

DAY = 86400.0
DIM = 64


def vec(head, other=1):
    v = [0.0] * DIM
    v[0] = head
    v[other] = math.sqrt(max(0.0, 1.0 - head * head))
    return v


# The writers below state the row as the test needs it, over whatever extraction stored first.
def entity(db, name, entity_type, count=1):
    wait_for_materializer(db)
    sql(db, "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, ?2, 1, 1, ?3) "
            "ON CONFLICT(name) DO UPDATE SET entity_type = excluded.entity_type, "
            "mention_count = excluded.mention_count",
        (name, entity_type, count))


def claim(db, claim_id, src, rel, dst, rid, polarity=1):
    wait_for_materializer(db)
    sql(db, "INSERT OR IGNORE INTO claims (claim_id, src, dst, rel_type, weight, created_at, polarity, extractor, "
            "source_memory_rid) VALUES (?1, ?2, ?3, ?4, 1.0, 1.0, ?5, 'heuristic_v1', ?6)",
        (claim_id, src, dst, rel, polarity, rid))


def link(db, rid, name):
    wait_for_materializer(db)
    sql(db, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", (rid, name))


def test_rebuild_graph_index_counts_nodes(db):
    assert db.rebuild_graph_index.__text_signature__ == "($self)"
    assert db.rebuild_graph_index() == 0
    entity(db, "Ada", "person")
    entity(db, "Brightwater", "organization")
    entity(db, "2024", "unknown")  # no letter: no node unless a manual claim names it
    assert db.rebuild_graph_index() == 2
    sql(db, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES ('m', '2024', 'Ada', 'year_of', 1)")
    assert db.rebuild_graph_index() == 3


def test_rebuild_graph_index_errors():
    d = VelmoraDB(":memory:", embedding_dim=DIM)
    sql(d, "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
           "VALUES ('Ada', 'person', 1, 1, 'many')")
    with pytest.raises(RuntimeError):
        d.rebuild_graph_index()
    with pytest.raises(TypeError):
        d.rebuild_graph_index(True)
    d.close()
    with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
        d.rebuild_graph_index()


def test_a_store_with_an_untyped_entity_opens(tmp_path):
    path = str(tmp_path / "graph.db")
    d = VelmoraDB(path, embedding_dim=DIM)
    sql(d, "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
           "VALUES ('Ada', NULL, 1, 1, 1)")
    d.close()
    d = VelmoraDB(path, embedding_dim=DIM)
    assert d.rebuild_graph_index() == 1
    d.close()


def test_claims_lane_states_the_claim(db):
    rid = db.record("Ada left in March", embedding=vec(0.3, 2))
    db.record("an unrelated note", embedding=vec(0.9, 3))
    entity(db, "Ada", "person", 3)
    entity(db, "Brightwater", "organization")
    claim(db, "c1", "Ada", "works_at", "Brightwater", rid, polarity=-1)
    db.rebuild_graph_index()
    results = db.recall(query="Where does Ada work?", query_embedding=vec(1.0), skip_reinforce=True)
    (hit,) = [r for r in results if r["rid"] == rid]
    assert "claims_match: Ada -NOT works_at-> Brightwater (anchor Ada)" in hit["why_retrieved"]


def test_expand_entities_finds_a_memory_the_vector_lane_ranks_low(db):
    # Many old notes lie closer to the query vector than the one about Acme's results, so the
    # vector search's window (20 x top_k) is full before it reaches that one.
    old = 1_700_000_000.0
    for idx in range(45):
        db.record(f"an old note about lunch {idx}", embedding=vec(0.8, 2 + idx), importance=0.0, created_at=old)
    people = {
        "Alice Chen": db.record("Alice Chen joined Acme as an engineer", embedding=vec(0.2, 50)),
        "Bob Ruiz": db.record("Bob Ruiz is the head of sales at Globex", embedding=vec(0.2, 51)),
    }
    target = db.record("the quarterly numbers look strong", embedding=vec(0.75, 1), importance=0.65)
    entity(db, "Alice Chen", "person", 2)
    entity(db, "Bob Ruiz", "person", 1)
    entity(db, "Acme", "organization", 2)
    entity(db, "Globex", "organization", 1)
    claim(db, "c1", "Alice Chen", "works_at", "Acme", people["Alice Chen"])
    claim(db, "c2", "Bob Ruiz", "works_at", "Globex", people["Bob Ruiz"])
    for name, rid in people.items():
        link(db, rid, name)
    link(db, people["Alice Chen"], "Acme")
    link(db, people["Bob Ruiz"], "Globex")
    link(db, target, "Acme")
    db.rebuild_graph_index()

    query = dict(query="how is Acme doing", query_embedding=vec(1.0), top_k=2, skip_reinforce=True)
    plain = db.recall(**query)
    assert target not in [r["rid"] for r in plain]
    assert not any(w.startswith("graph-connected") for r in plain for w in r["why_retrieved"])

    expanded = db.recall(expand_entities=True, **query)
    assert expanded[0]["rid"] == target
    assert "graph-connected via Acme" in expanded[0]["why_retrieved"]
    assert expanded[0]["scores"]["graph_proximity"] == 1.0
    # The person working at Acme comes in through the claims lane, not Globex's.
    rids = [r["rid"] for r in db.recall(expand_entities=True, **dict(query, top_k=10))]
    assert people["Alice Chen"] in rids and people["Bob Ruiz"] not in rids


# Extraction from text comes with the write path's knowledge work; until it is in the build,
# nothing links a recorded memory to its entities and this test cannot run.
_EXTRACTS = hasattr(VelmoraDB, "relate")


@pytest.mark.skipif(not _EXTRACTS, reason="entity extraction is not in this build")
def test_recall_reaches_a_memory_through_entities_extracted_from_text(db):
    old = 1_700_000_000.0
    for idx in range(45):
        db.record(f"an old note about lunch {idx}", embedding=vec(0.8, 2 + idx), importance=0.0, created_at=old)
    # record_batch extracts within the call, so the graph is current when it returns.
    joined, other, target = db.record_batch([
        {"text": "Alice Chen joined Acme last spring.", "embedding": vec(0.2, 50)},
        {"text": "Bob Ruiz joined Globex in May.", "embedding": vec(0.2, 51)},
        # Names Alice Chen but not Acme: only the graph (Acme -works_at- Alice Chen) leads here.
        {"text": "Alice Chen shipped the new release.", "embedding": vec(0.75, 1), "importance": 0.65},
    ])
    query = dict(query="how is Acme doing", query_embedding=vec(1.0), top_k=2, skip_reinforce=True)
    assert target not in [r["rid"] for r in db.recall(**query)]

    expanded = db.recall(expand_entities=True, **query)
    assert expanded[0]["rid"] == target
    assert "graph-connected via Alice Chen" in expanded[0]["why_retrieved"]
    assert 0.0 < expanded[0]["scores"]["graph_proximity"] < 1.0
    # The claim extracted from the first memory marks it; Globex's memory is not reached.
    hits = {r["rid"]: r for r in db.recall(expand_entities=True, **dict(query, top_k=10))}
    assert "claims_match: Alice Chen -works_at-> Acme (anchor Acme)" in hits[joined]["why_retrieved"]
    assert other not in hits
