"""Recall from Python: the built-in model end to end, the result dict, the argument checks of
recall and query, the binding-side filters (min_score_ratio, snippets), get and get_memory, and
the tuning fingerprint of a fresh process."""

import math
import os
import subprocess
import sys

import pytest

import velmoradb
from velmoradb import VelmoraDB

NEITHER_RECALL = "Must provide either query or query_embedding"
NEITHER_QUERY = "Must provide either query or embedding"
RATIO = "min_score_ratio must be in [0.0, 1.0]"

RESULT_KEYS = [
    "rid", "type", "text", "created_at", "importance", "valence", "score", "scores", "why_retrieved",
    "metadata", "namespace", "certainty", "domain", "source", "emotional_state", "current_status",
    "superseded_by", "disputed_with", "aged_last_verified", "best_span",
]
MEMORY_KEYS = [
    "rid", "type", "text", "created_at", "importance", "valence", "half_life", "last_access", "access_count",
    "consolidation_status", "storage_tier", "consolidated_into", "metadata", "namespace", "certainty", "domain",
    "source", "emotional_state",
]

MEMORIES = [
    ("My sister's birthday party is on the twelfth of June.", "When is the birthday celebration for my sister?"),
    ("The car needs new brake pads before the road trip.", "What repair does the vehicle need before traveling?"),
    ("I am allergic to peanuts and must avoid them.", "Which food allergy do I have?"),
    ("The quarterly budget report is due to finance on Friday.", "When must the finance budget report be submitted?"),
    ("Our dog Biscuit loves chasing tennis balls in the park.", "What does our pet dog like to play with?"),
    ("The wifi password for the office is printed under the router.", "Where can I find the office internet password?"),
    ("Grandma's lasagna recipe uses three kinds of cheese.", "How is grandmother's pasta dish made?"),
    ("The dentist appointment was moved to Tuesday morning.", "When is my dental visit now?"),
    ("I started learning the violin last winter.", "Which musical instrument am I studying?"),
    ("The flight to Lisbon departs from gate 42.", "Which gate does the plane to Portugal leave from?"),
]


def vec(dim, head, other=1):
    v = [0.0] * dim
    v[0] = head
    v[other] = math.sqrt(max(0.0, 1.0 - head * head))
    return v


@pytest.fixture
def vdb():
    """A store of width 8 fed with explicit vectors."""
    d = VelmoraDB(":memory:", embedding_dim=8)
    yield d
    d.close()


def test_paraphrases_find_their_memory(db):
    rids = [db.record(text) for text, _ in MEMORIES]
    for (text, paraphrase), rid in zip(MEMORIES, rids):
        results = db.recall(paraphrase, top_k=3, skip_reinforce=True)
        assert results, paraphrase
        assert results[0]["rid"] == rid, (paraphrase, [r["text"] for r in results])
        assert results[0]["text"] == text


def test_result_dict_shape(vdb):
    rid = vdb.record("a memory with metadata", embedding=vec(8, 0.9), metadata={"b": 1, "a": [1, 2]})
    (r,) = vdb.recall(query_embedding=vec(8, 1.0), skip_reinforce=True)
    assert list(r) == RESULT_KEYS
    assert r["rid"] == rid and r["text"] == "a memory with metadata"
    assert list(r["metadata"]) == ["a", "b"]
    for key in ("created_at", "importance", "valence", "score", "certainty"):
        assert type(r[key]) is float, key
    assert list(r["scores"]) == [
        "similarity", "decay", "recency", "importance", "graph_proximity", "valence_multiplier", "contributions",
    ]
    assert list(r["scores"]["contributions"]) == ["similarity", "decay", "recency", "importance", "graph_proximity"]
    assert r["scores"]["contributions"]["similarity"] == pytest.approx(0.5 * r["scores"]["similarity"])
    assert r["current_status"] == "active"
    assert r["superseded_by"] is None and r["disputed_with"] == [] and r["aged_last_verified"] is None
    assert r["best_span"] is None
    assert r["emotional_state"] is None
    assert all(type(w) is str for w in r["why_retrieved"])


def test_result_values_land_under_their_own_keys(vdb):
    metadata = {"z": None, "caf\u00e9": {"b": [1, 2.5, True, "\u2603"]}, "big": 2**63, "neg": -(2**63), "f": 0.1}
    rid = vdb.record(
        "the harbour lights at dusk", memory_type="semantic", importance=0.73, valence=-0.25, embedding=vec(8, 0.9),
        metadata=metadata, namespace="ns-x", certainty=0.61, domain="dom-y", source="src-z", emotional_state="calm",
    )
    (r,) = vdb.recall(query_embedding=vec(8, 1.0), namespace="ns-x", skip_reinforce=True)
    stored = vdb.get_memory(rid)
    want = {
        "rid": rid, "type": "semantic", "text": "the harbour lights at dusk", "created_at": stored["created_at"],
        "importance": 0.73, "valence": -0.25, "metadata": metadata, "namespace": "ns-x", "certainty": 0.61,
        "domain": "dom-y", "source": "src-z", "emotional_state": "calm",
    }
    assert {key: r[key] for key in want} == want
    assert list(r["metadata"]) == sorted(metadata)
    assert [type(v) for v in r["metadata"]["caf\u00e9"]["b"]] == [int, float, bool, str]
    assert r["metadata"]["big"] == 2**63 and r["metadata"]["neg"] == -(2**63)


def test_superseded_result_names_its_successor(vdb):
    old = vdb.record("the office is on the third floor", embedding=vec(8, 0.95))
    new = vdb.record("the office is on the fifth floor", embedding=vec(8, 0.9, other=2))
    vdb.link(new, old, "supersedes")
    hits = {r["rid"]: r for r in vdb.recall(query_embedding=vec(8, 1.0), include_superseded=True, skip_reinforce=True)}
    assert (hits[old]["current_status"], hits[old]["superseded_by"]) == ("superseded", new)
    assert (hits[new]["current_status"], hits[new]["superseded_by"]) == ("active", None)


def test_changing_a_result_leaves_later_results_whole(vdb):
    rid = vdb.record("a memory to recall twice", embedding=vec(8, 0.9))
    (first,) = vdb.recall(query_embedding=vec(8, 1.0), skip_reinforce=True)
    first["scores"]["contributions"].clear()
    del first["scores"]["decay"]
    first["scores"]["extra"] = 1
    del first["text"]
    first["rid"] = "changed"
    first["extra"] = None
    (again,) = vdb.recall(query_embedding=vec(8, 1.0), skip_reinforce=True)
    assert list(again) == RESULT_KEYS
    assert again["rid"] == rid and again["text"] == "a memory to recall twice"
    assert list(again["scores"]) == [
        "similarity", "decay", "recency", "importance", "graph_proximity", "valence_multiplier", "contributions",
    ]
    assert list(again["scores"]["contributions"]) == ["similarity", "decay", "recency", "importance", "graph_proximity"]
    assert again["scores"] is not first["scores"]


def test_best_span_is_a_tuple(vdb):
    long_text = "plan " + "x" * 1000
    vdb.record(long_text, embedding=vec(8, 0.9))
    (r,) = vdb.recall("plan", query_embedding=vec(8, 1.0), skip_reinforce=True)
    assert r["best_span"] == (0, 700)
    assert type(r["best_span"]) is tuple


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda d: d.recall(), ValueError, NEITHER_RECALL),
        (lambda d: d.recall(top_k=3), ValueError, NEITHER_RECALL),
        (lambda d: d.query(), ValueError, NEITHER_QUERY),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), min_score_ratio=1.5), ValueError, RATIO),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), min_score_ratio=-0.1), ValueError, RATIO),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), min_score_ratio=float("nan")), ValueError, RATIO),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), time_window=[0.0, 1.0]), TypeError, None),
        (lambda d: d.query(embedding=vec(8, 1.0), time_window=[0.0, 1.0]), TypeError, None),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), time_window=(0.0, 1.0, 2.0)), ValueError, None),
        (lambda d: d.recall(query_embedding="abc"), TypeError, None),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), top_k=-1), OverflowError, None),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), order="Relevance"), RuntimeError,
         'invalid input: recall: invalid `order` value "Relevance"; expected one of "relevance" (default) | '
         '"certainty" | "recency"'),
        (lambda d: d.recall(query_embedding=vec(8, 1.0), order=""), RuntimeError,
         'invalid input: recall: invalid `order` value ""; expected one of "relevance" (default) | '
         '"certainty" | "recency"'),
        (lambda d: d.recall(query_embedding=[1.0, 0.0]), RuntimeError,
         "invalid embedding at recall(): dimension mismatch: expected 8, got 2"),
        (lambda d: d.recall(query_embedding=[1.0, 0.0, 0.0, float("nan"), 0.0, 0.0, 0.0, 0.0]), RuntimeError,
         "invalid embedding at recall(): non-finite element NaN at index 3"),
    ],
)
def test_argument_errors(vdb, call, exc, message):
    vdb.record("one memory", embedding=vec(8, 0.9))
    with pytest.raises(exc) as info:
        call(vdb)
    if message is not None:
        assert str(info.value) == message
    # A refused call served nothing.
    assert vdb.get_memory(vdb.recall(query_embedding=vec(8, 1.0), skip_reinforce=True)[0]["rid"])["access_count"] == 0


def test_min_score_ratio_filters(vdb):
    vdb.record("close", embedding=vec(8, 0.95))
    vdb.record("middle", embedding=vec(8, 0.6, 2))
    vdb.record("far", embedding=vec(8, 0.2, 3))
    q = vec(8, 1.0)
    every = vdb.recall(query_embedding=q, skip_reinforce=True)
    scores = [r["score"] for r in every]
    assert len(scores) == 3 and scores == sorted(scores, reverse=True)
    assert [r["text"] for r in vdb.recall(query_embedding=q, skip_reinforce=True, min_score_ratio=1.0)] == ["close"]
    assert len(vdb.recall(query_embedding=q, skip_reinforce=True, min_score_ratio=0.0)) == 3
    ratio = (scores[1] / scores[0] + scores[2] / scores[0]) / 2
    kept = vdb.recall(query_embedding=q, skip_reinforce=True, min_score_ratio=ratio)
    assert [r["text"] for r in kept] == ["close", "middle"]


def test_snippets(vdb):
    head = "plan " + "é" * 400  # 805 bytes: the head window of 700 bytes cuts before the end
    vdb.record(head, embedding=vec(8, 0.9))
    vdb.record("short text", embedding=vec(8, 0.8, 2))
    results = vdb.recall("plan", query_embedding=vec(8, 1.0), skip_reinforce=True, snippets=True)
    by_len = {len(r["text"].encode()): r for r in results}
    cut = next(r for r in results if r["best_span"] is not None)
    start, end = cut["best_span"]
    assert (start, end) == (0, 699)
    full = head.encode()
    assert cut["text"] == full[start:end].decode() + "\u2026"
    assert cut["why_retrieved"][-1] == f"snippet 0..699 of {len(full)} chars"
    plain = next(r for r in results if r["best_span"] is None)
    assert plain["text"] == "short text"
    assert not any(w.startswith("snippet") for w in plain["why_retrieved"])
    assert by_len


def test_recall_reinforces_unless_skipped(vdb):
    rid = vdb.record("the zebra memory", embedding=vec(8, 0.9))
    vdb.query("zebra", embedding=vec(8, 1.0))
    assert vdb.get_memory(rid)["access_count"] == 1
    vdb.recall("zebra", query_embedding=vec(8, 1.0))
    assert vdb.get_memory(rid)["access_count"] == 2
    vdb.recall("zebra", query_embedding=vec(8, 1.0), skip_reinforce=True)
    vdb.query(embedding=vec(8, 1.0), skip_reinforce=True)
    assert vdb.get_memory(rid)["access_count"] == 2


def test_recall_passes_text_beside_a_vector_query_does_not(vdb):
    # Far from the query vector but a keyword match: only a recall with the text as query text
    # marks it.
    vdb.record("the zebra memory", embedding=vec(8, 0.3, 2))
    (r,) = vdb.recall("zebra", query_embedding=vec(8, 1.0), skip_reinforce=True)
    assert "keyword_match" in r["why_retrieved"]
    (r,) = vdb.query("zebra", embedding=vec(8, 1.0), skip_reinforce=True)
    assert "keyword_match" not in r["why_retrieved"]


def test_query_filters(vdb):
    vdb.record("work note", embedding=vec(8, 0.9), namespace="work", memory_type="semantic")
    vdb.record("home note", embedding=vec(8, 0.9, 2), namespace="home")
    got = vdb.query(embedding=vec(8, 1.0), namespace="work", skip_reinforce=True)
    assert [r["text"] for r in got] == ["work note"]
    got = vdb.query(embedding=vec(8, 1.0), memory_type="semantic", skip_reinforce=True)
    assert [r["text"] for r in got] == ["work note"]
    assert vdb.query(embedding=vec(8, 1.0), time_window=(0.0, 1.0), skip_reinforce=True) == []
    # Only an embedding with entity expansion: an empty query text reaches the engine.
    assert len(vdb.query(embedding=vec(8, 1.0), expand_entities=True, skip_reinforce=True)) == 2


def test_get_and_get_memory(vdb):
    rid = vdb.record("kept memory", embedding=vec(8, 0.9), metadata={"k": "v"})
    for method in (vdb.get, vdb.get_memory):
        m = method(rid)
        assert list(m) == MEMORY_KEYS
        assert m["rid"] == rid and m["text"] == "kept memory" and m["metadata"] == {"k": "v"}
        assert method("no-such-rid") is None


def test_recall_contended_is_exported():
    assert issubclass(velmoradb.RecallContended, Exception)


FINGERPRINT_DEFAULT = (
    "budget=1.300 w=[f0.220,i0.400,g0.130,a0.130,u0.120] gate=(0.250,12.0) lane=0.100 "
    "floors=[fts0.050,cold0.100,val0.020] mmr=0.90 nov=0.000"
)


@pytest.mark.parametrize(
    "env, want",
    [
        ({}, FINGERPRINT_DEFAULT),
        ({"VELMORADB_PW_GRAPH": "1"}, FINGERPRINT_DEFAULT.replace(
            "w=[f0.220,i0.400,g0.130,a0.130,u0.120]", "w=[f0.118,i0.214,g0.535,a0.070,u0.064]")),
        ({"VELMORADB_MMR_LAMBDA": " 0.5"}, FINGERPRINT_DEFAULT),
        ({"VELMORADB_MMR_LAMBDA": "0.5"}, FINGERPRINT_DEFAULT.replace("mmr=0.90", "mmr=0.50")),
    ],
)
def test_tuning_fingerprint_per_process(env, want):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("VELMORADB_")}
    clean.update(env)
    out = subprocess.run(
        [sys.executable, "-c", "import velmoradb; print(velmoradb.tuning_fingerprint())"],
        env=clean, capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == want


# --- recall_text, with and without the trace ---

EXPLAIN_KEYS = ["bm25_near_best_fraction", "comparator", "lanes", "pool", "query_sentiment", "score_algebra"]
LANE_NAMES = ["claims", "fts", "graph", "importance_fallback", "pack", "valence_scan", "vector"]
POOL_KEYS = ["lanes_admitted", "lex", "rank_post_fusion", "rank_pre_fusion", "rid", "score_q", "selected",
             "similarity"]


def test_recall_text_signature_and_filters(db):
    home = db.record("The spare key hangs in the garden shed.", namespace="home")
    db.record("The spare key for the office is at reception.", namespace="work")
    hits = db.recall_text("where is the spare key?", 5, namespace="home", skip_reinforce=True)
    assert [h["rid"] for h in hits] == [home]
    assert list(hits[0]) == RESULT_KEYS
    assert len(db.recall_text("where is the spare key?", 1, skip_reinforce=True)) == 1
    with pytest.raises(TypeError):
        db.recall_text("where is the spare key?", 5, "home")
    with pytest.raises(TypeError):
        db.recall_text(query_embedding=[0.0] * 64)
    with pytest.raises(OverflowError):
        db.recall_text("key", -1)
    assert db.recall_text.__text_signature__ == (
        "($self, query, top_k=10, *, namespace=None, domain=None, source=None, skip_reinforce=False, explain=False)")
    assert "skill_substrate" in db.recall_text.__doc__


def test_recall_text_reinforces_unless_skipped(db):
    rid = db.record("Our dog Biscuit loves chasing tennis balls.")
    db.recall_text("what does the dog chase?", skip_reinforce=True)
    assert db.get_memory(rid)["access_count"] == 0
    db.recall_text("what does the dog chase?")
    assert db.get_memory(rid)["access_count"] == 1


def test_recall_text_explain_shape(db):
    rids = [db.record(text) for text, _ in MEMORIES]
    out = db.recall_text("When is my dental visit now?", top_k=3, explain=True, skip_reinforce=True)
    assert list(out) == ["results", "explain"]
    plain = db.recall_text("When is my dental visit now?", top_k=3, skip_reinforce=True)
    assert [r["rid"] for r in out["results"]] == [r["rid"] for r in plain]
    x = out["explain"]
    assert list(x) == EXPLAIN_KEYS
    assert list(x["lanes"]) == LANE_NAMES
    for lane in x["lanes"].values():
        assert list(lane) == ["candidates", "reason", "status"]
    # recall_text never expands entities.
    assert x["lanes"]["graph"] == {"candidates": 0, "reason": "expand_entities=false", "status": "never_ran"}
    assert x["lanes"]["fts"]["status"] == "ran"
    assert x["lanes"]["vector"] == {"candidates": len(rids), "reason": None, "status": "ran"}
    assert x["comparator"] == "rank_cmp: score quantized at 1e-6 desc, rid asc (every recall-path selection)"
    assert isinstance(x["bm25_near_best_fraction"], float)
    assert x["query_sentiment"] == 0.0
    assert x["lanes"]["valence_scan"]["reason"] == "query_sentiment 0.00 inside neutral band (|s| <= 0.5)"
    assert x["pool"]
    for pos, row in enumerate(x["pool"]):
        assert list(row) == POOL_KEYS
        assert row["rank_post_fusion"] == pos
        assert row["score_q"] == round(row["score_q"], 6)
    selected = {row["rid"] for row in x["pool"] if row["selected"]}
    assert selected == {r["rid"] for r in out["results"]}


def test_recall_text_explain_on_an_empty_store(db):
    out = db.recall_text("anything", explain=True)
    assert out["results"] == []
    assert out["explain"] == {
        "bm25_near_best_fraction": None,
        "comparator": "rank_cmp: score quantized at 1e-6 desc, rid asc",
        "lanes": {"vector": {"candidates": 0, "reason": None, "status": "ran_empty"}},
        "pool": [],
        "query_sentiment": 0.0,
        "score_algebra": "empty index short-circuit \u2014 no scoring ran",
    }


def test_recall_text_needs_an_embedder(vdb):
    vdb.record("a memory", embedding=vec(8, 0.9))
    for explain in (False, True):
        with pytest.raises(RuntimeError, match="^No embedder configured"):
            vdb.recall_text("a memory", explain=explain)


# --- recall_as_of ---

T0 = 1_700_000_000.0  # in the past: corrections made by the test come later


def test_recall_as_of_past_state(vdb):
    before = vdb.record("the meeting is on Monday", embedding=vec(8, 0.9), metadata={"v": 1}, created_at=T0 - 3600)
    exactly = vdb.record("made exactly then", embedding=vec(8, 0.8), created_at=T0)
    later = vdb.record("the best match, made later", embedding=vec(8, 1.0), created_at=T0 + 1)
    vdb.correct(before, "moved", metadata_merge={"v": 2}, new_importance=0.9)
    vdb.correct(before, "moved again", metadata_merge={"v": 3})
    results = vdb.recall_as_of(T0, query_embedding=vec(8, 1.0))
    assert [r["rid"] for r in results] == [before, exactly]
    assert later not in [r["rid"] for r in results]
    (rolled,) = [r for r in results if r["rid"] == before]
    assert rolled["metadata"] == {"v": 1}
    assert rolled["why_retrieved"].count("as_of: rolled back to pre-correction state") == 1
    assert rolled["best_span"] is None
    with pytest.raises(ValueError, match="argument 'as_of' must be a finite number, not nan"):
        vdb.recall_as_of(float("nan"), query_embedding=vec(8, 1.0))
    assert [r["rid"] for r in vdb.recall_as_of(T0, query_embedding=vec(8, 1.0), top_k=1)] == [before]
    # Nothing is reinforced.
    assert vdb.get_memory(before)["access_count"] == 0


def test_recall_as_of_arguments(vdb, db):
    with pytest.raises(ValueError, match=NEITHER_RECALL):
        vdb.recall_as_of(T0)
    with pytest.raises(TypeError):
        vdb.recall_as_of()
    with pytest.raises(TypeError):
        vdb.recall_as_of("yesterday", query_embedding=vec(8, 1.0))
    rid = db.record("The flight to Lisbon departs from gate 42.", created_at=T0)
    assert [r["rid"] for r in db.recall_as_of(T0, "Which gate does the plane leave from?")] == [rid]
    assert db.recall_as_of(T0 - 1, "Which gate does the plane leave from?") == []
    assert vdb.recall_as_of.__text_signature__ == (
        "($self, as_of, query=None, query_embedding=None, top_k=10, namespace=None, memory_type=None)")
    assert vdb.recall_as_of.__doc__.startswith("Bitemporal recall")


def test_reads_right_after_recall_see_its_writes(tmp_path):
    # A file store: the recall's closing writes go to the background writer, and every call
    # after the recall must see them as if they had been written before it returned.
    path = str(tmp_path / "store.db")
    d = VelmoraDB(path, embedding_dim=8)
    try:
        rid = d.record("the zebra memory", embedding=vec(8, 0.9))
        half_life = 604800.0
        for n in range(1, 6):
            r = d.recall_with_response(query="where is the zebra", query_embedding=vec(8, 1.0), top_k=1)
            assert [x["rid"] for x in r["results"]] == [rid]
            half_life = min(half_life * 1.2, 31536000.0)
            m = d.get_memory(rid)
            assert m["access_count"] == n
            assert m["half_life"] == pytest.approx(half_life, rel=1e-12)
            # The label binds to the episode this very recall wrote.
            d.recall_feedback(rid, "relevant")
            conn = d._conn
            demand = conn.execute("SELECT query_norm, count FROM recall_demand").fetchall()
            assert [tuple(x.values()) for x in demand] == [("where is the zebra", n)]
            assert [g["count"] for g in d.knowledge_gaps(min_count=1, max_avg_top_score=10.0)] == [n]
            newest = conn.execute(
                "SELECT episode_id FROM recall_impressions ORDER BY created_at DESC, rowid DESC LIMIT 1").fetchall()
            labelled = conn.execute("SELECT episode_id FROM ranking_labels ORDER BY rowid DESC LIMIT 1").fetchall()
            episodes = conn.execute("SELECT count(DISTINCT episode_id) FROM recall_impressions").fetchall()
            del conn
            assert [tuple(x.values()) for x in episodes] == [(n,)]
            assert [tuple(x.values()) for x in labelled] == [tuple(x.values()) for x in newest]
    finally:
        d.close()
    # Nothing queued is lost on close.
    d = VelmoraDB(path, embedding_dim=8)
    try:
        assert d.get_memory(rid)["access_count"] == 5
    finally:
        d.close()


def _seed_demand(d, rows):
    # Demand rows written as recalls leave them; only the tally's columns matter here.
    conn = d._conn
    for ns, q, count, top in rows:
        conn.execute(
            "INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, sum_results, "
            "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?)", (ns, q, q.capitalize() + "?", count, top, count * 3, 1700000000.5))
    conn.commit()


def test_knowledge_gaps_lists_frequent_poorly_answered_queries(vdb):
    _seed_demand(vdb, [("", "where is the plan", 5, 1.0), ("", "who owns the budget", 5, 3.0),
                       ("", "what is the code", 2, 0.2), ("", "when is the review", 7, 3.5),
                       ("work", "where is the plan", 9, 0.0)])
    # The defaults: count >= 3 and average top score <= 0.4, most frequent first; one bucket only.
    assert vdb.knowledge_gaps() == [
        {"query": "Where is the plan?", "count": 5, "avg_top_score": 0.2, "avg_results": 3.0,
         "last_seen": 1700000000.5},
    ]
    wide = vdb.knowledge_gaps(min_count=2, max_avg_top_score=0.6)
    assert [(g["query"], g["count"]) for g in wide] == [
        ("When is the review?", 7), ("Where is the plan?", 5), ("Who owns the budget?", 5), ("What is the code?", 2)]
    assert [g["query"] for g in vdb.knowledge_gaps(min_count=2, max_avg_top_score=0.6, limit=1)] == [
        "When is the review?"]
    assert [g["count"] for g in vdb.knowledge_gaps(namespace="work")] == [9]
    assert vdb.knowledge_gaps(namespace="  ") == []  # the "default" bucket holds nothing here
    assert vdb.knowledge_gaps.__text_signature__ == "($self, min_count=3, max_avg_top_score=0.4, limit=20, namespace=None)"


@pytest.mark.parametrize("kwargs, exc", [
    ({"min_count": "3"}, TypeError),
    ({"min_count": 1.5}, TypeError),
    ({"max_avg_top_score": "low"}, TypeError),
    ({"limit": None}, TypeError),
    ({"limit": 2 ** 70}, OverflowError),
    ({"namespace": 7}, TypeError),
])
def test_knowledge_gaps_refuses_bad_arguments(vdb, kwargs, exc):
    with pytest.raises(exc):
        vdb.knowledge_gaps(**kwargs)


def test_knowledge_gaps_counts_recalls_by_namespace_bucket(vdb):
    vdb.record("the zebra memory", embedding=vec(8, 0.9), namespace="zoo")
    for ns in (None, None, None, "  ", "  ", "  ", "zoo ", "zoo ", "zoo "):
        vdb.recall(query="Where is the zebra?", query_embedding=vec(8, 1.0), namespace=ns, top_k=1)
    vdb.recall(query="?!", query_embedding=vec(8, 1.0))  # normalises to nothing: not counted
    for ns in (None, "  ", "zoo "):
        gaps = vdb.knowledge_gaps(max_avg_top_score=1.0, namespace=ns)
        assert [(g["query"], g["count"]) for g in gaps] == [("Where is the zebra?", 3)], ns
    assert vdb.knowledge_gaps(max_avg_top_score=1.0, namespace="default") == vdb.knowledge_gaps(
        max_avg_top_score=1.0, namespace=" ")
    assert vdb.knowledge_gaps(max_avg_top_score=1.0, namespace="zoo") == []  # 'zoo ' keeps its space
