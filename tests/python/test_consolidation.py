"""Consolidation from Python: the module functions and get_patterns."""

import math
import struct

import pytest

import velmoradb
from store_support import sql, wait_for_materializer
from velmoradb import (
    VelmoraDB,
    _cosine_similarity,
    _extractive_summary,
    _find_clusters,
    consolidate,
    consolidate_cluster,
    find_consolidation_candidates,
    summarize_cluster,
)

DIM = 4
NOTES = [
    "Met with Dana to plan the product launch",
    "Planned the launch schedule with Dana",
    "Dana and I reviewed the launch plan",
]


def store_with_notes(texts=NOTES):
    db = VelmoraDB(embedding_dim=DIM)
    rids = [db.record(t, embedding=[1.0, 0.01 * k, 0.0, 0.0]) for k, t in enumerate(texts)]
    # The entity rule reads the linked entities, which the materializer writes after the record:
    # a store read half-way through would cluster by whichever notes it has linked so far.
    wait_for_materializer(db)
    return db, rids


def test_all_lists_the_functions_in_order():
    names = [n for n in velmoradb.__all__ if n in {
        "consolidate", "find_consolidation_candidates", "consolidate_cluster", "summarize_cluster",
        "_cosine_similarity", "_extractive_summary", "_find_clusters"}]
    assert names == ["consolidate", "find_consolidation_candidates", "consolidate_cluster", "summarize_cluster",
                     "_cosine_similarity", "_extractive_summary", "_find_clusters"]
    assert consolidate.__doc__.startswith("Run the full consolidation pipeline.\n")
    assert "embedding dilution" in summarize_cluster.__doc__


@pytest.mark.parametrize("a,b,want", [
    ([1.0, 0.0], [1.0, 0.0, 5.0], 1 / math.sqrt(26)),
    ([0.0, 0.0], [3.0, 4.0], 0.0),
    ([], [], 0.0),
    ([1.0, 2.0], (2.0, 4.0), 1.0),
])
def test_cosine_similarity(a, b, want):
    assert _cosine_similarity(a, b) == pytest.approx(want, abs=1e-12)


def test_cosine_refuses_a_str():
    with pytest.raises(TypeError):
        _cosine_similarity("ab", [1.0])


def test_find_clusters_returns_the_callers_dicts():
    week = 7 * 86400.0
    ms = [
        {"rid": "a", "embedding": [1.0, 0.0], "created_at": 0.0},
        {"rid": "b", "embedding": [1.0, 0.0], "created_at": week},
        {"rid": "c", "embedding": [1.0, 0.0], "created_at": 2 * week + 1},
        {"rid": "no-vector", "created_at": 1.0},
        {},
    ]
    clusters = _find_clusters(ms)
    assert clusters == [[ms[0], ms[1]]]
    assert clusters[0][0] is ms[0] and clusters[0][1] is ms[1]
    assert _find_clusters(ms[:1]) == []
    assert _find_clusters(ms[:2], max_cluster_size=1) == [[ms[0], ms[1]]]


@pytest.mark.parametrize("memory,error", [
    ({"created_at": None}, TypeError),
    ({"embedding": "abc"}, TypeError),
    ({"rid": 7}, TypeError),
])
def test_memory_dict_types(memory, error):
    with pytest.raises(error):
        _find_clusters([memory, {}])


def test_memory_dict_namespace_falls_back_and_items_must_be_dicts():
    assert _extractive_summary([{"text": "x", "namespace": 7}]) == "x"
    with pytest.raises(TypeError):
        _extractive_summary(["not a dict"])
    with pytest.raises(TypeError):
        _extractive_summary("text")


def test_extractive_summary():
    ms = [{"text": "A", "importance": 0.9}, {"text": " B ", "importance": 0.5}, {"text": "B", "importance": 0.5},
          {"text": "A", "importance": 0.1}]
    assert _extractive_summary(ms) == "A | B | B"
    assert _extractive_summary([]) == ""


def test_find_candidates_and_dry_run():
    db, rids = store_with_notes()
    clusters = find_consolidation_candidates(db)
    assert [[m["rid"] for m in c] for c in clusters] == [rids]
    assert list(clusters[0][0]) == ["rid", "type", "text", "embedding", "created_at", "importance", "valence",
                                    "half_life", "last_access", "metadata"]
    assert find_consolidation_candidates(db, limit=0) == []
    before = db.stats()
    previews = consolidate(db, dry_run=True)
    assert previews == [{"cluster_size": 3, "preview_summary": " | ".join(NOTES), "source_rids": rids,
                         "texts": NOTES}]
    assert db.stats()["operations"] == before["operations"]


def test_consolidate_without_an_embedder_writes_the_members_mean_vector():
    db, rids = store_with_notes()
    [r] = consolidate(db)
    assert r["source_rids"] == rids and r["embedded_from_text"] is False
    assert all(db.get_memory(x)["consolidation_status"] == "consolidated" for x in rids)
    stored = sql(db, "SELECT embedding FROM memories WHERE rid = ?", [r["consolidated_rid"]])[0]["embedding"]
    values = struct.unpack(f"<{DIM}f", stored)
    assert values == pytest.approx([1.0, 0.01, 0.0, 0.0], abs=1e-6)


def test_think_consolidates_on_a_store_without_an_embedder():
    # Every store without an engine-side embedder used to fail its whole think pass here.
    db, rids = store_with_notes()
    r = db.think({"min_active_memories": 0})
    assert r["consolidation_count"] == 1
    assert all(db.get_memory(x)["consolidation_status"] == "consolidated" for x in rids)


def far_apart_notes(db, count, start=0.0):
    """Notes a day apart with orthogonal-ish vectors: none folds with another."""
    rids = []
    for k in range(count):
        v = [0.0] * DIM
        v[k % DIM] = 1.0
        v[(k + 1) % DIM] = 0.001 * k
        rids.append(db.record(f"unrelated note {k}", embedding=v, created_at=start + k * 30 * 86400.0))
    return rids


def test_candidates_reach_past_memories_that_fold_with_nothing():
    # 120 old notes that fold with nothing, then a cluster: the cluster lies past the first
    # page of the default limit and must still be found.
    db = VelmoraDB(embedding_dim=DIM)
    far_apart_notes(db, 120, start=1e9)
    recent = [db.record(t, embedding=[1.0, 0.01 * k, 0.0, 0.0], created_at=2e9 + k) for k, t in enumerate(NOTES)]
    wait_for_materializer(db)
    assert [[m["rid"] for m in c] for c in find_consolidation_candidates(db)] == [recent]
    assert [r["source_rids"] for r in consolidate(db)] == [recent]


def test_repeated_small_passes_keep_folding():
    # After many consolidations, a small limit used to see only former consolidations and the
    # old unfolded notes, and returned [] for good.
    db = VelmoraDB(embedding_dim=DIM)
    far_apart_notes(db, 25, start=1e9)
    folded = 0
    for group in range(12):
        base = 2e9 + group * 30 * 86400.0
        for k in range(2):
            db.record(f"group {group} note {k}", embedding=[0.0, 0.0, 1.0, 0.01 * k + group * 0.001],
                      created_at=base + k)
    wait_for_materializer(db)
    while True:
        written = consolidate(db, limit=20)
        if not written:
            break
        folded += len(written)
    assert folded == 12
    left = "SELECT COUNT(*) AS n FROM memories WHERE consolidation_status = 'active' AND type = 'episodic' AND text LIKE 'group%'"
    assert sql(db, left)[0]["n"] == 0


REFUSED = [
    ("sim-below-zero", {"sim_threshold": -1.0}, "sim_threshold"),
    ("sim-zero", {"sim_threshold": 0.0}, "sim_threshold"),
    ("sim-nan", {"sim_threshold": math.nan}, "sim_threshold"),
    ("sim-above-one", {"sim_threshold": 1.5}, "sim_threshold"),
    ("window-negative", {"time_window_days": -1.0}, "time_window_days"),
    ("window-nan", {"time_window_days": math.nan}, "time_window_days"),
    ("window-inf", {"time_window_days": math.inf}, "time_window_days"),
    ("min-cluster-zero", {"min_cluster_size": 0}, "min_cluster_size"),
    ("min-cluster-one", {"min_cluster_size": 1}, "min_cluster_size"),
]


@pytest.mark.parametrize("kwargs, named", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_destructive_settings_are_refused(kwargs, named):
    db = VelmoraDB(embedding_dim=DIM)
    rids = far_apart_notes(db, 5, start=1e9)
    with pytest.raises(ValueError, match=named):
        consolidate(db, **kwargs)
    assert all(db.get_memory(r)["consolidation_status"] == "active" for r in rids)
    assert sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'consolidate'")[0]["n"] == 0


@pytest.mark.parametrize("kwargs", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_the_candidate_search_takes_every_setting_as_given(kwargs):
    # It only looks, so the settings consolidate refuses are passed on: one below 2 returns
    # clusters of one, which consolidate would have written.
    db = VelmoraDB(embedding_dim=DIM)
    rids = far_apart_notes(db, 5, start=1e9)
    clusters = find_consolidation_candidates(db, **kwargs)
    if kwargs.get("min_cluster_size", 2) < 2:
        assert [[m["rid"] for m in c] for c in clusters] == [[r] for r in rids]
    assert all(db.get_memory(r)["consolidation_status"] == "active" for r in rids)
    assert sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'consolidate'")[0]["n"] == 0


def test_consolidate_with_a_python_embedder():
    class Encoder:
        def encode(self, text):
            return [0.0, 0.0, 1.0, 0.0]

    db = VelmoraDB(embedding_dim=DIM, embedder=Encoder())
    rids = [db.record(t, embedding=[1.0, 0.01 * k, 0.0, 0.0]) for k, t in enumerate(NOTES)]
    results = consolidate(db)
    assert len(results) == 1
    r = results[0]
    assert list(r) == ["cluster_size", "consolidated_rid", "embedded_from_text", "entities_linked", "importance",
                       "source_rids", "summary"]
    assert r["source_rids"] == rids and r["embedded_from_text"] is True
    assert [db.get_memory(x)["consolidation_status"] for x in rids] == ["consolidated"] * 3
    assert db.get_memory(r["consolidated_rid"])["metadata"]["consolidated_from"] == rids
    assert consolidate(db) == []


@pytest.mark.parametrize("call,args,message", [
    (summarize_cluster, ([], "x"), "invalid input: summarize_cluster: source_rids is empty"),
    (consolidate_cluster, ([], "x"), "invalid input: consolidate_cluster: source_rids is empty"),
    (summarize_cluster, (["nope"], "x", [1.0, 0.0, 0.0, 0.0]),
     "memory not found: consolidate_cluster: memory nope not found"),
    (consolidate_cluster, (["nope"], "  "), "consolidate_cluster: text is empty"),
])
def test_cluster_refusals_are_runtime_errors(call, args, message):
    db, _ = store_with_notes()
    with pytest.raises(RuntimeError, match=message):
        call(db, *args)


def test_consolidate_cluster_needs_two_distinct_memories():
    db, rids = store_with_notes()
    for named in ([rids[0]], [rids[0], rids[0]]):
        with pytest.raises(RuntimeError, match=r"^invalid input: consolidate_cluster: a cluster needs at least 2 "
                                               r"distinct memories, got 1$"):
            consolidate_cluster(db, named, "only one", [0.0, 1.0, 0.0, 0.0])
    assert db.get_memory(rids[0])["consolidation_status"] == "active"
    assert db.list_memories(memory_type="semantic")["total"] == 0
    db.close()


def test_correcting_a_consolidated_memory_names_the_consolidation():
    db, rids = store_with_notes()
    folded = consolidate_cluster(db, rids, "The launch plan with Dana", [0.0, 1.0, 0.0, 0.0])
    with pytest.raises(RuntimeError, match=rf"^memory not found: memory {rids[0]} is no longer active "
                                           rf"\(consolidated into {folded['consolidated_rid']}\)$"):
        db.correct(rids[0], "a fix", new_importance=0.9)
    db.close()


def test_cluster_argument_types():
    db, rids = store_with_notes()
    with pytest.raises(TypeError, match="db"):
        summarize_cluster("not a db", rids, "x")
    with pytest.raises(TypeError):
        summarize_cluster(db, rids[0], "x")  # a str is not a list of rids
    db.close()
    with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
        consolidate(db)


def test_summarize_keeps_and_consolidate_retires():
    db, rids = store_with_notes()
    with pytest.raises(RuntimeError, match="No embedder configured"):
        summarize_cluster(db, rids, "Dana and I planned the launch")
    kept = summarize_cluster(db, rids, "Dana and I planned the launch", [0.0, 1.0, 0.0, 0.0])
    assert kept["embedded_from_text"] is False and kept["cluster_size"] == 3
    assert all(db.get_memory(r)["consolidation_status"] == "active" for r in rids)
    folded = consolidate_cluster(db, rids + [rids[0]], "The launch plan with Dana", [0.0, 1.0, 0.0, 0.0])
    assert folded["source_rids"] == rids
    assert [db.get_memory(r)["consolidation_status"] for r in rids] == ["consolidated"] * 3
    with pytest.raises(RuntimeError, match="not active"):
        consolidate_cluster(db, rids, "again", [0.0, 1.0, 0.0, 0.0])


def test_recall_finds_the_consolidated_memory_by_a_paraphrase():
    db = VelmoraDB(embedding_dim=64)  # the built-in model
    notes = ["The quarterly budget review moved to Thursday afternoon",
             "Budget review for the quarter is now on Thursday",
             "Quarterly budget meeting rescheduled to Thursday"]
    for n in notes:
        db.record_text(n)
    db.record_text("My cat likes sleeping on the warm windowsill")
    results = consolidate(db, sim_threshold=0.5)
    assert len(results) == 1 and results[0]["cluster_size"] == 3
    hits = db.recall_text("when is the quarterly budget review", top_k=3, skip_reinforce=True)
    assert hits[0]["rid"] == results[0]["consolidated_rid"]


def test_get_patterns():
    db = VelmoraDB(embedding_dim=DIM)
    assert db.get_patterns() == []
    sql(db, "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, evidence_rids, "
                     "entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, origin_actor) VALUES "
                     "('p1', 'entity_hub', 'active', 0.5, 'd', '[\"r\"]', '[\"Ada\"]', '{\"degree\": 5}', 1, 2, 3, "
                     "x'00', 'me'), ('p2', 'co_occurrence', 'stale', 0.9, 'e', '[]', '[]', '{}', 1, 2, 1, x'00', 'me')")
    all_ = db.get_patterns()
    assert [p["pattern_id"] for p in all_] == ["p2", "p1"]
    assert list(all_[1]) == ["pattern_id", "pattern_type", "status", "confidence", "description", "evidence_rids",
                             "entity_names", "context", "first_seen", "last_confirmed", "occurrence_count"]
    assert all_[1]["context"] == {"degree": 5} and all_[1]["occurrence_count"] == 3
    assert all_[0]["evidence_rids"] == []
    assert [p["pattern_id"] for p in db.get_patterns(status="active")] == ["p1"]
    assert [p["pattern_id"] for p in db.get_patterns(pattern_type="co_occurrence")] == ["p2"]
    assert db.get_patterns(limit=0) == []
    with pytest.raises(TypeError, match="limit"):
        db.get_patterns(limit=None)
    with pytest.raises(OverflowError):
        db.get_patterns(limit=-1)
