"""The memory lifecycle from Python: keyset and paged listings, chain head, the decay report,
stale and upcoming, corrections with their history, forget, and links."""

import math
import time

import pytest

import velmoradb
from velmoradb import VelmoraDB

from store_support import sql, vec

DIM = 8
DAY = 86400.0
REASON_TEXT = "invalid input: correct: `reason` is required and must be non-empty; the audit trail is load-bearing"
NO_CHANGE_TEXT = (
    "invalid input: correct: at least one of `new_text` / `metadata_merge` / `new_importance` / `new_valence` "
    "must be supplied; a correction with no changes is a no-op"
)
REVISION_KEYS = [
    "revision_id", "rid", "revision_num", "prior_text", "prior_metadata", "prior_importance", "prior_valence",
    "reason", "applied_at", "origin_actor", "prior_embedding_model", "prior_embedding_hash",
]


def add(db, text, k=1, **kw):
    return db.record(text, embedding=vec(k), **kw)


class TestListRecords:
    def test_pages_of_two_two_and_one(self, db):
        rids = [add(db, f"n{k}", k) for k in range(5)]
        sizes, seen, cursor = [], [], None
        while True:
            page = db.list_records(limit=2, since_rid=cursor)
            assert list(page) == ["records", "next_cursor", "limit"]
            assert page["limit"] == 2
            sizes.append(len(page["records"]))
            seen += [r["rid"] for r in page["records"]]
            cursor = page["next_cursor"]
            if cursor is None:
                break
        assert sizes == [2, 2, 1]
        assert seen == sorted(rids)

    @pytest.mark.parametrize(
        "order,descending",
        [("DESC", True), ("Desc", True), ("desc", True), ("asc", False), ("descending", False), ("", False)],
    )
    def test_order_words(self, db, order, descending):
        rids = sorted(add(db, f"n{k}", k) for k in range(3))
        got = [r["rid"] for r in db.list_records(order=order)["records"]]
        assert got == (rids[::-1] if descending else rids)

    def test_limits(self, db):
        for k in range(3):
            add(db, f"n{k}", k)
        empty = db.list_records(limit=0)
        assert empty == {"records": [], "next_cursor": None, "limit": 0}
        huge = db.list_records(limit=2**63)
        assert len(huge["records"]) == 3 and huge["next_cursor"] is None and huge["limit"] == 2**63
        with pytest.raises(OverflowError):
            db.list_records(limit=-1)

    def test_kind_and_drive_filters(self, db):
        a = add(db, "a", 1, metadata={"kind": "goal", "drive_id": "d1"})
        add(db, "b", 2, metadata={"kind": "goal", "drive_id": "d2"})
        add(db, "c", 3)
        got = db.list_records(kind="goal", drive_id="d1")["records"]
        assert [r["rid"] for r in got] == [a]
        assert got[0]["metadata"] == {"drive_id": "d1", "kind": "goal"}

    def test_chain_head(self, db):
        add(db, "one", 1, namespace="chain")
        second = add(db, "two", 2, namespace="chain")
        assert db.chain_head("chain")["rid"] == second
        assert db.forget(second) is True
        assert db.chain_head("chain")["text"] == "one"
        assert db.chain_head("empty") is None


class TestListMemories:
    def test_total_offset_and_sort(self, db):
        low = add(db, "low", 1)
        high = add(db, "high", 2)
        sql(db, "UPDATE memories SET importance = 0.9 WHERE rid = ?1", (high,))
        sql(db, "UPDATE memories SET importance = 0.1 WHERE rid = ?1", (low,))
        page = db.list_memories(sort_by="importance")
        assert list(page) == ["memories", "total", "offset"]
        assert [m["rid"] for m in page["memories"]] == [high, low]
        assert page["total"] == 2 and page["offset"] == 0
        past = db.list_memories(offset=5, sort_by="newest")
        assert past == {"memories": [], "total": 2, "offset": 5}


class TestDecayStaleUpcoming:
    def test_decay_half_life_table(self, db):
        now = time.time()
        cases = {
            "seven_days": (0.5, 604800.0, now - 7 * DAY),
            "forty_two_days": (0.5, 604800.0, now - 42 * DAY),
            "no_half_life": (0.8, 0.0, now),
        }
        rids = {}
        for name, (imp, hl, last) in cases.items():
            rid = add(db, name, len(rids) + 1)
            sql(db, "UPDATE memories SET importance = ?1, half_life = ?2, last_access = ?3 WHERE rid = ?4",
                (imp, hl, last, rid))
            rids[name] = rid
        default = {d["text"]: d for d in db.decay()}
        assert set(default) == {"forty_two_days", "no_half_life"}
        d = default["forty_two_days"]
        assert list(d) == ["rid", "text", "type", "original_importance", "current_score", "days_since_access"]
        assert d["current_score"] == pytest.approx(0.0078125, rel=1e-6)
        assert d["days_since_access"] == pytest.approx(42.0, abs=1e-3)
        assert default["no_half_life"]["current_score"] == 0.0
        loose = {d["text"]: d for d in db.decay(threshold=0.3)}
        assert loose["seven_days"]["current_score"] == pytest.approx(0.25, rel=1e-6)

    def test_stale_importance_floor(self, db):
        old = time.time() - 60 * DAY
        for name, imp in [("at_floor", 0.3), ("below", 0.29), ("high", 0.9)]:
            rid = add(db, name, 1)
            sql(db, "UPDATE memories SET importance = ?1, last_access = ?2 WHERE rid = ?3", (imp, old, rid))
        assert [m["text"] for m in db.stale()] == ["high", "at_floor"]
        assert db.stale(limit=1)[0]["text"] == "high"
        assert db.stale(namespace="other") == []

    def test_upcoming_window(self, db):
        now = time.time()
        for name, due in [("soon", now + DAY), ("later", now + 30 * DAY), ("overdue", now - DAY)]:
            rid = add(db, name, 1)
            sql(db, "UPDATE memories SET due_at = ?1 WHERE rid = ?2", (due, rid))
        assert [m["text"] for m in db.upcoming()] == ["soon"]
        assert [m["text"] for m in db.upcoming(days=60.0)] == ["soon", "later"]


class TestCorrect:
    def test_revisions_one_then_two_with_prior_values(self, db):
        rid = add(db, "the text", metadata={"a": 1})
        sql(db, "UPDATE memories SET importance = 0.5 WHERE rid = ?1", (rid,))
        first = db.correct(rid, "r", new_importance=0.9)
        assert first == {"original_rid": rid, "corrected_rid": rid, "original_tombstoned": False, "revision_num": 1}
        assert db.correct(rid, "r", new_importance=0.7)["revision_num"] == 2
        hist = db.history(rid)
        assert [list(h) for h in hist] == [REVISION_KEYS, REVISION_KEYS]
        assert [h["prior_importance"] for h in hist] == [0.5, 0.9]
        assert hist[0]["prior_text"] == "the text" and hist[0]["prior_metadata"] == {"a": 1}
        assert hist[0]["prior_embedding_model"] is None and hist[0]["prior_embedding_hash"] is None
        assert db.get_memory(rid)["importance"] == 0.7
        assert db.history("never") == []

    @pytest.mark.parametrize(
        "kwargs,message",
        [
            ({"reason": "   ", "new_importance": 0.2}, REASON_TEXT),
            ({"reason": ""}, REASON_TEXT),
            ({"reason": "why"}, NO_CHANGE_TEXT),
            ({"reason": "why", "new_importance": math.nan}, "invalid input: correct: `new_importance` must be a finite number, got NaN"),
            ({"reason": "why", "new_valence": math.inf}, "invalid input: correct: `new_valence` must be a finite number, got inf"),
        ],
    )
    def test_refusals_write_nothing(self, db, kwargs, message):
        rid = add(db, "text")
        with pytest.raises(RuntimeError) as info:
            db.correct(rid, **kwargs)
        assert str(info.value) == message
        assert db.history(rid) == []

    def test_metadata_merge_must_be_a_dict(self, db):
        rid = add(db, "text")
        with pytest.raises(TypeError, match="metadata_merge"):
            db.correct(rid, "r", metadata_merge=[1, 2])

    def test_metadata_merge_one_level(self, db):
        rid = add(db, "text", metadata={"a": 1, "b": 2, "n": {"y": 2}})
        db.correct(rid, "r", metadata_merge={"a": None, "n": {"x": 1}})
        assert db.get_memory(rid)["metadata"] == {"a": None, "b": 2, "n": {"x": 1}}

    def test_unknown_rid(self, db):
        with pytest.raises(RuntimeError, match="memory not found: memory: nope"):
            db.correct("nope", "r", new_valence=0.1)

    def test_new_text_without_any_embedder(self, db):
        rid = add(db, "old text")
        with pytest.raises(RuntimeError, match="No embedder configured"):
            db.correct(rid, "r", new_text="new text")
        assert db.get_memory(rid)["text"] == "old text"

    def test_python_embedder_route_embeds_once(self):
        class Enc:
            calls = []

            def encode(self, text):
                self.calls.append(text)
                return [0.1 * (k + 1) for k in range(DIM)]

        enc = Enc()
        d = VelmoraDB(":memory:", embedding_dim=DIM, embedder=enc)
        try:
            rid = d.record("old text", embedding=vec(1))
            enc.calls.clear()
            assert d.correct(rid, "typo", new_text="new text")["revision_num"] == 1
            assert enc.calls == ["new text"]
            assert d.get_memory(rid)["text"] == "new text"
            assert d.history(rid)[0]["prior_text"] == "old text"
        finally:
            d.close()

    def test_closed(self, db):
        rid = add(db, "text")
        db.close()
        with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
            db.correct(rid, "r", new_importance=0.1)
        with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
            db.forget(rid)


class TestForgetAndLinks:
    def test_forget_true_then_false_and_links_break(self, db):
        a, b, c = add(db, "a", 1), add(db, "b", 2), add(db, "c", 3)
        ab = db.link(a, b, "supports")
        ca = db.link(c, a, "advances")
        assert db.forget(a) is True
        assert db.forget(a) is False
        assert db.forget("never-stored") is False
        status = {r["link_id"]: r["status"] for r in sql(db, "SELECT link_id, status FROM record_links")}
        assert status == {ab: "broken_source_forgotten", ca: "broken_target_forgotten"}
        assert db.get(a)["consolidation_status"] == "tombstoned"

    def test_link_unlink_relink(self, db):
        old, new = add(db, "old", 1), add(db, "new", 2)
        first = db.link(new, old, "supersedes")
        assert db.link(new, old, "supersedes") == first
        assert db.unlink(new, old, "supersedes") is True
        assert db.unlink(new, old, "supersedes") is False
        assert db.link(new, old, "supersedes") == first
        state = sql(db, "SELECT selection_state FROM record_links WHERE link_id = ?1", (first,))
        assert state == [{"selection_state": "selected"}]

    def test_link_refusals(self, db):
        a = add(db, "a", 1)
        with pytest.raises(RuntimeError, match="cannot link to itself"):
            db.link(a, a, "supports")
        with pytest.raises(RuntimeError, match="invalid link endpoints"):
            db.link(a, "missing", "supersedes")

    def test_custom_type_names(self, db):
        a, b = add(db, "a", 1), add(db, "b", 2)
        db.link(a, b, "Supports")
        assert sql(db, "SELECT link_type FROM record_links") == [{"link_type": "custom:Supports"}]
        assert db.unlink(a, b, "custom:Supports") is True


class TestTiers:
    def test_archive_hydrate_round_trip(self, db):
        rid = add(db, "cold soon", 3)
        before = sql(db, "SELECT hex(embedding) AS e FROM memories WHERE rid = ?1", (rid,))
        assert db.archive(rid) is True
        assert db.archive(rid) is False
        cold = sql(db, "SELECT hex(embedding) AS e, storage_tier AS t FROM memories WHERE rid = ?1", (rid,))[0]
        assert cold["t"] == "cold" and cold["e"].startswith("28B52FFD")
        assert db.hydrate(rid) is True
        assert db.hydrate(rid) is False
        assert sql(db, "SELECT hex(embedding) AS e FROM memories WHERE rid = ?1", (rid,)) == before
        assert db.hydrate("missing") is False

    def test_evict_zero_archives_all_in_score_order(self, db):
        rids = [add(db, f"r{k}", k + 1) for k in range(3)]
        for k, rid in enumerate(rids):
            sql(db, "UPDATE memories SET importance = ?1 WHERE rid = ?2", (0.9 - 0.3 * k, rid))
        assert db.evict(5) == []
        assert db.evict(0) == rids[::-1]
        assert db.stats()["archived_memories"] == 3
        with pytest.raises(OverflowError):
            db.evict(-1)


class TestLinkedMethods:
    def test_linked_records_directions(self, db):
        a, b = add(db, "a", 1), add(db, "b", 2)
        db.link(a, b, "contradicts")
        out_b = db.linked_records(b, direction="outbound")
        assert [(r["rid"], r["link_type"], r["direction"]) for r in out_b] == [(a, "contradicts", "inbound")]
        assert list(out_b[0]) == ["rid", "link_type", "created_at", "direction"]
        assert db.linked_records(b, link_type="supports") == []
        assert db.linked_records("nobody") == []
        with pytest.raises(ValueError) as info:
            db.linked_records(a, direction="Both")
        assert str(info.value) == 'linked_records: invalid direction "Both"; expected "outbound" | "inbound" | "both"'

    def test_record_with_links_checks_before_writing(self, db):
        target = add(db, "target", 1)
        bad = [{"target_rid": target, "link_type": "supports"}, {"target_rid": "", "link_type": "supports"}]
        with pytest.raises(RuntimeError, match="target_rid must be non-empty"):
            db.record_with_links("new", bad, embedding=vec(2))
        assert db.list_memories()["total"] == 1
        rid = db.record_with_links("new", bad[:1] + [{"target_rid": target, "link_type": "derived_from"}],
                                   embedding=vec(2))
        assert db.list_memories()["total"] == 2
        assert {r["link_type"] for r in db.linked_records(rid, direction="outbound")} == {"supports", "derived_from"}

    def test_record_with_links_malformed_dicts(self, db):
        with pytest.raises(ValueError, match="each link must have a 'link_type' key"):
            db.record_with_links("x", [{"target_rid": "t"}], embedding=vec(1))
        with pytest.raises(ValueError, match="each link must have a 'target_rid' key"):
            db.record_with_links("x", [{"link_type": "supports"}], embedding=vec(1))
        with pytest.raises(TypeError, match="links"):
            db.record_with_links("x", "not a list", embedding=vec(1))
        assert db.list_memories()["total"] == 0

    def test_record_with_links_partial_outcomes(self, db):
        target = add(db, "target", 1)
        links = [
            {"target_rid": target, "link_type": "supports"},
            {"target_rid": target, "link_type": "supports"},
            {"target_rid": "", "link_type": "supports"},
        ]
        rid, outcomes = db.record_with_links_partial("new", links, embedding=vec(2))
        assert isinstance(rid, str)
        assert outcomes == [
            {"result": "inserted", "target_rid": target, "link_type": "supports"},
            {"result": "already_exists", "target_rid": target, "link_type": "supports"},
            {"result": "failed", "target_rid": "", "link_type": "supports",
             "error": "invalid input: link: target_rid must be non-empty"},
        ]
        assert db.record_with_links_partial("none", [], embedding=vec(3))[1] == []

    def test_recall_with_links_adds_linked_records(self, db):
        parent = add(db, "parent", 1)
        child = add(db, "child", 2, memory_type="semantic")
        db.link(parent, child, "derived_from")
        got = db.recall_with_links(query_embedding=vec(1), top_k=2, memory_type="episodic", skip_reinforce=True)
        assert [r["rid"] for r in got] == [parent, child]
        assert got[1]["score"] == pytest.approx(got[0]["score"] * 0.6 * 0.25)
        assert got[1]["why_retrieved"] == [f"linked via derived_from from {parent}"]
        plain = db.recall_with_links(query_embedding=vec(1), top_k=2, expand_links=0, memory_type="episodic",
                                     skip_reinforce=True)
        assert [r["rid"] for r in plain] == [parent]
        with pytest.raises(ValueError, match="Must provide either query or query_embedding"):
            db.recall_with_links()


class TestEntityStatistics:
    def setup_entity(self, db, mentions):
        now = time.time()
        sql(db, "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Ada', 'person', ?1, ?2)",
            (now - 3600.0, now))
        for k, (valence, domain, session) in enumerate(mentions):
            rid = add(db, f"m{k}", k + 1, domain=domain)
            sql(db, "UPDATE memories SET valence = ?1, session_id = ?2, created_at = ?3 WHERE rid = ?4",
                (valence, session, now - 100.0 + k, rid))
            sql(db, "INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, 'Ada')", (rid,))

    def test_entity_profile_dict(self, db):
        self.setup_entity(db, [(0.0, "work", "s1"), (0.0, "work", None), (1.0, "home", "s1"), (1.0, "general", "s2")])
        p = db.entity_profile("Ada")
        assert list(p) == [
            "entity", "entity_type", "mention_count", "session_count", "domains", "avg_valence", "valence_trend",
            "dominant_emotion", "interaction_frequency", "last_mentioned_at", "first_seen", "window_days",
        ]
        assert p["mention_count"] == 4 and p["session_count"] == 2
        assert p["domains"][0] == {"domain": "work", "count": 2}
        assert p["valence_trend"] == 1.0 and p["avg_valence"] == 0.5
        assert p["dominant_emotion"] is None
        assert p["interaction_frequency"] == pytest.approx(4 / 90.0)
        with pytest.raises(RuntimeError, match="^database error: Query returned no rows$"):
            db.entity_profile("Nobody")

    def test_relationship_depth_dict(self, db):
        self.setup_entity(db, [(0.5, "work", "s1"), (0.5, "home", "s1"), (0.5, "general", None)])
        d = db.relationship_depth("Ada")
        assert list(d) == [
            "entity", "entity_type", "sessions_together", "memories_mentioning", "avg_valence", "domains_spanning",
            "relationship_types", "connection_count", "depth_score", "first_seen", "last_seen",
            "interaction_frequency",
        ]
        assert d["memories_mentioning"] == 3 and d["sessions_together"] == 1
        assert sorted(d["domains_spanning"]) == ["home", "work"]
        assert d["interaction_frequency"] == 3.0  # known for an hour: counted as one day
        assert 0.0 < d["depth_score"] < 1.0
        with pytest.raises(RuntimeError, match="^memory not found: entity: Nobody$"):
            db.relationship_depth("Nobody")


class TestEmbedderWindowAndAudit:
    def test_rechunk_before_detection(self, db):
        assert db.rechunk_long_records() == (0, 0)

    def test_detect_without_engine_embedder(self, db):
        with pytest.raises(RuntimeError, match="No embedder configured"):
            db.detect_embedder_window()

    def test_detect_and_rechunk_on_the_builtin_model(self):
        d = VelmoraDB(":memory:", embedding_dim=64)
        try:
            window = d.detect_embedder_window()
            assert window is None or window >= 128
            first = d.rechunk_long_records()
            assert d.rechunk_long_records() == (0, 0) or first == (0, 0)
        finally:
            d.close()

    def test_audit_on_a_fresh_store_and_max_zero(self, db):
        assert db.audit_leak_candidates() == {"window_floor": None, "candidate_count": 0, "candidate_rids": []}
        rid = add(db, "recorded", 1)
        audit = db.audit_leak_candidates()
        assert audit["window_floor"] is not None and audit["candidate_count"] == 0
        sql(db, "DELETE FROM oplog WHERE target_rid = ?1 AND op_type = 'record'", (rid,))
        sql(db, "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor, applied) "
                "VALUES ('floor', 'note', 0, '{}', 'a', x'00', 'a', 1)")
        assert db.audit_leak_candidates(max_rids=0) == {"window_floor": 0.0, "candidate_count": 1, "candidate_rids": []}
        assert db.audit_leak_candidates()["candidate_rids"] == [rid]


class TestWhatAForgottenMemoryLeaves:
    def test_its_entity_names_and_session_topics_still_show(self):
        # forget() hides the memory from reads and recall; the names extracted from its words
        # stay in the entity table and in the topics of the session it was written in, as the
        # README's list of what the store does not do says.
        db = VelmoraDB(":memory:", embedding_dim=64)
        sid = db.session_start("work", "agent")
        rid = db.record("Priya Raman moved to Lisbon.", namespace="work")
        db.think({"run_consolidation": False, "run_conflict_scan": False, "run_personality": False})
        db.session_end(sid)
        assert db.forget(rid) is True
        assert db.recall("Priya Raman Lisbon", top_k=5) == []
        names = {e["name"] for e in db.search_entities("Priya", entity_type=None, limit=20)}
        assert "Priya Raman" in names
        topics = db.session_history("work", "agent", limit=10)[0]["topics"]
        assert "Priya Raman" in topics
        db.close()
