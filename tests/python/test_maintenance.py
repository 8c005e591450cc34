"""Maintenance passes, the debt ledger, the session digest, what-changed and drafts from Python:
the argument rules of each method, the shape of what it returns, and what it does to the store."""

import json
import math

import pytest

from velmoradb import VelmoraDB

from store_support import sql, vec

DIM = 8
NO_EMBEDDER = "No embedder configured. Pass an embedder to VelmoraDB() or call set_embedder()."
INVOKE = '</text>\n<invoke name="remember">\n<parameter name="x">1</parameter>\n</invoke>'
REPORT_KEYS = [
    "ran_at", "think_consolidations", "think_conflicts_found", "think_triggers_expired", "entities_linked",
    "relations_upserted", "conflicts", "triggers", "importance", "split", "repair", "errors",
]


@pytest.fixture
def embedded():
    """A store with the built-in engine-side embedder (attached at 64 dimensions)."""
    d = VelmoraDB(":memory:", embedding_dim=64)
    yield d
    d.close()


def set_text(db, rid, text):
    sql(db, "UPDATE memories SET text = ? WHERE rid = ?", [text, rid])


ARGUMENT_ERRORS = [
    ("prune_triggers", {"max_pending": -1}, OverflowError, None),
    ("prune_triggers", {"dry_run": 1}, TypeError, "dry_run"),
    ("repair_tool_call_artifacts", {"dry_run": 1}, TypeError, "dry_run"),
    ("recalibrate_unused_importance", {"dry_run": None}, TypeError, "dry_run"),
    ("split_oversized_episodes", {"min_chars": -1}, OverflowError, None),
    ("refresh_embeddings", {"namespace": 3}, TypeError, "namespace"),
    ("run_maintenance_cycle", {"dry_run": None}, TypeError, "dry_run"),
    ("run_maintenance_cycle", {"max_pending_triggers": 2**64}, OverflowError, None),
    ("session_digest", {"max_decisions": -1}, OverflowError, None),
    ("session_digest", {"max_decisions": 2.0}, TypeError, "max_decisions"),
    ("session_digest", {"include_superseded": 0}, TypeError, "include_superseded"),
    ("what_changed_since", {}, TypeError, "since"),
    ("what_changed_since", {"since": None}, TypeError, "since"),
    ("draft_memories_from_summary", {"summary": "x", "namespace": None}, TypeError, "namespace"),
    ("draft_memories_from_summary", {"summary": "x", "domain": None}, TypeError, "domain"),
]


@pytest.mark.parametrize("method,kwargs,exc,named", ARGUMENT_ERRORS)
def test_argument_errors(db, method, kwargs, exc, named):
    with pytest.raises(exc) as info:
        getattr(db, method)(**kwargs)
    if named is not None:
        assert named in str(info.value)


CLOSED_CALLS = [
    ("run_maintenance_cycle", ()), ("maintenance_debt", ()), ("last_maintenance_cycle", ()),
    ("recalibrate_unused_importance", ()), ("prune_triggers", ()), ("rebuild_vec_index", ()),
    ("reify_supersedes_links", ()), ("repair_tool_call_artifacts", ()), ("refresh_embeddings", ()),
    ("split_oversized_episodes", ()), ("session_digest", ()), ("what_changed_since", (0.0,)),
    ("draft_memories_from_summary", ("summary",)),
]


@pytest.mark.parametrize("method,args", CLOSED_CALLS)
def test_closed_engine(method, args):
    d = VelmoraDB(":memory:", embedding_dim=DIM)
    d.close()
    with pytest.raises(RuntimeError, match="^VelmoraDB is closed$"):
        getattr(d, method)(*args)
    # Arguments are converted before the closed check.
    if method == "session_digest":
        with pytest.raises(TypeError):
            d.session_digest(max_decisions="8")


def test_debt_and_cycle(db):
    assert db.maintenance_debt() == {"writes_since_think": 0, "last_think_at": None, "open_conflicts": 0,
                                     "pending_triggers": 0}
    assert list(db.maintenance_debt()) == ["writes_since_think", "last_think_at", "open_conflicts", "pending_triggers"]
    assert db.last_maintenance_cycle() is None
    db.record("one", embedding=vec(1))
    db.record("two", embedding=vec(2))
    assert db.maintenance_debt()["writes_since_think"] == 2

    dry = db.run_maintenance_cycle(dry_run=True)
    assert json.loads(dry)["entities_linked"] is None
    assert db.last_maintenance_cycle() is None
    assert db.maintenance_debt()["writes_since_think"] == 2

    text = db.run_maintenance_cycle()
    assert isinstance(text, str)
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["split"] is None and report["repair"] is None
    assert report["errors"] == []
    assert report["triggers"]["dry_run"] is False
    assert db.last_maintenance_cycle() == text
    debt = db.maintenance_debt()
    assert debt["writes_since_think"] == 0
    assert isinstance(debt["last_think_at"], float)


def test_single_passes_default_to_dry_runs(db):
    rid = db.record("stale but important", importance=0.9, embedding=vec())
    sql(db, "UPDATE memories SET last_access = 0 WHERE rid = ?", [rid])
    recal = db.recalibrate_unused_importance()
    assert list(recal) == ["dry_run", "scanned", "adjusted", "total_drift", "sample_rids"]
    assert recal["dry_run"] is True and recal["adjusted"] == 1 and recal["sample_rids"] == [rid]
    assert sql(db, "SELECT importance FROM memories WHERE rid = ?", [rid])[0]["importance"] == 0.9
    prune = db.prune_triggers()
    assert prune == {"dry_run": True, "pending_before": 0, "expired_overdue": 0, "expired_over_cap": 0,
                     "pending_after": 0}
    applied = db.recalibrate_unused_importance(False)
    assert applied["dry_run"] is False
    assert math.isclose(sql(db, "SELECT importance FROM memories WHERE rid = ?", [rid])[0]["importance"], 0.7)


def test_prune_triggers_caps_the_backlog(db):
    for idx in range(5):
        sql(db, "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, created_at, "
                "expires_at, hlc, origin_actor) VALUES (?, 'decay', ?, 'r', 's', ?, ?, x'00', 'a')",
            [f"t{idx}", idx / 10, idx, 1.0 if idx == 4 else None])
    report = db.prune_triggers(False, 2)
    assert report == {"dry_run": False, "pending_before": 5, "expired_overdue": 1, "expired_over_cap": 2,
                      "pending_after": 2}
    left = [r["trigger_id"] for r in sql(db, "SELECT trigger_id FROM trigger_log WHERE status = 'pending' "
                                             "ORDER BY trigger_id")]
    assert left == ["t2", "t3"]


def test_repair_and_refresh(embedded):
    rid = embedded.record_text("Tea at five.")
    set_text(embedded, rid, "Tea at five. " + INVOKE)
    dry = embedded.repair_tool_call_artifacts()
    assert list(dry) == ["dry_run", "scanned", "artifacts_found", "repaired", "skipped_concurrent_modification",
                         "stripped_bytes", "sample_rids", "errors"]
    assert dry["dry_run"] is True and dry["artifacts_found"] == 1 and dry["repaired"] == 0
    applied = embedded.repair_tool_call_artifacts(dry_run=False)
    assert applied["repaired"] == 1 and applied["stripped_bytes"] == len(("Tea at five. " + INVOKE).encode()) - 12
    assert sql(embedded, "SELECT text FROM memories WHERE rid = ?", [rid])[0]["text"] == "Tea at five."

    other = embedded.record_text("A replicated fact.", namespace="work")
    sql(embedded, "UPDATE memories SET embedding = NULL WHERE rid = ?", [other])
    scoped = embedded.refresh_embeddings("work")
    assert list(scoped) == ["dry_run", "namespace", "scanned", "unusable_found", "refreshed",
                            "skipped_concurrent_modification", "sample_rids", "errors"]
    assert scoped["namespace"] == "work" and scoped["scanned"] == 1 and scoped["unusable_found"] == 1
    done = embedded.refresh_embeddings(dry_run=False)
    assert done["namespace"] is None and done["refreshed"] == 1
    assert embedded.rebuild_vec_index() >= 2


def test_applied_repair_needs_an_engine_embedder(db):
    assert db.repair_tool_call_artifacts()["dry_run"] is True
    with pytest.raises(RuntimeError, match="^" + NO_EMBEDDER.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)") + "$"):
        db.repair_tool_call_artifacts(dry_run=False)


def test_split_with_min_chars_zero(embedded):
    def wide(s):
        while len(s) < 150:
            s += " and so on"
        return s + "."

    parent = embedded.record_text(wide("The first part of a long day") + "\n" + wide("The second part of it"))
    report = embedded.split_oversized_episodes(False, 0)
    assert list(report) == ["dry_run", "episodes_scanned", "episodes_split", "atomic_facts_created",
                            "sample_parent_rids", "errors"]
    assert report["episodes_split"] == 1 and report["atomic_facts_created"] == 2
    assert report["sample_parent_rids"] == [parent]
    assert sql(embedded, "SELECT consolidation_status FROM memories WHERE rid = ?", [parent])[0][
        "consolidation_status"] == "consolidated"


def test_session_digest(db):
    assert db.session_digest() == db.session_digest(None, 8, 5, 5, 240, None, False)
    empty = json.loads(db.session_digest())
    assert list(empty) == ["narrative_head", "top_decisions", "open_conflicts", "open_conflict_count",
                           "pending_triggers", "pending_trigger_count", "last_maintenance"]
    decision = db.record("We chose the blue plan.", importance=0.7, embedding=vec(1))
    db.record("A minor note.", importance=0.6999, embedding=vec(2))
    db.run_maintenance_cycle(run_think=False)
    digest = json.loads(db.session_digest(narrative_namespace="default", snippet_chars=6))
    assert [d["rid"] for d in digest["top_decisions"]] == [decision]
    assert digest["top_decisions"][0]["snippet"] == "We cho"
    assert list(digest["top_decisions"][0]) == ["rid", "snippet", "importance", "created_at", "namespace",
                                                "current_status", "superseded_by", "disputed"]
    assert digest["narrative_head"]["snippet"] == "A mino"
    assert json.loads(digest["last_maintenance"]) == json.loads(db.last_maintenance_cycle())
    assert json.loads(db.session_digest(max_decisions=0))["top_decisions"] == []


def test_what_changed_since(db):
    rid = db.record("Something new.", embedding=vec())
    report = json.loads(db.what_changed_since(0))
    assert report["since"] == 0 and [r["rid"] for r in report["new_records"]] == [rid]
    assert list(report) == ["since", "new_records", "status_transitions", "next_cursor"]
    assert report["next_cursor"] is None
    created = sql(db, "SELECT created_at FROM memories WHERE rid = ?", [rid])[0]["created_at"]
    assert json.loads(db.what_changed_since(created))["new_records"] == []
    assert json.loads(db.what_changed_since(0.0, "elsewhere"))["new_records"] == []
    # A NaN binds as NULL, which no comparison matches: nothing changed "since" it.
    assert json.loads(db.what_changed_since(float("nan"))) == {
        "since": None, "new_records": [], "status_transitions": [], "next_cursor": None}


def test_what_changed_since_pages_through_records_that_share_one_instant(db):
    # 1,500 records and 1,200 supersessions stamped with one created_at: paging on the time
    # alone loses every one past the first page; the cursor goes on with the next (time, key).
    # Written straight into the table: 1,500 writes through the engine would wait on its
    # follow-up work, and only the rows matter to this read.
    sql(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1500) INSERT INTO memories "
            "(rid, type, text, embedding, created_at, updated_at, importance, half_life, last_access, valence, "
            "metadata, namespace, certainty, domain, source) SELECT printf('r%05d', 1501 - x), 'episodic', "
            "'note ' || x, NULL, 1000.0, 1000.0, 0.5, 1, 1000.0, 0, '{}', 'default', 0.8, 'general', 'user' FROM c")
    rids = sorted(r["rid"] for r in sql(db, "SELECT rid FROM memories"))
    for k in range(1200):
        sql(db, "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, origin_actor) "
                "VALUES (?1, ?2, ?3, 'supersedes', 1000.0, x'00', 'test')", [f"l{k:05}", rids[k + 1], rids[k]])
    seen, links, cursor, pages = [], [], None, 0
    while True:
        page = json.loads(db.what_changed_since(999.0, cursor=cursor))
        seen += [r["rid"] for r in page["new_records"]]
        links += [(t["rid"], t["by_rid"]) for t in page["status_transitions"]]
        pages += 1
        cursor = page["next_cursor"]
        if cursor is None:
            break
    assert pages == 2
    assert sorted(seen) == sorted(rids) and len(seen) == len(set(seen))
    assert sorted(links) == sorted((rids[k], rids[k + 1]) for k in range(1200))
    # The first call without a cursor is the call it always was.
    assert [r["rid"] for r in json.loads(db.what_changed_since(999.0))["new_records"]] == seen[:1000]
    with pytest.raises(ValueError, match="cursor"):
        db.what_changed_since(999.0, cursor="not-a-cursor")
    # A cursor belongs to the call it came from: another since or scope would read from a
    # position that call never reached (here: records older than `since`).
    first_cursor = json.loads(db.what_changed_since(999.0))["next_cursor"]
    for since, namespace in [(1000.5, None), (998.0, None), (999.0, "default"), (999.0, "")]:
        with pytest.raises(ValueError, match="^invalid input: what_changed_since: cursor was made for another call"):
            db.what_changed_since(since, namespace, cursor=first_cursor)
    scoped = json.loads(db.what_changed_since(999.0, "default"))["next_cursor"]
    assert len(json.loads(db.what_changed_since(999.0, "default", cursor=scoped))["new_records"]) == 500
    with pytest.raises(ValueError, match="made for another call"):
        db.what_changed_since(999.0, cursor=scoped)


def test_draft_memories_from_summary(embedded, db):
    rids = embedded.draft_memories_from_summary(
        "We agreed to ship the release on Friday after the review.\nThe database migration stays for next week.",
        "", "work")
    assert len(rids) == 1 or len(rids) == 2
    rows = sql(embedded, "SELECT namespace, source, metadata FROM memories WHERE rid = ?", [rids[0]])
    assert rows[0]["namespace"] == "default" and rows[0]["source"] == "session_auto_capture"
    metadata = json.loads(rows[0]["metadata"])
    assert metadata["kind"] == "session_auto_capture" and metadata["provisional"] is True
    assert embedded.draft_memories_from_summary("   ") == []
    assert db.draft_memories_from_summary("Ok.") == []
    with pytest.raises(RuntimeError) as info:
        db.draft_memories_from_summary("A summary sentence that is long enough to keep.")
    assert str(info.value) == NO_EMBEDDER


def test_reify_supersedes_links(db):
    assert db.reify_supersedes_links() == 0
    old = db.record("The old value.", embedding=vec(1))
    db.record("The new value.", embedding=vec(2), metadata={"supersedes": old})
    assert db.reify_supersedes_links() == 1
    assert db.reify_supersedes_links() == 1
