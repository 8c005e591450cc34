"""What a new user meets first: the store refuses what it cannot keep with an error that names the
cause, and never half-answers (a linked record that says it is current when it is not, a
relation restated but kept invisible, a sentence's first word taken for a name).

The first tables are the mended cases; the last one pins the errors the README's table lists,
which are the store's documented behaviour."""

import json
import math

import pytest

import velmoradb
from velmoradb import VelmoraDB

from store_support import sql, vec

DIM = 8


@pytest.fixture
def builtin():
    # 64 dimensions: the built-in model embeds texts inside the engine.
    d = VelmoraDB(":memory:", embedding_dim=64)
    yield d
    d.close()


# --- refusals that name their cause -----------------------------------------------------------

def relate_nan(db, _tmp):
    db.relate("alice", "acme", "works_at", weight=math.nan)


def named_model_of_another_width(db, tmp):
    db.set_embedder_named("potion-base-8M")


REFUSALS = [
    # (label, store width, call, exception, exact message)
    ("relate-nan-weight", DIM, relate_nan, RuntimeError, "invalid input: relate: weight must be a finite number, got nan"),
    ("named-model-width-before-download", 64, named_model_of_another_width, RuntimeError,
     'invalid input: embedder "potion-base-8M" dim=256 but engine was opened with dim=64; either reopen with '
     "`VelmoraDB(path, embedding_dim=256)` or pick a differently-dimensioned named embedder"),
]


@pytest.mark.parametrize("width, call, exc, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusal_names_the_cause(tmp_path, monkeypatch, width, call, exc, message):
    # An empty cache folder: a catalog model would have to be downloaded, which the width check
    # must make unnecessary.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    d = VelmoraDB(":memory:", embedding_dim=width)
    try:
        ops_before = sql(d, "SELECT COUNT(*) AS n FROM oplog")[0]["n"]
        with pytest.raises(exc) as err:
            call(d, tmp_path)
        assert str(err.value) == message
        assert sql(d, "SELECT COUNT(*) AS n FROM oplog")[0]["n"] == ops_before
        assert sql(d, "SELECT COUNT(*) AS n FROM claims")[0]["n"] == 0
        assert not (tmp_path / "cache").exists(), "nothing was fetched"
    finally:
        d.close()


# --- linked records keep their status ---------------------------------------------------------

def test_recall_with_links_marks_a_superseded_linked_record(db):
    old = db.record("the office is on floor 3", embedding=vec(9))
    new = db.record("the office moved to floor 5", embedding=vec(1))
    db.link(new, old, "supersedes")
    plain = db.recall(query_embedding=vec(1), top_k=5, skip_reinforce=True)
    assert [r["rid"] for r in plain] == [new], "plain recall hides the superseded record"

    got = {r["rid"]: r for r in db.recall_with_links(query_embedding=vec(1), top_k=5, skip_reinforce=True)}
    assert set(got) == {new, old}
    assert got[new]["current_status"] == "active" and got[new]["superseded_by"] is None
    assert got[old]["current_status"] == "superseded"
    assert got[old]["superseded_by"] == new
    assert got[old]["why_retrieved"][0] == f"linked via supersedes from {new}"
    assert "\u26a0 superseded by a newer record \u2014 likely outdated" in got[old]["why_retrieved"]


def test_recall_with_links_keeps_a_live_linked_record_current(db):
    parent = db.record("parent", embedding=vec(1))
    child = db.record("child", embedding=vec(9), memory_type="semantic")
    db.link(parent, child, "derived_from")
    got = db.recall_with_links(query_embedding=vec(1), top_k=2, memory_type="episodic", skip_reinforce=True)
    assert [r["rid"] for r in got] == [parent, child]
    assert got[1]["current_status"] == "active" and got[1]["superseded_by"] is None
    assert got[1]["disputed_with"] == []


# --- a settled relation stated again ------------------------------------------------------------

def edge_names(db, entity):
    return sorted((e["src"], e["dst"]) for e in db.get_edges(entity))


def test_relate_revives_a_relation_a_resolution_tombstoned(db):
    db.relate("alice", "paris", "lives_in")
    london = db.relate("alice", "london", "lives_in")
    (found,) = db.scan_conflicts()
    db.resolve_conflict(found["conflict_id"], "keep_a", winner_rid=london)
    assert edge_names(db, "alice") == [("alice", "london")]

    again = db.relate("alice", "paris", "lives_in", weight=0.7)
    assert isinstance(again, str)
    assert edge_names(db, "alice") == [("alice", "london"), ("alice", "paris")]
    row = sql(db, "SELECT tombstoned, weight FROM claims WHERE src = 'alice' AND dst = 'paris'")
    assert row == [{"tombstoned": 0, "weight": 0.7}]


# --- sentence openers are no entities ---------------------------------------------------------

def test_ordinary_sentence_openers_are_no_entities(builtin):
    builtin.record_batch([
        {"text": "Please send the quarterly report to Alice."},
        {"text": "Given the weather, the picnic moved indoors."},
        {"text": "Number of retries was three before it worked."},
        {"text": "I asked Alice. Thanks came back an hour later."},
        {"text": "please note the number given here"},
    ])
    names = {e["name"] for e in builtin.search_entities(limit=50)}
    assert names == {"Alice"}
    linked = sql(builtin, "SELECT entity_name, COUNT(*) AS n FROM memory_entities GROUP BY entity_name")
    assert linked == [{"entity_name": "Alice", "n": 2}]


# --- the errors the README's table lists ------------------------------------------------------

class NoneEmbedder:
    def encode(self, text):
        return None


def gate_bogus(db):
    db.set_provenance_gate_mode("bogus")


def order_bogus(db):
    db.recall(query_embedding=vec(1), order="Relevance")


def correct_without_reason(db):
    rid = db.record("note", embedding=vec(1))
    db.correct(rid, new_text="new note", reason="  ")


def recall_without_query(db):
    db.recall()


def none_embedder_at_first_use(db):
    d = VelmoraDB(":memory:", embedding_dim=DIM, embedder=NoneEmbedder())
    try:
        d.record("needs a vector")
    finally:
        d.close()


def none_embedder_attached(db):
    db.set_embedder(NoneEmbedder())


DOCUMENTED = [
    ("gate-mode", gate_bogus, velmoradb.ProvenanceInconsistent,
     "provenance rejected at provenance_gate_mode: malformed gate mode 'bogus' (expected off|warn|enforce); "
     "refusing to silently disable the provenance gate"),
    ("order-is-case-sensitive", order_bogus, RuntimeError,
     'invalid input: recall: invalid `order` value "Relevance"; expected one of "relevance" (default) | '
     '"certainty" | "recency"'),
    ("validation-is-runtime-error", correct_without_reason, RuntimeError,
     "invalid input: correct: `reason` is required and must be non-empty; the audit trail is load-bearing"),
    ("missing-query-is-value-error", recall_without_query, ValueError,
     "Must provide either query or query_embedding"),
    ("constructor-embedder-unprobed", none_embedder_at_first_use, AttributeError,
     "'NoneType' object has no attribute 'tolist'"),
    ("set-embedder-probes", none_embedder_attached, TypeError,
     "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. Common cause: passing a "
     "str (str.encode is a charset codec, not an embedder)."),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in DOCUMENTED], ids=[c[0] for c in DOCUMENTED])
def test_documented_errors(db, call, exc, message):
    with pytest.raises(exc) as err:
        call(db)
    assert type(err.value) is exc
    assert str(err.value) == message


LINKS_AS_STORED = [
    # (label, requested type, target, stored type, outcome)
    ("unknown-type-becomes-custom", "related", "existing", "custom:related", "inserted"),
    ("capitals-are-custom-no-supersede", "SUPERSEDES", "existing", "custom:SUPERSEDES", "inserted"),
    ("dangling-target-accepted", "supports", "no-such-rid", "supports", "inserted"),
    ("dangling-supersedes-refused", "supersedes", "no-such-rid", "supersedes", "failed"),
]


@pytest.mark.parametrize("requested, target, stored, outcome", [c[1:] for c in LINKS_AS_STORED],
                         ids=[c[0] for c in LINKS_AS_STORED])
def test_links_as_stored(db, requested, target, stored, outcome):
    existing = db.record("existing", embedding=vec(2))
    target_rid = existing if target == "existing" else target
    rid, (got,) = db.record_with_links_partial("new", [{"target_rid": target_rid, "link_type": requested}],
                                               embedding=vec(1))
    assert got["result"] == outcome and got["link_type"] == stored
    if outcome == "inserted":
        assert [(r["rid"], r["link_type"], r["direction"]) for r in db.linked_records(rid, "outbound")] == [
            (target_rid, stored, "outbound")]
    hits = {r["rid"]: r for r in db.recall(query_embedding=vec(2), top_k=5, skip_reinforce=True)}
    if target == "existing":
        assert hits[existing]["current_status"] == "active", "only the exact text supersedes supersedes"


# --- docstrings that say what the method does --------------------------------------------------

def test_run_learning_reports_the_keys_its_docstring_names(db):
    report = json.loads(db.run_learning())
    assert report["outcome"] == "insufficient_evidence"
    doc = VelmoraDB.run_learning.__doc__
    for key in report:
        assert key in doc, key
    assert "think()" in doc and hasattr(db, "think"), "the think pass runs the loop too"
    assert json.loads(db.last_learning_report()) == report


def test_tenant_get_shares_the_open_engine_its_docstring_says(tmp_path):
    tm = velmoradb.TenantManager(str(tmp_path), embedding_dim=DIM)
    first = tm.get("acme")
    second = tm.get("acme")
    assert "shares its engine" in velmoradb.TenantManager.get.__doc__
    assert first.close() is False, "the second object still holds the one engine"
    rid = second.record("still open", embedding=vec(1))
    assert second.get(rid)["text"] == "still open"
    assert second.close() is True
