"""Recall with response, recall refine, ranking feedback and the learning methods from Python: the
response dict, where each vector comes from, the feedback and rejection labels, the learning
report and the weights in force."""

import json
import math

import pytest

from velmoradb import VelmoraDB

NEITHER_RECALL = "Must provide either query or query_embedding"
NEITHER_REFINE = "Must provide either refinement_text or refinement_embedding"

RESPONSE_KEYS = ["results", "confidence", "certainty_reasons", "retrieval_summary", "hints", "coverage"]
SUMMARY_KEYS = ["top_similarity", "score_spread", "sources_used", "candidate_count"]
COVERAGE_KEYS = ["namespace", "memory_type", "candidate_count", "threshold_tau", "top_similarity", "outcome",
                 "label_request"]
REPORT_KEYS = ["outcome", "detail", "distinct_episodes", "label_counts", "generation", "train_loss",
               "validation_loss", "champion_validation_loss", "semantic_anchor_drop_rate",
               "engine_resurface_positive_count", "expired_unlabeled_impressions"]
DEFAULT_WEIGHTS = {"w_sim": 0.5, "w_decay": 0.2, "w_recency": 0.3, "gate_tau": 0.25, "alpha_imp": 0.8,
                   "keyword_boost": 0.31, "generation": 0}


def vec(head, other=1, dim=8):
    v = [0.0] * dim
    v[0] = head
    v[other] = math.sqrt(max(0.0, 1.0 - head * head))
    return v


def rows(db, sql, params=None):
    conn = db._conn
    out = [tuple(row.values()) for row in conn.execute(sql, params).fetchall()]
    del conn
    return out


@pytest.fixture
def vdb():
    """A store of width 8 without an embedder: every vector comes from the test."""
    d = VelmoraDB(":memory:", embedding_dim=8)
    yield d
    d.close()


@pytest.fixture
def served(vdb):
    """Three memories, each served once by a recall."""
    rids = [vdb.record(f"memory {idx}", embedding=vec(0.9 - 0.2 * idx)) for idx in range(3)]
    assert len(vdb.recall(query_embedding=vec(1.0))) == 3
    return rids


def test_response_dict_shape(vdb):
    rid = vdb.record("the only memory", embedding=vec(1.0))
    r = vdb.recall_with_response(query="only", query_embedding=vec(1.0), namespace="default")
    assert list(r) == RESPONSE_KEYS
    assert [x["rid"] for x in r["results"]] == [rid]
    assert list(r["retrieval_summary"]) == SUMMARY_KEYS
    assert list(r["coverage"]) == COVERAGE_KEYS
    # The given vector is used and the text still reaches the engine (the full-text source).
    assert r["retrieval_summary"]["sources_used"] == ["hnsw", "fts5"]
    assert r["certainty_reasons"][0] == "Strong semantic match (top similarity: 100%)"
    cov = r["coverage"]
    assert cov["namespace"] == "default" and cov["memory_type"] is None
    assert cov["outcome"] == "matched" and cov["label_request"] == [rid]
    assert isinstance(cov["candidate_count"], int) and cov["candidate_count"] == 1
    for h in r["hints"]:
        assert list(h) == ["hint_type", "suggestion", "related_entities"]


def test_response_without_results(vdb):
    vdb.record("far away in time", embedding=vec(0.9))
    r = vdb.recall_with_response(query_embedding=vec(1.0), time_window=(1.0, 2.0))
    assert r["results"] == []
    assert r["certainty_reasons"] == ["No matching memories found", "No results from 1 candidates"]
    assert r["confidence"] == pytest.approx(0.05)
    assert [h["hint_type"] for h in r["hints"]] == ["keyword"]
    assert r["coverage"]["outcome"] == "below_threshold"
    assert r["coverage"]["label_request"] == []


@pytest.mark.parametrize("method, kwargs, message", [
    ("recall_with_response", {}, NEITHER_RECALL),
    ("recall_refine", {"original_query_embedding": vec(1.0)}, NEITHER_REFINE),
])
def test_neither_input_is_refused(vdb, method, kwargs, message):
    with pytest.raises(ValueError, match=message):
        getattr(vdb, method)(**kwargs)


def test_refine_uses_the_given_vector_and_drops_originals(vdb):
    rids = [vdb.record(f"note {idx}", embedding=vec(0.95 - 0.1 * idx)) for idx in range(3)]
    # The store has no embedder: with a vector given, the text is never embedded.
    r = vdb.recall_refine(vec(1.0), refinement_text="anything", refinement_embedding=vec(0.9, 2),
                          original_rids=rids[:2])
    assert [x["rid"] for x in r["results"]] == [rids[2]]
    everything = vdb.recall_refine(vec(1.0), refinement_embedding=vec(0.9, 2))
    assert sorted(x["rid"] for x in everything["results"]) == sorted(rids)
    assert rows(vdb, "SELECT count(*) FROM recall_impressions") == [(0,)]


@pytest.mark.parametrize("kwargs", [
    {"original_rids": "not-a-list"},
    {"original_query_embedding": "text"},
    {"original_query_embedding": None},
])
def test_refine_argument_types(vdb, kwargs):
    args = {"original_query_embedding": vec(1.0), "refinement_embedding": vec(1.0)}
    args.update(kwargs)
    with pytest.raises(TypeError):
        vdb.recall_refine(**args)


@pytest.mark.parametrize("feedback, polarity", [("irrelevant", -1), ("relevant", 1)])
def test_feedback_labels_the_served_record(vdb, served, feedback, polarity):
    vdb.recall_feedback(served[0], feedback, query_text="which memory", query_embedding=vec(1.0),
                        score_at_retrieval=0.5, rank_at_retrieval=0)
    assert rows(vdb, "SELECT source, polarity, weight FROM ranking_labels") == [("explicit", polarity, 1.0)]
    assert rows(vdb, "SELECT feedback, query_text, score_at_retrieval, rank_at_retrieval FROM recall_feedback") == [
        (feedback, "which memory", 0.5, 0)]
    assert rows(vdb, "SELECT feedback_count FROM learned_weights") == [(1,)]
    # A second verdict before a newer recall: another row, no second label.
    assert vdb.recall_feedback(served[0], "relevant") is None
    assert rows(vdb, "SELECT count(*) FROM ranking_labels") == [(1,)]
    assert rows(vdb, "SELECT count(*) FROM recall_feedback") == [(2,)]


@pytest.mark.parametrize("verdict", ["Relevant", "", "maybe"])
def test_feedback_other_than_the_two_verdicts_is_refused(vdb, served, verdict):
    with pytest.raises(RuntimeError, match='feedback must be "relevant" or "irrelevant"'):
        vdb.recall_feedback(served[0], verdict)
    assert rows(vdb, "SELECT count(*) FROM recall_feedback") == [(0,)]
    assert rows(vdb, "SELECT count(*) FROM ranking_labels") == [(0,)]


def test_feedback_argument_types(vdb):
    with pytest.raises(TypeError):
        vdb.recall_feedback("rid", "relevant", query_embedding="text")
    with pytest.raises(OverflowError):
        vdb.recall_feedback("rid", "relevant", rank_at_retrieval=2 ** 31)
    vdb.recall_feedback("unknown-rid", "relevant")
    assert rows(vdb, "SELECT count(*) FROM ranking_labels") == [(0,)]


def test_feedback_query_is_sealed_on_an_encrypted_store(tmp_path):
    d = VelmoraDB(str(tmp_path / "sealed.db"), embedding_dim=8, encryption_key=bytes(range(32)))
    try:
        rid = d.record("the spare key is under the mat", embedding=vec(1.0))
        d.recall(query_embedding=vec(1.0))
        d.recall_feedback(rid, "relevant", query_text="where is the spare key", query_embedding=vec(1.0))
        ((text, blob),) = rows(d, "SELECT query_text, query_embedding FROM recall_feedback")
        assert "spare key" not in text
        assert len(blob) == 8 * 4 + 28
    finally:
        d.close()


def test_reject_recalled(vdb, served):
    assert vdb.reject_recalled([served[0]]) == 1
    assert vdb.reject_recalled([served[0]]) == 0
    assert vdb.reject_recalled(["never-served", served[0], served[1]]) == 1
    assert vdb.reject_recalled([]) == 0
    assert rows(vdb, "SELECT DISTINCT source, polarity, weight FROM ranking_labels") == [("rejected_refine", -1, 0.5)]
    with pytest.raises(TypeError):
        vdb.reject_recalled(served[0])


def test_learning_report_and_weights(vdb):
    assert vdb.learned_weights() == DEFAULT_WEIGHTS
    assert list(vdb.learned_weights()) == list(DEFAULT_WEIGHTS)
    assert vdb.last_learning_report() is None
    text = vdb.run_learning()
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["outcome"] == "insufficient_evidence"
    assert report["detail"] == "0 preference-bearing episodes < 50 required (implicit-only path)"
    assert report["label_counts"] == {} and report["train_loss"] is None
    assert vdb.last_learning_report() == text
    assert vdb.learned_weights() == DEFAULT_WEIGHTS


@pytest.mark.parametrize("name, signature", [
    ("recall_with_response", "($self, query=None, query_embedding=None, top_k=10, time_window=None, "
                             "memory_type=None, include_consolidated=False, expand_entities=False, "
                             "skip_reinforce=False, namespace=None, domain=None, source=None)"),
    ("recall_refine", "($self, original_query_embedding, refinement_text=None, refinement_embedding=None, "
                      "original_rids=..., top_k=10, namespace=None, domain=None, source=None)"),
    ("recall_feedback", "($self, rid, feedback, query_text=None, query_embedding=None, score_at_retrieval=None, "
                        "rank_at_retrieval=None)"),
    ("reject_recalled", "($self, rids)"),
    ("run_learning", "($self)"),
    ("last_learning_report", "($self)"),
    ("learned_weights", "($self)"),
])
def test_signatures(name, signature):
    assert getattr(VelmoraDB, name).__text_signature__ == signature


def test_closed_store_refuses(vdb):
    vdb.close()
    for call in (lambda: vdb.learned_weights(), lambda: vdb.run_learning(),
                 lambda: vdb.recall_with_response(query_embedding=vec(1.0))):
        with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
            call()
