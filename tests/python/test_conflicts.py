"""Conflicts from Python: scanning, listing, reading, resolving, dismissing, reclassifying and
burning them down, and the substitution categories that detection reads."""

import json
import re
import struct

import pytest

from velmoradb import VelmoraDB

from store_support import sql, vec

DIM = 8
CONFLICT_KEYS = [
    "conflict_id", "conflict_type", "priority", "status", "memory_a", "memory_b", "entity", "rel_type",
    "detected_at", "detected_by", "detection_reason", "resolved_at", "resolved_by", "strategy", "winner_rid",
    "resolution_note",
]


def state(db, rid):
    return sql(db, "SELECT consolidation_status FROM memories WHERE rid = ?", [rid])[0]["consolidation_status"]


def relate(db, rid, src, dst, rel):
    """The relation a memory states, as the relate operation leaves it: a manual claim and a
    relate op whose target is the record behind it. Written with SQL, since the op log takes no
    "relate" row from `_log_op` and these tests want the memory itself as the record."""
    payload = json.dumps({"created_at": 1.0, "dst": dst, "edge_id": rid, "rel_type": rel, "src": src,
                          "weight": 1.0}, separators=(",", ":"))
    sql(db, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES (?, ?, ?, ?, 1.0)",
        [rid + "-claim", src, dst, rel])
    sql(db, "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc) VALUES (?, 'relate', 1.0, ?, ?, "
            "randomblob(16))", [rid + "-op", rid, payload])


@pytest.fixture
def contradiction(db):
    paris = db.record("Alice lives in Paris", embedding=vec(1))
    london = db.record("Alice lives in London", embedding=vec(2))
    relate(db, paris, "alice", "paris", "lives_in")
    relate(db, london, "alice", "london", "lives_in")
    (found,) = db.scan_conflicts()
    return found, paris, london


@pytest.mark.parametrize("payload, problem", [
    ("not json", "its payload is not a JSON object"),
    ('{"dst": "rome", "src": "alice"}', "its payload lacks one of the texts src, dst and rel_type"),
])
def test_a_relate_op_that_cannot_be_read_fails_the_scan(db, payload, problem):
    # Skipped, the op's relation would pass for absent and the memory behind it would never meet
    # its contradiction; the scan fails naming the op, as a settlement refuses such a side.
    paris = db.record("Alice lives in Paris", embedding=vec(1))
    london = db.record("Alice lives in London", embedding=vec(2))
    relate(db, paris, "alice", "paris", "lives_in")
    relate(db, london, "alice", "london", "lives_in")
    sql(db, "UPDATE oplog SET payload = ? WHERE op_id = ?", [payload, london + "-op"])
    with pytest.raises(RuntimeError, match=re.escape(f"relate op {london}-op: {problem}")):
        db.scan_conflicts()


def test_scan_finds_the_contradiction_recall_shows_it_and_resolution_removes_it(db, contradiction):
    found, paris, london = contradiction
    assert list(found) == CONFLICT_KEYS
    assert found["conflict_type"] == "identity_fact"
    assert found["priority"] == "critical"
    assert found["status"] == "open"
    assert {found["memory_a"], found["memory_b"]} == {paris, london}
    assert found["entity"] == "alice" and found["rel_type"] == "lives_in"
    assert found["resolved_at"] is None
    assert db.scan_conflicts() == []

    hits = {r["rid"]: r for r in db.recall(query_embedding=vec(1), top_k=5, skip_reinforce=True)}
    assert hits[paris]["disputed_with"] == [london]
    assert (f"\u26a0 unresolved critical conflict (identity_fact) with {london} \u2014 verify before relying"
            in hits[paris]["why_retrieved"])

    out = db.resolve_conflict(found["conflict_id"], "keep_b", winner_rid=london, resolution_note="moved")
    assert out == {"conflict_id": found["conflict_id"], "strategy": "keep_b", "winner_rid": london,
                   "loser_tombstoned": True, "new_memory_rid": None}
    assert state(db, paris) == "tombstoned"
    assert state(db, london) == "active"
    hits = {r["rid"]: r for r in db.recall(query_embedding=vec(2), top_k=5, skip_reinforce=True)}
    assert hits[london]["disputed_with"] == []
    stored = db.get_conflict(found["conflict_id"])
    assert stored["status"] == "resolved" and stored["winner_rid"] == london and stored["resolution_note"] == "moved"


@pytest.mark.parametrize("strategy, winner, forgotten", [
    ("keep_a", None, "b"),
    ("keep_a", "b", "a"),
    ("keep_b", None, "a"),
    ("keep_both", None, None),
])
def test_strategies(db, contradiction, strategy, winner, forgotten):
    found, _, _ = contradiction
    side = {"a": found["memory_a"], "b": found["memory_b"]}
    out = db.resolve_conflict(found["conflict_id"], strategy, winner_rid=side.get(winner))
    assert out["loser_tombstoned"] is (forgotten is not None)
    for name, rid in side.items():
        assert state(db, rid) == ("tombstoned" if name == forgotten else "active")


def test_refusals(db, contradiction):
    found, paris, london = contradiction
    cid = found["conflict_id"]
    cases = [
        ((cid, "Keep_A"), {}, "sync error: unknown resolution strategy: Keep_A"),
        ((cid, "merge"), {}, "sync error: merge strategy requires new_text"),
        ((cid, "keep_a"), {"winner_rid": "someone"},
         f"invalid input: conflict {cid}: winner_rid someone is neither memory_a ({found['memory_a']}) nor "
         f"memory_b ({found['memory_b']})"),
        (("nope", "keep_a"), {}, "memory not found: conflict: nope"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(RuntimeError) as err:
            db.resolve_conflict(*args, **kwargs)
        assert str(err.value) == message
    assert state(db, paris) == state(db, london) == "active"
    db.dismiss_conflict(cid, note="fine")
    with pytest.raises(RuntimeError, match=f"^sync error: conflict {cid} is already dismissed$"):
        db.resolve_conflict(cid, "keep_a")
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        db.dismiss_conflict("nope")
    assert db.get_conflict("nope") is None


def test_merge_embeds_with_the_python_embedder(db, contradiction):
    found, paris, london = contradiction

    class Encoder:
        def encode(self, text):
            return [float(len(text))] + [0.5] * (DIM - 1)

    db.set_embedder(Encoder(), allow_unverified_embedder=True)
    out = db.resolve_conflict(found["conflict_id"], "merge", new_text="Alice moved from Paris to London")
    assert out["winner_rid"] == out["new_memory_rid"]
    merged = db.get_memory(out["new_memory_rid"])
    assert merged["type"] == "semantic"
    assert merged["metadata"]["merged_from"] == [found["memory_a"], found["memory_b"]]
    assert state(db, paris) == state(db, london) == "tombstoned"
    hits = db.recall(query_embedding=[32.0] + [0.5] * (DIM - 1), top_k=1, skip_reinforce=True)
    assert hits[0]["rid"] == out["new_memory_rid"]


def test_merge_without_an_embedder_completes_with_the_pairs_mean_vector(db, contradiction):
    found, paris, london = contradiction
    out = db.resolve_conflict(found["conflict_id"], "merge", new_text="Alice moved from Paris to London")
    assert out["winner_rid"] == out["new_memory_rid"]
    assert db.get_conflict(found["conflict_id"])["status"] == "resolved"
    assert state(db, paris) == state(db, london) == "tombstoned"
    (row,) = sql(db, "SELECT text, embedding FROM memories WHERE rid = ?", [out["new_memory_rid"]])
    assert row["text"] == "Alice moved from Paris to London"
    stored = struct.unpack(f"<{DIM}f", row["embedding"])
    assert stored == pytest.approx([(a + b) / 2 for a, b in zip(vec(1), vec(2))])
    hits = db.recall(query_embedding=vec(1.5), top_k=1, skip_reinforce=True)
    assert hits[0]["rid"] == out["new_memory_rid"]


def test_listing_filters_and_limits(db, contradiction):
    found, _, _ = contradiction
    assert [c["conflict_id"] for c in db.get_conflicts()] == [found["conflict_id"]]
    assert db.get_conflicts(status="resolved") == []
    assert db.get_conflicts(limit=0) == []
    assert len(db.get_conflicts(limit=2**64 - 1)) == 1
    with pytest.raises(TypeError, match="limit"):
        db.get_conflicts(limit=None)
    with pytest.raises(OverflowError):
        db.get_conflicts(limit=-1)


def test_reclassify_learns_and_retypes(db):
    a = db.record("The main service moved to MySQL last week", embedding=vec(1))
    b = db.record("The main service moved to PostgreSQL last week", embedding=vec(2))
    relate(db, a, "service", "mysql", "likes")
    relate(db, b, "service", "postgresql", "likes")
    (found,) = db.scan_conflicts()
    assert found["conflict_type"] == "preference"
    out = db.reclassify_conflict(found["conflict_id"], "odd type")
    assert list(out) == ["conflict_id", "old_type", "new_type", "learned_members", "category_created"]
    assert out["old_type"] == "preference" and out["new_type"] == "odd type"
    assert sorted(m["token"] for m in out["learned_members"]) == ["mysql", "postgresql"]
    assert all(m == {"token": m["token"], "category_name": "databases", "is_new": False}
               for m in out["learned_members"])
    assert out["category_created"] is None
    assert db.get_conflict(found["conflict_id"])["priority"] == "low"
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        db.reclassify_conflict("nope", "minor")


def test_burn_down_defaults_to_a_dry_run(db):
    newer = db.record("new", embedding=vec(1))
    older = db.record("old", embedding=vec(2))
    sql(db, "UPDATE memories SET created_at = 1.0 WHERE rid = ?", [older])
    relate(db, older, "bob", "tea", "likes")
    relate(db, newer, "bob", "coffee", "likes")
    (found,) = db.scan_conflicts()
    db.reclassify_conflict(found["conflict_id"], "minor")
    report = db.auto_resolve_conflicts()
    assert report == {"dry_run": True, "open_before": 1, "auto_resolved": 1, "routed_to_operator": 0,
                      "sample_resolved": [found["conflict_id"]], "errors": []}
    assert state(db, older) == "active"
    report = db.auto_resolve_conflicts(dry_run=False)
    assert report["auto_resolved"] == 1 and report["dry_run"] is False
    assert state(db, older) == "tombstoned" and state(db, newer) == "active"


def test_categories_and_members(db):
    cats = db.substitution_categories()
    assert [(c["name"], c["member_count"]) for c in cats] == [
        ("cloud_providers", 8), ("databases", 15), ("editors_tools", 6), ("frameworks", 12),
        ("infrastructure", 8), ("llm_providers", 6), ("programming_languages", 15), ("roles", 10)]
    assert list(cats[0]) == ["id", "name", "conflict_mode", "status", "member_count"]
    members = db.substitution_members("databases")
    assert list(members[0]) == ["id", "category_name", "token_normalized", "token_display", "confidence", "source",
                                "status"]
    assert members[0]["token_normalized"] == "cassandra"
    assert db.substitution_members("nope") == []

    assert db.learn_category_members("databases", [("Postgres", 0.7), ("postgres", 0.8)]) == 1
    (pg,) = [m for m in db.substitution_members("databases") if m["token_normalized"] == "postgres"]
    assert (pg["token_display"], pg["status"], pg["source"]) == ("Postgres", "pending", "llm_suggested")
    assert [c["member_count"] for c in db.substitution_categories() if c["name"] == "databases"] == [15]
    assert db.learn_category_members("databases", [("Postgres", 0.7)]) == 0
    assert db.learn_category_members("databases", [("PostgreSQL", 1)], source="user_confirmed") == 0
    assert db.learn_category_members("queues", []) == 0
    assert db.reset_category_to_seed("databases") == 1
    assert db.reset_category_to_seed("queues") == 0
    with pytest.raises(RuntimeError, match="^memory not found: category: nope$"):
        db.reset_category_to_seed("nope")


@pytest.mark.parametrize("members, source, exc", [
    ("Postgres", "llm_suggested", TypeError),
    ([("Postgres", 0.5, "x")], "llm_suggested", TypeError),
    ([["Postgres", 0.5]], "llm_suggested", TypeError),
    ([(1, 0.5)], "llm_suggested", TypeError),
    ([("Postgres", "high")], "llm_suggested", TypeError),
    ([("Postgres", 0.5)], "seed", RuntimeError),
    ([("Postgres", 1.5)], "user_confirmed", RuntimeError),
])
def test_learning_refuses_bad_input(db, members, source, exc):
    with pytest.raises(exc):
        db.learn_category_members("databases", members, source=source)
    assert len(db.substitution_members("databases")) == 15


def test_methods_on_a_closed_store():
    d = VelmoraDB(":memory:", embedding_dim=DIM)
    d.close()
    with pytest.raises(RuntimeError, match="^VelmoraDB is closed$"):
        d.get_conflicts()
    with pytest.raises(TypeError):
        d.get_conflict(None)
